import QtQuick 2.15
import QtTest 1.15

// A page whose handler waits for the backend (a ticket's answer or a new
// ticket being sent, a ticket's conversation being fetched) is not taken
// away under it, whoever asks meanwhile: the person (a sidebar tab, the back
// arrow, by mouse or by keyboard) or the backend (a ticket list that comes
// in). While the handler waits the window takes no input; what the backend
// tells meanwhile reaches the window once the handler is done, in order.
// The real bridge object and service core against the fake backend, whose
// answer to the waiting request is held back until the file `release`
// exists.
TestCase {
    id: testCase
    name: "BackendWait"
    // a busy machine under the sanitizers is many times slower than an idle one
    readonly property int patience: 60000

    property var window
    property var stack

    SignalSpy { id: outcomes; signalName: "reWorkOrder" }

    // The person, or the backend, while the handler waits: once the backend
    // has the held request, `act` runs; the answer is let go once `done`
    // says that what it started has had its chance to take effect.
    Timer {
        id: meanwhile
        property string path: ""
        property int sent: 0
        property string release: ""
        property var act: null
        property var done: null
        property bool acted: false
        property bool waited: false
        property int ticks: 0
        interval: 20
        repeat: true
        onTriggered: {
            if (!acted) {
                if (harness.requests(path).length <= sent)
                    return
                waited = true
                acted = true
                act()
                return
            }
            // a few more turns of the waiting loop, for anything the act
            // set going, and the page's slide out to its end
            if (++ticks < 5 || stack.busy || (done !== null && !done()))
                return
            stop()
            harness.writeText(release, "", 420)
        }
    }

    function find(name) {
        var found = findChild(window.contentItem, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    function pageWith(name) {
        tryVerify(function() { return stack.visible && !stack.busy && findChild(stack.currentItem, name) !== null },
                  patience, "the overlay page with " + name + " is not shown")
        return stack.currentItem
    }

    function click(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }

    function ok(data, msg) {
        return { json: { errorCode: 0, msg: msg || "", data: data } }
    }

    function account() {
        return ok({ token: "0123456789ABCDEF0123456789ABCDEF", msg: "",
                    user_info: { id: 1001, email: "demo@vexalo.test", user_name: "demo", headimg: "", money: "0",
                                 recharge: "1", profit: "0", "class": 1, class_expire: 1893456000, status: 1,
                                 ban_expire: 0, ban_reason: "", tourist: 0, bought: 1 } })
    }

    function ticketList(title) {
        return ok({ tickets: [
            { id: 17, userid: 1001, title: title || "连不上", content: "节点超时", datetime: "2024-05-01 10:00",
              status: "已回复" }] })
    }

    function conversation() {
        return ok([{ id: 1, userid: 1001, title: "连不上", content: "节点超时", datetime: "2024-05-01 10:00" }])
    }

    function signIn() {
        harness.setRoute("POST /api/login", account())
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        tryVerify(function() { return window.userEmail === "demo@vexalo.test" && !stack.visible }, patience,
                  "the session does not begin")
        tryVerify(function() { return findChild(window, "orderModel").count === 1 }, patience)
    }

    function openTickets() {
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2, patience)
        click(find("userTickets"))
        return pageWith("ticketList")
    }

    function openConversation(page) {
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
    }

    // The back arrow of the page in front, clicked until it has no more
    // views to go back through (the ticket page goes on the last).
    function backUntilGone() {
        click(findChild(stack.currentItem, "backButton"))
        click(findChild(stack.currentItem, "backButton"))
    }

    function initTestCase() {
        harness.setRoute("POST /api/ticket", ticketList())
        harness.setRoute("POST /api/ticket/find", conversation())
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        outcomes.target = window
        compare(harness.wire(window), [])
        tryVerify(function() { return harness.bootFinished }, patience)
        signIn()
    }

    function init() {
        harness.setRoute("POST /api/ticket", ticketList())
        harness.setRoute("POST /api/ticket/find", conversation())
        if (stack.visible) {
            click(find("tabButton0"))
            tryVerify(function() { return !stack.visible }, patience)
        }
        window.isTipsShow = false
        find("tipsText").text = ""
    }

    function cleanupTestCase() {
        verify(harness.settle())
    }

    // Waits with the backend's answer to `path` held, while `act` runs; the
    // wait is started by `send`, which returns once the handler is done.
    function whileWaiting(path, answer, send, act, done) {
        var release = harness.folder() + "/release-" + Date.now()
        answer.hold_file = release
        harness.setRoute("POST " + path, answer)
        meanwhile.path = path
        meanwhile.sent = harness.requests(path).length
        meanwhile.release = release
        meanwhile.act = act
        meanwhile.done = done || null
        meanwhile.acted = false
        meanwhile.waited = false
        meanwhile.ticks = 0
        meanwhile.start()
        send()
        verify(meanwhile.waited, "the handler did not wait for the backend")
        verify(!meanwhile.running, "the handler returned before its answer")
        compare(harness.requests(path).length, meanwhile.sent + 1)
    }

    // An answer or a new ticket on its way, and a tab or the back arrow
    // clicked, by mouse or with the keys, meanwhile.
    function test_sendThenLeave_data() {
        return [
            { tag: "answer by mouse, then a tab", form: false, keys: false, leave: "tab" },
            { tag: "answer by Enter, then a tab", form: false, keys: true, leave: "tab" },
            { tag: "answer by mouse, then the back arrow", form: false, keys: false, leave: "back" },
            { tag: "answer by Enter, then the back arrow", form: false, keys: true, leave: "back" },
            { tag: "new ticket by keyboard, then the back arrow", form: true, keys: true, leave: "back" },
            { tag: "new ticket by keyboard, then a tab", form: true, keys: true, leave: "tab" },
        ]
    }

    function test_sendThenLeave(row) {
        var page = openTickets()
        if (row.form) {
            click(findChild(page, "newTicketButton"))
            tryCompare(page, "view", "form", patience)
            findChild(page, "ticketTitle").text = "网页打不开"
            findChild(page, "ticketDescription").text = "所有网页都打不开"
        } else {
            openConversation(page)
            findChild(page, "replyField").text = "谢谢，还是连不上"
        }
        var path = row.form ? "/api/ticket/create" : "/api/ticket/post"
        var gone = false
        page.Component.destruction.connect(function() { gone = true })
        outcomes.clear()
        whileWaiting(path, { json: { errorCode: 0, msg: "提交成功", data: {} } }, function() {
            if (row.form) {
                // (a click on the button holds the mouse until its handler
                // is done: the person's next click cannot reach the tab)
                findChild(page, "ticketSubmit").forceActiveFocus()
                harness.keyClick(window, Qt.Key_Space)
            } else if (row.keys) {
                findChild(page, "replyField").forceActiveFocus()
                harness.keyClick(window, Qt.Key_Return)
            } else {
                click(findChild(page, "replySend"))
            }
        }, function() {
            if (row.leave === "tab")
                click(find("tabButton0"))
            else
                backUntilGone()
        })
        // the send went through, and its page took it in: back on the list
        compare(outcomes.count, 1)
        compare(outcomes.signalArguments[0][0], true)
        verify(!gone, "the page went while its handler waited")
        compare(stack.currentItem, page)
        verify(stack.visible)
        compare(find("stackWig").currentIndex, 2)
        tryCompare(page, "view", "list", patience)
        compare(findChild(page, row.form ? "ticketTitle" : "replyField").text, "")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "backend-wait-sent")
        // the window answers again once the handler is done
        click(find("tabButton0"))
        tryVerify(function() { return !stack.visible }, patience)
        compare(find("stackWig").currentIndex, 0)
        tryVerify(function() { return gone }, patience, "the page stays after the tab")
    }

    // A ticket's conversation being fetched (its row's handler waits), and
    // meanwhile the ticket list comes in anew, or the person leaves: the
    // row is not taken away under its handler; the new list is shown once
    // the conversation is in.
    function test_openTicketThen_data() {
        return [
            { tag: "the ticket list refreshed", leave: "list" },
            { tag: "a tab", leave: "tab" },
            { tag: "the back arrow", leave: "back" },
        ]
    }

    function test_openTicketThen(row) {
        var page = openTickets()
        var rowItem = findChild(page, "ticketRow0")
        verify(rowItem)
        var handledBefore = harness.handled("/api/ticket")
        whileWaiting("/api/ticket/find", conversation(), function() { click(rowItem) }, function() {
            if (row.leave === "list") {
                harness.setRoute("POST /api/ticket", ticketList("换了标题"))
                window.getWorkOrderRelpy()
            } else if (row.leave === "tab") {
                click(find("tabButton0"))
            } else {
                backUntilGone()
            }
        }, function() {
            // the new list has reached the bridge object
            return row.leave !== "list" || harness.handled("/api/ticket") > handledBefore
        })
        compare(stack.currentItem, page)
        verify(stack.visible)
        compare(page.view, "detail")
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        tryCompare(findChild(window, "oneModel"), "count", 1, patience)
        if (row.leave === "list")
            tryVerify(function() {
                var tickets = findChild(window, "orderModel")
                return tickets.count === 1 && tickets.get(0).title === "换了标题"
            }, patience, "the new ticket list is not shown")
        click(find("tabButton0"))
        tryVerify(function() { return !stack.visible }, patience)
    }

    // The other pages whose handler waits: a discount code used, a password
    // change refused; left by the back arrow or a tab meanwhile (the
    // password page's own back arrow waits for the change already).
    function test_pageWaits_data() {
        return [
            { tag: "discount code by Enter, then the back arrow", page: "coupon", leave: "back" },
            { tag: "discount code by Enter, then a tab", page: "coupon", leave: "tab" },
            { tag: "password change by keyboard, then a tab", page: "password", leave: "tab" },
        ]
    }

    function test_pageWaits(row) {
        var page
        var path
        var answer
        var send
        if (row.page === "coupon") {
            harness.setRoute("POST /api/discount/generateCode", ok({ code: "MY-CODE", desc: "输入好友的口令可获得折扣" }))
            window.getCouponCode()
            page = pageWith("couponField")
            findChild(page, "couponField").text = "FRIEND-1"
            path = "/api/discount/useCode"
            answer = ok({}, "口令使用成功")
            send = function() {
                findChild(page, "couponField").forceActiveFocus()
                harness.keyClick(window, Qt.Key_Return)
            }
        } else {
            click(find("tabButton3"))
            tryCompare(find("stackWig"), "currentIndex", 3, patience)
            click(find("settingPassword"))
            page = pageWith("changeOld")
            findChild(page, "changeOld").text = "secret-123"
            findChild(page, "changeNew").text = "newsecret-456"
            findChild(page, "changeConfirm").text = "newsecret-456"
            path = "/api/password/reset"
            answer = { json: { errorCode: 3, msg: "旧密码不正确", data: {} } }
            send = function() {
                findChild(page, "changeButton").forceActiveFocus()
                harness.keyClick(window, Qt.Key_Space)
            }
        }
        var tab = find("stackWig").currentIndex
        var gone = false
        page.Component.destruction.connect(function() { gone = true })
        whileWaiting(path, answer, send, function() {
            if (row.leave === "tab")
                click(find("tabButton0"))
            else
                backUntilGone()
        })
        verify(!gone, "the page went while its handler waited")
        compare(stack.currentItem, page)
        verify(stack.visible)
        compare(find("stackWig").currentIndex, tab)
        // the page took its answer in
        if (row.page === "coupon")
            tryCompare(find("tipsText"), "text", "口令使用成功", patience)
        else
            tryCompare(findChild(page, "changeConfirmError"), "text", "旧密码不正确", patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "backend-wait-" + row.page)
        // the window answers again once the handler is done
        click(find("tabButton0"))
        tryVerify(function() { return !stack.visible }, patience)
        compare(find("stackWig").currentIndex, 0)
    }
}
