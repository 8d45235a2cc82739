import QtQuick 2.15
import QtTest 1.15

// The client's window (qrc:/qml/main.qml) with the real bridge object and
// service core against the fake backend. The functions run in name order:
// each starts where the one before left the window.
TestCase {
    id: testCase
    name: "Window"
    // The longest any condition is waited for: a busy machine under the
    // sanitizers is many times slower than an idle one.
    readonly property int patience: 60000

    property var window
    property var stack

    function find(name) {
        var found = findChild(window.contentItem, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    // The page on top of the overlay stack, once it shows the item named.
    function pageWith(name) {
        tryVerify(function() { return stack.visible && !stack.busy && findChild(stack.currentItem, name) !== null },
                  patience, "the overlay page with " + name + " is not shown")
        return stack.currentItem
    }

    function click(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }

    function signIn(email, password) {
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = email
        findChild(page, "loginPassword").text = password
        click(findChild(page, "loginButton"))
    }

    function signedIn() {
        return !stack.visible && window.logining === false && window.userEmail !== ""
    }

    function initTestCase() {
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        compare(harness.wire(window), [])
    }

    function init() {
        harness.resetRoutes()
    }

    // signed out, and no request still on its way when the program ends
    function cleanupTestCase() {
        if (!window.isLogout) {
            window.logoutClicked = true
            window.logoutConfig()
        }
        verify(harness.settle())
    }

    function test_01_windowOpens() {
        tryVerify(function() { return harness.bootFinished }, patience)
        compare(window.width, 600)
        compare(window.height, 400)
        compare(window.minimumWidth, 600)
        compare(window.maximumWidth, 600)
        compare(window.minimumHeight, 400)
        compare(window.maximumHeight, 400)
        compare(window.title, "澜鹬加速器")
        pageWith("loginButton")
        waitForRendering(window.contentItem)
        verify(harness.inkShare(window) > 0.02, "the window is blank")
        harness.screenshot(window, "login")
    }

    function test_02_chineseRendersWithGlyphs() {
        var title = findChild(pageWith("brandTitle"), "brandTitle")
        var check = harness.glyphCheck(title)
        verify(check.ink > 100, "the title has no ink: " + JSON.stringify(check))
        // what empty boxes look like: ink, but nothing inside the frames
        verify(check.boxesInk > 50 && check.boxesMiddleInk < 0.05, JSON.stringify(check))
        verify(check.middleInk > 0.15, "the title shows empty boxes: " + JSON.stringify(check))
        console.log("glyph check", JSON.stringify(check))
    }

    function test_03_badPassword() {
        harness.setRoute("POST /api/login", { json: { errorCode: 1, msg: "密码错误", data: {} } })
        signIn("demo@vexalo.test", "wrong-pass")
        var page = stack.currentItem
        var error = findChild(page, "loginError")
        tryCompare(error, "visible", true, patience)
        compare(error.text, "密码错误")
        compare(findChild(page, "loginButton").text, "登录")
        compare(window.userOldpwd, "")
        verify(stack.visible)
    }

    function test_04_registration() {
        var login = pageWith("registerLink")
        click(findChild(login, "registerLink"))
        var page = pageWith("registerButton")
        findChild(page, "registerEmail").text = "new@vexalo.test"
        findChild(page, "registerPassword").text = "short"
        findChild(page, "registerRepeat").text = "short"
        click(findChild(page, "registerButton"))
        compare(findChild(page, "registerCheck").text, "密码长度不够")

        findChild(page, "registerPassword").text = "12345678"
        findChild(page, "registerRepeat").text = "12345679"
        click(findChild(page, "registerButton"))
        compare(findChild(page, "registerCheck").text, "两次输入密码不一致")
        compare(harness.requests("/api/register").length, 0)
        harness.screenshot(window, "register")

        // exactly eight characters are enough
        findChild(page, "registerRepeat").text = "12345678"
        findChild(page, "registerInvite").text = "INV42"
        click(findChild(page, "registerButton"))
        tryVerify(signedIn, patience)
        var sent = harness.requests("/api/register")
        compare(sent.length, 1)
        compare(sent[0].body.email, "new@vexalo.test")
        compare(sent[0].body.passwd, "12345678")
        compare(sent[0].body.invite_code, "INV42")
        compare(window.userEmail, "new@vexalo.test")
        compare(window.userGrade, "0")
    }

    function test_05_logoutReturnsToLoginPage() {
        verify(signedIn())
        // the settings tab, then its sign-out button, as a user clicks them
        click(find("tabButton3"))
        tryCompare(find("stackWig"), "currentIndex", 3)
        var logout = find("logoutButton")
        tryVerify(function() { return logout.visible && logout.enabled }, 5000, "the sign-out button is not shown")
        click(logout)
        var page = pageWith("loginButton")
        compare(window.isLogout, true)
        compare(stack.width, 600)
        tryVerify(function() { return harness.requests("/api/logout").length === 1 }, patience)
    }

    function test_06_goodLogin() {
        signIn("demo@vexalo.test", "secret-123")
        tryVerify(signedIn, patience)
        compare(window.userEmail, "demo@vexalo.test")
        compare(window.userGrade, "1")
        compare(window.title, "澜鹬加速器1.0.7")
        compare(window.userOldpwd, "secret-123")
        compare(find("stackWig").currentIndex, 0)
        verify(find("tabButton1").visible, "purchases are offered by this backend")
        waitForRendering(window.contentItem)
        verify(harness.inkShare(window) > 0.02)
        harness.screenshot(window, "signed-in")
    }

    function test_07_passwordChange() {
        verify(signedIn())
        stack.push("qrc:/qml/setting/ChangePsd.qml")
        stack.visible = true
        var page = pageWith("changeButton")
        findChild(page, "changeOld").text = "not-the-old"
        findChild(page, "changeNew").text = "better-456"
        findChild(page, "changeConfirm").text = "better-456"
        click(findChild(page, "changeButton"))
        compare(findChild(page, "changeOldError").text, "您输入的密码有误")

        findChild(page, "changeOld").text = "secret-123"
        findChild(page, "changeNew").text = "secret-123"
        findChild(page, "changeConfirm").text = "secret-123"
        click(findChild(page, "changeButton"))
        compare(findChild(page, "changeNewError").text, "新密码和旧密码一致")

        // refused by the backend: still signed in, the reason shown
        harness.setRoute("POST /api/password/reset", { json: { errorCode: 7, msg: "原密码错误", data: {} } })
        findChild(page, "changeNew").text = "better-456"
        findChild(page, "changeConfirm").text = "better-456"
        click(findChild(page, "changeButton"))
        tryCompare(findChild(page, "changeConfirmError"), "text", "原密码错误", patience)
        harness.screenshot(window, "change-password")
        compare(window.isLogout, false)
        compare(stack.currentItem, page)

        harness.resetRoutes()
        click(findChild(page, "changeButton"))
        pageWith("loginButton")
        compare(window.isLogout, true)
        compare(window.dbUserPwd, "")
        compare(window.userOldpwd, "better-456")
        var sent = harness.requests("/api/password/reset")
        compare(sent.length, 2)
        compare(sent[1].body.passwd, "secret-123")
        compare(sent[1].body.newpasswd, "better-456")
        compare(sent[1].token, "0123456789ABCDEF0123456789ABCDEF")
    }

    function test_08_passwordReset() {
        var login = pageWith("forgetLink")
        click(findChild(login, "forgetLink"))
        var page = pageWith("forgetButton")
        var button = findChild(page, "forgetButton")
        click(button)
        compare(findChild(page, "forgetError").text, "请输入邮箱账号")

        harness.setRoute("POST /api/password/forget", { json: { errorCode: 4, msg: "邮箱不存在", data: {} } })
        findChild(page, "forgetEmail").text = "nobody@vexalo.test"
        click(button)
        tryCompare(findChild(page, "forgetError"), "text", "邮箱不存在", patience)
        harness.screenshot(window, "forget-password")
        compare(button.text, "发送邮件")

        harness.resetRoutes()
        findChild(page, "forgetEmail").text = "demo@vexalo.test"
        click(button)
        tryVerify(function() { return /^发送成功,\d+秒后重新发送$/.test(button.text) }, patience)
        compare(findChild(page, "forgetError").visible, false)
        // a second click while counting down sends nothing
        click(button)
        var sent = harness.requests("/api/password/forget")
        compare(sent.length, 2)
        compare(sent[1].body.email, "demo@vexalo.test")
        compare(sent[1].token, "")
        stack.pop()
    }

    function test_09_savedLogin() {
        // the first account saved in this run is offered: the registered one
        harness.setRemember(true)
        harness.offerSavedLogin()
        var page = pageWith("loginButton")
        compare(window.dbUserEmail, "new@vexalo.test")
        compare(window.dbUserPwd, "12345678")
        compare(findChild(page, "loginEmail").text, "new@vexalo.test")
        compare(findChild(page, "loginPassword").text, "12345678")

        // without "remember" the password stays out of the form
        harness.setRemember(false)
        harness.offerSavedLogin()
        page = pageWith("loginButton")
        compare(findChild(page, "loginEmail").text, "new@vexalo.test")
        compare(findChild(page, "loginPassword").text, "")
    }

    function test_10_forcedLogout() {
        signIn("demo@vexalo.test", "secret-123")
        tryVerify(signedIn, patience)
        harness.setRoute("POST /api/user/getUserInfo",
                         { json: { errorCode: 1002, msg: "账号已在别处登录", data: {} } })
        window.updateUserInfo()
        pageWith("loginButton")
        compare(window.isLogout, true)
        var notice = findChild(window, "logoutDia")
        tryVerify(function() { return notice.opened }, patience)
        compare(notice.text, "账号已在别处登录")
        // its opening transition has ended
        tryVerify(function() { return notice.opacity === 1 }, patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "forced-logout")
        notice.close()
    }

    function test_11_keepsPaintingWhileWaiting() {
        // a request that waits out its whole limit (two seconds here)
        harness.setRoute("POST /api/password/forget", { action: "hang" })
        window.logining = true
        var frames = harness.frames
        var started = Date.now()
        window.forgetpasswd("demo@vexalo.test")
        var waited = Date.now() - started
        window.logining = false
        verify(waited >= 1900, "the request did not wait: " + waited)
        verify(harness.frames - frames >= 10, "frames while waiting: " + (harness.frames - frames))
    }

    function test_12_closingAsks() {
        window.close()
        verify(window.visible)
        var dialog = findChild(window, "quitDialog")
        tryVerify(function() { return dialog.opened && dialog.opacity === 1 }, patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "quit")
        dialog.close()
    }

    function model(name) {
        var found = findChild(window, name)
        verify(found, "no model " + name)
        return found
    }

    // The window's own result handlers: what each result leaves in the
    // window's models and properties.
    function test_13_resultHandlers_data() {
        return [
            { tag: "device table",
              emit: function() { window.reDeviceNums([{ "class": 0, mobile: 1, pc: 2 }, { "class": 1, mobile: 3, pc: 4 }]) },
              check: function() {
                  var table = model("compareModel")
                  compare(table.count, 9)
                  compare(table.get(0).oneL, "特权")
                  compare(table.get(0).isBold, true)
                  compare(table.get(3).twoL, "1")
                  compare(table.get(4).threeL, "4")
                  // a class the reply does not list
                  compare(table.get(3).fourL, "4")
                  compare(table.get(1).modelcolor, "#FAFAFA")
                  compare(table.get(8).isImg, true)
              } },
            { tag: "shop and pay methods",
              emit: function() {
                  window.receiveShop([{ name: "VIP", id: 1, shop: [{ id: 11, price: 30 }, { id: 12, price: 80 }] },
                                      { name: "SVIP", id: 2, shop: [{ id: 21, price: 60 }] },
                                      { name: "other", id: 9, shop: [{ id: 91 }] }],
                                     [{ str: "支付宝", pt: "1", img: ["/a.png", "/b.png"] }],
                                     "http://127.0.0.1:9", 1)
              },
              check: function() {
                  compare(model("vipModel").count, 2)
                  compare(model("vipModel").get(1).price, 80)
                  compare(model("vipModel").get(0).vip_id, 1)
                  compare(model("vipModel").get(0).shopName, "VIP")
                  compare(model("svipModel").count, 1)
                  compare(model("ssvipModel").count, 0)
                  var pay = model("payModel")
                  compare(pay.count, 2)
                  compare(pay.get(0).iconModel.get(1).url, "http://127.0.0.1:9/b.png")
                  compare(pay.get(1).pt, "10")
                  compare(window.payType, 1)
              } },
            { tag: "coupons",
              emit: function() { window.reCouponList([{ id: 3, type: 1, discount: 5 }, { id: 4, type: 2, discount: 8 }]) },
              check: function() {
                  compare(model("couponListModel").count, 2)
                  compare(window.currentDistcount, "8折")
                  compare(window.currentDistcountid, 4)
              } },
            { tag: "help groups",
              emit: function() {
                  window.reQuestion([{ id: 1, title: "空", sort: 1, faq: [] },
                                     { id: 2, title: "连接", sort: 2,
                                       faq: [{ id: 7, sort: 1, title: "t", question: "q", answer: "a" }] }])
              },
              check: function() {
                  compare(model("faqModel").count, 1)
                  compare(model("faqModel").get(0).title, "连接")
                  compare(window.initFaqModel[0].answer, "a")
              } },
            { tag: "guide",
              emit: function() { window.reGetHtml([{ cname: "新手", nav: [{ title: "x", link: "http://127.0.0.1/x", icon: "i" }] }], "") },
              check: function() {
                  compare(model("guideModel").get(0).webcount, 1)
                  var pages = window.getGuideHtml("新手")
                  compare(pages.count, 1)
                  compare(pages.get(0).webUrl, "http://127.0.0.1/x")
              } },
            { tag: "card road",
              emit: function() { window.getCardRoad({ totalMonth: 3, totalMoney: 9, cards: [{ id: 0 }, { id: 5, money: 1 }] }) },
              check: function() {
                  compare(window.vipDay, 3)
                  compare(window.vipNum, 2)
                  compare(model("vipRoadList").count, 1)
              } },
            { tag: "network not restored",
              emit: function() {
                  window.isLinking = true
                  window.networkNotRestored("全局模式网络设置失败,部分网络设置尚未恢复,将在下次连接或启动时恢复")
              },
              check: function() {
                  var dialog = findChild(window, "undoNotice")
                  verify(dialog !== null)
                  tryVerify(function() { return dialog.opened && dialog.opacity === 1 }, patience)
                  compare(dialog.text, "全局模式网络设置失败,部分网络设置尚未恢复,将在下次连接或启动时恢复")
                  // told, not a connection state of its own
                  compare(window.isLinking, true)
                  // a later message opens beside it, behind it
                  window.errorMsgTip(1)
                  var error = findChild(window, "showNodeErrorDia")
                  tryVerify(function() { return error.opened && error.opacity === 1 }, patience)
                  compare(dialog.text, "全局模式网络设置失败,部分网络设置尚未恢复,将在下次连接或启动时恢复")
                  verify(dialog.z > error.z)
                  waitForRendering(window.contentItem)
                  harness.screenshot(window, "network-not-restored")
                  dialog.close()
                  error.close()
                  window.isLinking = false
              } },
            { tag: "network restoring, then restored",
              emit: function() {
                  window.networkRestoringChanged(true)
                  window.networkRestoring("全局模式的网络设置仍在恢复中,请稍候。恢复完成后将在此告知结果。")
              },
              check: function() {
                  var dialog = findChild(window, "undoNotice")
                  tryVerify(function() { return dialog.opened && dialog.opacity === 1 }, patience)
                  compare(window.restoringNetwork, true)
                  // it shows that the undo goes on
                  var busy = findChild(dialog.header, "undoUnderWay")
                  verify(busy !== null)
                  tryVerify(function() { return busy.visible && busy.running && busy.contentItem.opacity === 1 }, patience)
                  waitForRendering(window.contentItem)
                  harness.screenshot(window, "network-restoring")
                  window.networkRestored("全局模式的网络设置已全部恢复原状")
                  window.networkRestoringChanged(false)
                  compare(dialog.text, "全局模式的网络设置已全部恢复原状")
                  compare(window.restoringNetwork, false)
                  verify(!busy.visible)
                  waitForRendering(window.contentItem)
                  harness.screenshot(window, "network-restored")
                  dialog.close()
              } },
            { tag: "hosts switched",
              emit: function() { window.setHostsFinished(true) },
              check: function() {
                  compare(window.isSetHosts, true)
                  compare(window.isTipsShow, true)
              } },
        ]
    }

    function test_13_resultHandlers(data) {
        data.emit()
        data.check()
    }

    function test_14_refreshStopsPaymentPolling() {
        signIn("demo@vexalo.test", "secret-123")
        tryVerify(signedIn, patience)
        var polling = findChild(window, "userinfoDownTimer")
        polling.start()
        var account = function(grade) {
            return JSON.stringify({ name: "demo", email: "demo@vexalo.test", expire: "2030-01-01 08:00:00",
                                    expDay: 100, grade: grade, headimg: "", recharge: 1, money: 12.5,
                                    userBan: 1, banExpire: "", banRes: "", userExpire: window.userGradeExpire,
                                    short_url: "", profit: 0, bought: true })
        }
        // the same grade and subscription end: still waiting for the payment
        window.orderFinished(true, account(window.userGrade))
        compare(polling.running, true)
        window.orderFinished(true, account("2"))
        compare(polling.running, false)
        compare(window.userGrade, "2")
        compare(window.shopType, 1)
        // a failed refresh changes nothing
        window.orderFinished(false, "")
        compare(window.userGrade, "2")
    }
}
