import QtQuick 2.15
import QtTest 1.15

// The backend's texts are shown as plain text wherever the window shows
// them outside the announcements, answers and terms: markup in a message
// shows as typed and fetches nothing. Each value carries a picture on the
// fake backend (one address per value) and a bold tag; the backend records
// every request, so a picture the window went for is seen there. A control
// drawn as rich text at the end shows that such a picture would be fetched.
// The real bridge object and service core against the fake backend; the
// functions run in name order.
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

    function test_08_ticketReplyMessage() {
        harness.setRoute("POST /api/ticket", ok({ tickets: [
            { id: 17, userid: 1001, title: "连不上", content: "节点超时", datetime: "2024-05-01 10:00", status: "已回复" }] }))
        harness.setRoute("POST /api/ticket/find", ok([
            { id: 1, userid: 1001, title: "连不上", content: "节点超时", datetime: "2024-05-01 10:00" }]))
        harness.setRoute("POST /api/ticket/post", refused(markup("ticket")))
        window.getWorkOrderRelpy()
        tryVerify(function() { return findChild(window, "orderModel").count === 1 }, 10000)
        click(find("userTickets"))
        var page = pageWith("ticketList")
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail")
        tryCompare(window, "isUpdateWorkOrdered", false, 10000)
        findChild(page, "replyField").text = "谢谢"
        click(findChild(page, "replySend"))
        showsPlain(findChild(page, "replyError"), "ticket", true)
        harness.screenshot(window, "markup-ticket")
        back(page)
        back(page)
    }

    function test_09_forcedLogoutMessage() {
        harness.setRoute("POST /api/user/getUserInfo", { json: { errorCode: 1001, msg: markup("logout"), data: {} } })
        window.updateUserInfo()
        var notice = opened("logoutDia")
        showsPlain(notice.contentItem, "logout", true)
        harness.screenshot(window, "markup-logout")
    }

    // Last: nothing shown above fetched its picture, though a rich text
    // would have.
    function test_10_noPictureFetched() {
        var control = Qt.createQmlObject('import QtQuick 2.15; Text { textFormat: Text.StyledText }',
                                         window.contentItem, "control")
        control.z = 1000
        control.text = markup("control")
        tryVerify(function() { return harness.requests("/markup/control.png").length > 0 }, 20000,
                  "a rich text does not fetch its picture here: the test cannot tell")
        verify(harness.settle())
        compare(shown.length, 10)
        for (var i = 0; i < shown.length; ++i)
            compare(harness.requests("/markup/" + shown[i] + ".png").length, 0, shown[i] + " fetched its picture")
        control.destroy()
    }
}
