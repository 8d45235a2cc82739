import QtQuick 2.15
import QtTest 1.15

// The backend's texts are shown as plain text wherever the window shows
// them outside the announcements, answers, terms and release notes: markup
// in a message, a name or a title shows as typed and fetches nothing; the
// release notes are shown as StyledText that went through the sanitiser.
// Each value carries a picture on the fake backend (one address per value)
// and a bold tag; the backend records every request, so a picture the
// window went for is seen there. A control drawn as rich text at the end
// shows that such a picture would be fetched. The real bridge object and
// service core against the fake backend; the functions run in name order.
TestCase {
    id: testCase
    name: "Markup"

    property var window
    property var stack
    property string base: ""
    // the values that went into the window, by name
    property var shown: []

    function markup(name) {
        return "<img src=\"" + base + "/markup/" + name + ".png\"><b>" + name + "</b>"
    }

    function find(name) {
        var found = findChild(window.contentItem, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    function dialog(name) {
        var found = findChild(window, name)
        verify(found !== null, "no dialog named " + name)
        return found
    }

    function opened(name) {
        var d = dialog(name)
        tryVerify(function() { return d.opened }, 10000, name + " does not open")
        tryVerify(function() { return d.opacity === 1 }, 5000)
        return d
    }

    function click(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }

    function ok(data, msg) {
        return { json: { errorCode: 0, msg: msg || "", data: data } }
    }

    function refused(msg) {
        return { json: { errorCode: 5, msg: msg, data: {} } }
    }

    function pageWith(name) {
        tryVerify(function() { return stack.visible && !stack.busy && findChild(stack.currentItem, name) !== null },
                  10000, "the overlay page with " + name + " is not shown")
        return stack.currentItem
    }

    function back(page) {
        click(findChild(page, "backButton"))
        tryVerify(function() { return !stack.busy }, 5000)
    }

    // The text items under `item` that show `value`, in any part of their
    // text (text inputs show no markup and are left out).
    function textsShowing(item, value, found) {
        if (item.textFormat !== undefined && typeof item.text === "string" && item.text.indexOf(value) >= 0)
            found.push(item)
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i)
            textsShowing(kids[i], value, found)
        return found
    }

    // Somewhere under `root` the value is shown, and every text item that
    // shows it does so as plain text.
    function showsPlainIn(root, name) {
        var found = []
        tryVerify(function() {
            found = textsShowing(root, markup(name), [])
            return found.length > 0 && found[0].visible
        }, 10000, name + " is not shown")
        for (var i = 0; i < found.length; ++i)
            compare(found[i].textFormat, Text.PlainText, name)
        waitForRendering(window.contentItem)
        shown.push(name)
    }

    // The item shows the value as typed, as plain text, and is drawn.
    function showsPlain(item, name, whole) {
        tryVerify(function() { return item.visible && item.text.indexOf(markup(name)) >= 0 }, 10000,
                  name + " is not shown")
        if (whole)
            compare(item.text, markup(name))
        compare(item.textFormat, Text.PlainText, name)
        waitForRendering(window.contentItem)
        shown.push(name)
    }

    function baseConfig(data) {
        var config = { version_int: 12, version: "1.0.7", force: 0, version_info: "", version_hash: "", pc_addr: "",
                       service_addr: "http://127.0.0.1/service", ann_group_addr: "", tutorials_addr: "",
                       guide_addr: "", short_url: "vexalo.test/app", code_addr: "", chinese_block: 0,
                       chinese_tip: "", pac_version: "", charge: "1" }
        for (var k in data)
            config[k] = data[k]
        return ok(config)
    }

    function userInfo(fields) {
        var info = { id: 1001, email: "demo@vexalo.test", user_name: "demo", headimg: "", money: "12.50",
                     recharge: "1", profit: "3", "class": 1, class_expire: 1893456000, status: 1, ban_expire: 0,
                     ban_reason: "", tourist: 0, bought: 1 }
        for (var k in fields)
            info[k] = fields[k]
        return info
    }

    function initTestCase() {
        base = harness.backendUrl()
        verify(/^http:\/\/127\.0\.0\.1:\d+$/.test(base), base)
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        // the block tip comes with the base configuration at boot
        harness.setRoute("POST /api/baseConfig", baseConfig({ chinese_block: 1, chinese_tip: markup("block") }))
        compare(harness.wire(window), [])
        tryVerify(function() { return harness.bootFinished }, 30000)
    }

    function cleanupTestCase() {
        if (window.userEmail !== "" && !window.isLogout) {
            window.logoutClicked = true
            window.logoutConfig()
        }
        verify(harness.settle())
    }

    function test_01_blockTip() {
        var tip = opened("isChinaBanDia")
        showsPlain(tip.contentItem, "block", true)
        harness.screenshot(window, "markup-block-tip")
        tip.close()
        tryVerify(function() { return !tip.visible }, 5000)
    }

    function test_02_loginMessage() {
        harness.setRoute("POST /api/login", refused(markup("login")))
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        showsPlain(findChild(page, "loginError"), "login", true)
        harness.screenshot(window, "markup-login")
    }

    function test_03_registrationMessage() {
        harness.setRoute("POST /api/register", refused(markup("register")))
        click(findChild(pageWith("registerLink"), "registerLink"))
        var page = pageWith("registerButton")
        findChild(page, "registerEmail").text = "new@vexalo.test"
        findChild(page, "registerPassword").text = "secret-123"
        findChild(page, "registerRepeat").text = "secret-123"
        click(findChild(page, "registerButton"))
        showsPlain(findChild(page, "registerError"), "register", true)
        back(page)
    }

    function test_04_passwordMailMessage() {
        harness.setRoute("POST /api/password/forget", refused(markup("forget")))
        click(findChild(pageWith("forgetLink"), "forgetLink"))
        var page = pageWith("forgetButton")
        findChild(page, "forgetEmail").text = "demo@vexalo.test"
        click(findChild(page, "forgetButton"))
        showsPlain(findChild(page, "forgetError"), "forget", true)
        back(page)
    }

    function test_05_banReason() {
        harness.setRoute("POST /api/login", ok({ token: "0123456789ABCDEF0123456789ABCDEF", msg: "",
                                                 user_info: userInfo({ status: 2, ban_expire: 1893456000,
                                                                       ban_reason: markup("ban") }) }))
        var page = pageWith("loginButton")
        click(findChild(page, "loginButton"))
        tryVerify(function() { return !stack.visible && window.userEmail !== "" }, 15000)
        var notice = opened("banDia")
        showsPlain(notice.contentItem, "ban", false)
        harness.screenshot(window, "markup-ban")
        notice.close()
        tryVerify(function() { return !notice.visible }, 5000)
        verify(harness.settle())
    }

    function test_06_passwordChangeMessage() {
        harness.setRoute("POST /api/password/reset", refused(markup("change")))
        click(find("tabButton3"))
        click(find("settingPassword"))
        var page = pageWith("changeButton")
        findChild(page, "changeOld").text = "secret-123"
        findChild(page, "changeNew").text = "secret-456"
        findChild(page, "changeConfirm").text = "secret-456"
        click(findChild(page, "changeButton"))
        showsPlain(findChild(page, "changeConfirmError"), "change", true)
        back(page)
    }

    function test_07_invitedFriends() {
        harness.setRoute("POST /api/activity/card", ok({ totalMonth: 1, totalMoney: 10, cards: [
            { id: 5, datetime: "2026-01-02", invite_id: 9, invite_name: markup("friend"), money: markup("money"),
              user_id: 1001 }] }))
        var handled = harness.handled("/api/activity/card")
        window.updateCardRoad()
        tryVerify(function() { return harness.handled("/api/activity/card") > handled }, 10000)
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2)
        tryVerify(function() { return findChild(window.contentItem, "cardRow0") !== null }, 10000)
        var row = find("cardRow0")
        showsPlain(findChild(row, "rowLabel"), "friend", true)
        showsPlain(findChild(row, "cardRowMoney"), "money", false)
        compare(findChild(row, "cardRowMoney").text, "+" + markup("money"))
        var flick = find("userFlick")
        flick.contentY = Math.max(0, flick.contentHeight - flick.height)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "markup-user")
        find("userFlick").contentY = 0
    }

    // The ticket list and a ticket's messages, then the refusal of an answer.
    function test_08_ticketReplyMessage() {
        harness.setRoute("POST /api/ticket", ok({ tickets: [
            { id: 17, userid: 1001, title: markup("ticketTitle"), content: "节点超时", datetime: markup("ticketTime"),
              status: markup("ticketStatus") }] }))
        harness.setRoute("POST /api/ticket/find", ok([
            { id: 1, userid: 1001, title: markup("messageTitle"), content: "节点超时", datetime: markup("messageTime"),
              contact: markup("contact") }]))
        harness.setRoute("POST /api/ticket/post", refused(markup("ticket")))
        window.getWorkOrderRelpy()
        tryVerify(function() { return findChild(window, "orderModel").count === 1 }, 10000)
        click(find("userTickets"))
        var page = pageWith("ticketList")
        var row = findChild(page, "ticketRow0")
        showsPlainIn(row, "ticketTitle")
        showsPlainIn(row, "ticketTime")
        showsPlainIn(row, "ticketStatus")
        harness.screenshot(window, "markup-ticket-list")
        click(row)
        tryCompare(page, "view", "detail")
        tryCompare(window, "isUpdateWorkOrdered", false, 10000)
        tryVerify(function() { return findChild(page, "ticketMessage0") !== null }, 10000)
        var message = findChild(page, "ticketMessage0")
        showsPlainIn(message, "messageTitle")
        showsPlainIn(message, "messageTime")
        showsPlainIn(message, "contact")
        harness.screenshot(window, "markup-ticket-messages")
        findChild(page, "replyField").text = "谢谢"
        click(findChild(page, "replySend"))
        showsPlain(findChild(page, "replyError"), "ticket", true)
        harness.screenshot(window, "markup-ticket")
        back(page)
        back(page)
    }

    // The node list as the node synchronisation hands it to the window: a
    // country's name, a node's name and its note.
    function test_09_nodeRows() {
        var node = { id: 41, c_id: 7, name: markup("node"), desc: markup("nodeDesc"), ip: "", port: 0, ping: 3,
                     grade: 0, iscollected: false, isEffected: true, nodelimit: 0, stop_ts: 0, freenodelimit: 0 }
        var nodes = {}
        nodes[markup("group")] = [node]
        nodes["recommendedNodes"] = [node]
        window.received(JSON.stringify(nodes), [markup("group"), "recommendedNodes"], "0", "2")
        click(find("tabButton0"))
        tryCompare(find("stackWig"), "currentIndex", 0)
        window.isShowNodeRect = true
        var panel = find("nodePanel")
        tryVerify(function() { return panel.visible }, 10000)
        showsPlainIn(panel, "group")
        showsPlainIn(panel, "node")
        showsPlainIn(panel, "nodeDesc")
        harness.screenshot(window, "markup-nodes")
        window.isShowNodeRect = false
    }

    function test_10_announcementList() {
        harness.setRoute("POST /api/announcement", ok([{ title: markup("announcement"), content: "今晚维护", sort: 1 }]))
        var handled = harness.handled("/api/announcement")
        window.annouceobj = undefined
        window.onLoadAnnouce()
        tryVerify(function() { return harness.handled("/api/announcement") > handled && window.annouceobj }, 10000)
        window.onLoadAnnouce()
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2)
        click(find("userAnnouncements"))
        var page = pageWith("announcementList")
        showsPlainIn(findChild(page, "announcement0"), "announcement")
        harness.screenshot(window, "markup-announcements")
        back(page)
    }

    // Rich text of the backend, drawn as StyledText, shows the text the
    // backend meant: as wide as that text drawn plain in the same font, with
    // its link opening the address it names.
    function drawnAsMeant(item, meant) {
        var plain = Qt.createQmlObject('import QtQuick 2.15; Text { textFormat: Text.PlainText }', item, "plain")
        plain.font = item.font
        plain.visible = false
        // laid out as the item is (a wrapping Text is as wide as all its
        // lines side by side)
        plain.wrapMode = item.wrapMode
        plain.maximumLineCount = item.maximumLineCount
        if (item.wrapMode !== Text.NoWrap)
            plain.width = item.width
        plain.text = meant
        var expected = plain.implicitWidth
        var lines = plain.lineCount
        plain.destroy()
        verify(expected > 0)
        compare(item.implicitWidth, expected, "drawn: " + item.text)
        compare(item.lineCount, lines, "drawn: " + item.text)
    }

    function followsLink(item, x, address) {
        var y = item.height / 2
        compare(item.linkAt(x, y), address)
        var browsed = harness.browsed().length
        mouseClick(item, x, y)
        tryVerify(function() { return harness.browsed().length > browsed }, 10000, "the link opens nothing")
        compare(harness.browsed()[browsed], address)
    }

    function test_10a_announcementText() {
        harness.setRoute("POST /api/announcement", ok([{ title: "维护通知", sort: 1, content:
            "研发&运维今晚维护，请点<开始加速>重连，详见<a href=\"https://vexalo.test/notice?id=7&lang=zh\">说明</a>" }]))
        var handled = harness.handled("/api/announcement")
        window.annouceobj = undefined
        window.onLoadAnnouce()
        tryVerify(function() { return harness.handled("/api/announcement") > handled && window.annouceobj }, 10000)
        window.onLoadAnnouce()
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2)
        click(find("userAnnouncements"))
        var page = pageWith("announcementList")
        var body = findChild(page, "announcementBody")
        tryVerify(function() { return body.visible && body.text !== "" }, 10000)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "markup-announcement-text")
        drawnAsMeant(body, "研发&运维今晚维护，请点<开始加速>重连，详见说明")
        followsLink(body, body.implicitWidth - 4, "https://vexalo.test/notice?id=7&lang=zh")
        back(page)
    }

    // A notice as rich-text editors write it: a div for each line, an empty
    // one among them, and a table of prices; drawn line by line as a
    // browser draws it, the cells of a row side by side.
    function test_10aa_announcementBlocks() {
        harness.setRoute("POST /api/announcement", ok([{ title: "维护通知", sort: 1, content:
            "<div>本周三 23:00 维护，约一小时</div>\n<div><br></div>\n<div>届时<b>所有节点</b>暂停服务</div>\n"
            + "<table><tr><th>套餐</th><th>价格</th></tr><tr><td>月付</td><td>¥30</td></tr>"
            + "<tr><td>季付</td><td>¥80</td></tr></table><p>感谢支持</p>" }]))
        var handled = harness.handled("/api/announcement")
        window.annouceobj = undefined
        window.onLoadAnnouce()
        tryVerify(function() { return harness.handled("/api/announcement") > handled && window.annouceobj }, 10000)
        window.onLoadAnnouce()
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2)
        click(find("userAnnouncements"))
        var page = pageWith("announcementList")
        var body = findChild(page, "announcementBody")
        tryVerify(function() { return body.visible && body.text !== "" }, 10000)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "markup-announcement-blocks")
        drawnAsMeant(body, "本周三 23:00 维护，约一小时\n\n届时所有节点暂停服务\n套餐 价格\n月付 ¥30\n季付 ¥80\n感谢支持")
        back(page)
    }

    // A ticket message as people type it: "&", "<...>", a comment's opener
    // and line breaks are the user's text, shown as typed; the staff's
    // answer is rich text.
    function test_10b_ticketText() {
        harness.setRoute("POST /api/ticket", ok({ tickets: [
            { id: 18, userid: 1001, title: "节点", content: "A&B节点<HK2>断线", datetime: "2026-01-02 10:00",
              status: "已回复" }] }))
        harness.setRoute("POST /api/ticket/find", ok([
            { id: 3, userid: 1001, title: "节点", content: "A&B节点<HK2>断线&amp;重连失败\n联系 <me@qq.com>",
              datetime: "2026-01-02 10:00", contact: "" },
            { id: 4, userid: 2, title: "", datetime: "2026-01-02 11:00", contact: "",
              content: "R&D已修复，见<a href='https://vexalo.test/status?node=hk2&amp;day=2'>状态页</a>" },
            { id: 5, userid: 1001, title: "", datetime: "2026-01-02 12:00", contact: "",
              content: "<!-- 日志如下  --> 还是 <b>断</b>" }]))
        window.getWorkOrderRelpy()
        tryVerify(function() { return findChild(window, "orderModel").count === 1
                                      && findChild(window, "orderModel").get(0).id === 18 }, 10000)
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2)
        click(find("userTickets"))
        var page = pageWith("ticketList")
        var row = findChild(findChild(page, "ticketRow0"), "ticketRowText")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "markup-ticket-row-text")
        drawnAsMeant(row, "A&B节点<HK2>断线")
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail")
        tryCompare(window, "isUpdateWorkOrdered", false, 10000)
        tryVerify(function() { return findChild(page, "ticketMessage2") !== null }, 10000)
        var own = findChild(findChild(page, "ticketMessage0"), "messageText")
        var staff = findChild(findChild(page, "ticketMessage1"), "messageText")
        var ownAgain = findChild(findChild(page, "ticketMessage2"), "messageText")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "markup-ticket-text")
        drawnAsMeant(own, "A&B节点<HK2>断线&amp;重连失败\n联系 <me@qq.com>")
        drawnAsMeant(ownAgain, "<!-- 日志如下  --> 还是 <b>断</b>")
        drawnAsMeant(staff, "R&D已修复，见状态页")
        followsLink(staff, staff.implicitWidth - 4, "https://vexalo.test/status?node=hk2&day=2")
        back(page)
        back(page)
    }

    function test_11_faqTitles() {
        harness.setRoute("POST /api/faq", ok([{ id: 2, title: markup("faq"), sort: 1, faq: [
            { id: 7, sort: 1, title: "t", question: "为什么连不上?", answer: "换一个节点" }] }]))
        var handled = harness.handled("/api/faq")
        window.getQuestions()
        tryVerify(function() { return harness.handled("/api/faq") > handled }, 10000)
        click(find("tabButton5"))
        tryCompare(find("stackWig"), "currentIndex", 5)
        showsPlainIn(find("faqTabs"), "faq")
        harness.screenshot(window, "markup-faq")
    }

    // The shop as the bridge object hands it over, the coupons from the
    // backend: the purchase dialog, the coupon rows, the payment methods.
    function test_12_shop() {
        harness.setRoute("POST /api/coupon/list", ok([
            { id: 7, title: markup("coupon"), type: 1, discount: 5, total: 5, end_time_str: markup("couponEnd") }]))
        window.receiveShop([{ name: "VIP", id: 1, shop: [{ id: 11, number: 1, unit: markup("unit"), price: 30,
                                                           first_price: 0, original_price: 45, give_number: 0,
                                                           give_unit: "", tip: "" }] }],
                           [{ str: markup("payMethod"), pt: "1", img: [] }], window.baseurl, 1)
        var coupons = harness.requests("/api/coupon/list").length
        click(find("tabButton1"))
        tryCompare(find("stackWig"), "currentIndex", 1)
        tryVerify(function() { return harness.requests("/api/coupon/list").length > coupons }, 10000)
        verify(harness.settle())
        window.shopType = 0
        tryVerify(function() { return findChild(window.contentItem, "packageCard0") !== null }, 10000)
        click(find("packageCard0"))
        var buy = opened("buyDialog")
        showsPlainIn(buy.contentItem, "unit")
        harness.screenshot(window, "markup-purchase")
        click(findChild(buy.contentItem, "couponRow"))
        var picker = opened("couponPicker")
        showsPlainIn(picker.contentItem, "coupon")
        showsPlainIn(picker.contentItem, "couponEnd")
        harness.screenshot(window, "markup-coupons")
        picker.close()
        tryVerify(function() { return !picker.visible }, 5000)
        buy.close()
        tryVerify(function() { return !buy.visible }, 5000)
        var pay = dialog("payDial")
        pay.open()
        opened("payDial")
        showsPlainIn(pay.contentItem, "payMethod")
        harness.screenshot(window, "markup-pay-methods")
        pay.close()
        tryVerify(function() { return !pay.visible }, 5000)
    }

    function test_19_forcedLogoutMessage() {
        harness.setRoute("POST /api/user/getUserInfo", { json: { errorCode: 1001, msg: markup("logout"), data: {} } })
        window.updateUserInfo()
        var notice = opened("logoutDia")
        showsPlain(notice.contentItem, "logout", true)
        harness.screenshot(window, "markup-logout")
    }

    // An update offered by the base configuration of a backend address the
    // user sets, shown at the next login: its notes as StyledText, sanitised.
    // The notes start with a plain line, which once made them pass for
    // plain text.
    function test_19a_releaseNotes() {
        var notice = findChild(window, "logoutDia")
        notice.close()
        tryVerify(function() { return !notice.visible }, 5000)
        harness.resetRoutes()
        harness.setRoute("POST /api/baseConfig", baseConfig({ version_int: 13, version: "2.0.0",
                                                              version_info: "新版本\n" + markup("notes"),
                                                              version_hash: "00", pc_addr: base + "/dl/vexalo.zip" }))
        var configs = harness.requests("/api/baseConfig").length
        window.setBaseUrl(base)
        tryVerify(function() { return harness.requests("/api/baseConfig").length > configs }, 10000)
        verify(harness.settle())
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        var offer = opened("diaUpgrade")
        var notes = findChild(offer.contentItem, "upgradeText")
        verify(notes, "no release notes")
        tryVerify(function() { return notes.text.indexOf("新版本") === 0 }, 10000, notes.text)
        compare(notes.textFormat, Text.StyledText)
        verify(notes.text.indexOf("<img") < 0, "a picture tag reaches the notes: " + notes.text)
        verify(notes.text.indexOf("<b>") < 0, "a plain text's markup is taken as markup: " + notes.text)
        waitForRendering(window.contentItem)
        shown.push("notes")
        harness.screenshot(window, "markup-release-notes")
        offer.close()
        tryVerify(function() { return !offer.visible }, 5000)
        verify(harness.settle())
    }

    // Last: nothing shown above fetched its picture, though a rich text
    // would have.
    function test_20_noPictureFetched() {
        var control = Qt.createQmlObject('import QtQuick 2.15; Text { textFormat: Text.StyledText }',
                                         window.contentItem, "control")
        control.z = 1000
        control.text = markup("control")
        tryVerify(function() { return harness.requests("/markup/control.png").length > 0 }, 20000,
                  "a rich text does not fetch its picture here: the test cannot tell")
        verify(harness.settle())
        compare(shown.length, 26)
        for (var i = 0; i < shown.length; ++i)
            compare(harness.requests("/markup/" + shown[i] + ".png").length, 0, shown[i] + " fetched its picture")
        control.destroy()
    }
}
