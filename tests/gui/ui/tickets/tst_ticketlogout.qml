import QtQuick 2.15
import QtTest 1.15

// A ticket or an answer that the backend refuses with a forced logout was
// not sent: the session ends, what the user wrote stays in its fields and
// nothing tells of a ticket sent. When the same account signs in again and
// opens the tickets, the text is where it was written; another account
// never sees it, nor does any account without an id. A text whose send went
// through while the session ended is not kept. The real bridge object and
// service core against the fake backend.
TestCase {
    id: testCase
    name: "TicketLogout"
    // a busy machine under the sanitizers is many times slower than an idle one
    readonly property int patience: 60000

    property var window
    property var stack

    SignalSpy { id: outcomes; signalName: "reWorkOrder" }

    // Ends the session while a send waits for its answer, as the backend
    // does: once it has the send, it ends the session in the answer of
    // another request (the ticket list), and once the client has read that,
    // it answers the send (it holds that answer until the file `release`
    // exists).
    Timer {
        id: logoutWhileSending
        property string path: ""
        property int sent: 0
        property string release: ""
        property int handled: -1
        interval: 20
        repeat: true
        onTriggered: {
            if (handled < 0) {
                if (harness.requests(path).length <= sent)
                    return
                harness.setRoute("POST /api/ticket", { json: { errorCode: 1001, msg: "账户已在别处登录", data: {} } })
                handled = harness.handled("/api/ticket")
                window.getWorkOrderRelpy()
                return
            }
            if (harness.handled("/api/ticket") <= handled)
                return
            stop()
            harness.writeText(release, "", 420)
        }
    }

    // While a send waits (its answer held until the file `release`
    // exists): the backend ends the session in the answer of the ticket
    // list, then the session is signed out and the same account signs in
    // anew, both through the bridge object alone; once the new session's
    // login has come in, the send is answered.
    Timer {
        id: newSessionWhileSending
        property string path: ""
        property int sent: 0
        property string release: ""
        property int step: 0
        property int handled: 0
        interval: 20
        repeat: true
        onTriggered: {
            if (step === 0) {
                if (harness.requests(path).length <= sent)
                    return
                harness.setRoute("POST /api/ticket", { json: { errorCode: 1001, msg: "账户已在别处登录", data: {} } })
                handled = harness.handled("/api/ticket")
                window.getWorkOrderRelpy()
                step = 1
            } else if (step === 1) {
                if (harness.handled("/api/ticket") <= handled)
                    return
                harness.setRoute("POST /api/ticket", ticketList())
                handled = harness.handled("/api/login")
                window.loginout()
                window.onLoginclicked("demo@vexalo.test", "secret-123")
                step = 2
            } else {
                if (harness.handled("/api/login") <= handled)
                    return
                stop()
                harness.writeText(release, "", 420)
            }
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

    function account(id, email) {
        return ok({ token: "0123456789ABCDEF0123456789ABCDEF", msg: "",
                    user_info: { id: id, email: email, user_name: email.split("@")[0], headimg: "", money: "0",
                                 recharge: "1", profit: "0", "class": 1, class_expire: 1893456000, status: 1,
                                 ban_expire: 0, ban_reason: "", tourist: 0, bought: 1 } })
    }

    // The tickets, from the user tab.
    function openTickets() {
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2, patience)
        click(find("userTickets"))
        return pageWith("ticketList")
    }

    // The session ends as the backend ends it, and the notice is closed.
    function forcedOut() {
        window.forceLogout("账户已在别处登录")
        var notice = findChild(window, "logoutDia")
        tryVerify(function() { return notice.opened }, patience, "the session does not end")
        notice.close()
        tryVerify(function() { return !notice.visible }, patience)
    }

    // Writes into the ticket form or an answer to ticket 17, and has the
    // backend end the session when it is sent; returns the fields written.
    function writeAndLoseSession(page, form, code) {
        var fields
        if (form) {
            click(findChild(page, "newTicketButton"))
            tryCompare(page, "view", "form", patience)
            fields = { ticketTitle: "网页打不开 & <首页>", ticketDescription: "所有网页都打不开\n第二行 R&D",
                       ticketContact: "me@vexalo.test" }
        } else {
            click(findChild(page, "ticketRow0"))
            tryCompare(page, "view", "detail", patience)
            tryCompare(window, "isUpdateWorkOrdered", false, patience)
            fields = { replyField: "谢谢，还是连不上 <节点17> & 重试过" }
        }
        for (var name in fields)
            findChild(page, name).text = fields[name]
        var path = form ? "/api/ticket/create" : "/api/ticket/post"
        harness.setRoute("POST " + path, { json: { errorCode: code, msg: "账户已在别处登录", data: {} } })
        var sent = harness.requests(path).length
        send(page, form)
        compare(harness.requests(path).length, sent + 1)
        var notice = findChild(window, "logoutDia")
        tryVerify(function() { return notice.opened }, patience, "the session does not end")
        return fields
    }

    function send(page, form) {
        if (form) {
            var button = findChild(page, "ticketSubmit")
            var flick = findChild(page, "ticketForm")
            flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height,
                                                  button.mapToItem(flick.contentItem, 0, 0).y - 20))
            waitForRendering(flick)
            click(button)
        } else {
            click(findChild(page, "replySend"))
        }
    }

    // `id`: the id the login data carries (1001 for the demo account, 1002
    // for another one by default).
    function signIn(email, id) {
        harness.setRoute("POST /api/login", account(id !== undefined ? id : email ? 1002 : 1001,
                                                    email || "demo@vexalo.test"))
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = email || "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        tryVerify(function() { return !stack.visible && window.logining === false && window.userEmail !== "" },
                  patience)
        tryVerify(function() { return findChild(window, "orderModel").count === 1 }, patience)
    }

    function ticketList() {
        return ok({ tickets: [
            { id: 17, userid: 1001, title: "连不上", content: "节点超时", datetime: "2024-05-01 10:00", status: "已回复" }] })
    }

    function initTestCase() {
        harness.setRoute("POST /api/ticket", ticketList())
        harness.setRoute("POST /api/ticket/find", ok([
            { id: 1, userid: 1001, title: "连不上", content: "节点超时", datetime: "2024-05-01 10:00" }]))
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        outcomes.target = window
        compare(harness.wire(window), [])
        tryVerify(function() { return harness.bootFinished }, patience)
    }

    // Each row starts signed out, the notice of the last row's ending closed,
    // no toast of an earlier row, nothing of an earlier row kept unsent.
    function init() {
        var notice = findChild(window, "logoutDia")
        notice.close()
        tryVerify(function() { return !notice.visible }, patience)
        find("tipsText").text = ""
        findChild(window, "contentHandlers").unsentTicket = null
    }

    // A row that stopped half-way still ends signed out.
    function cleanup() {
        if (window.userEmail !== "" && !window.isLogout)
            window.forceLogout("账户已在别处登录")
    }

    function cleanupTestCase() {
        verify(harness.settle())
    }

    function test_notSent_data() {
        return [
            { tag: "answer, 1001", path: "/api/ticket/post", code: 1001, form: false },
            { tag: "new ticket, 1002", path: "/api/ticket/create", code: 1002, form: true },
        ]
    }

    function test_notSent(row) {
        signIn()
        harness.setRoute("POST " + row.path, { json: { errorCode: row.code, msg: "账户已在别处登录", data: {} } })
        click(find("tabButton2"))
        tryCompare(find("stackWig"), "currentIndex", 2, patience)
        click(find("userTickets"))
        var page = pageWith("ticketList")
        var fields
        if (row.form) {
            click(findChild(page, "newTicketButton"))
            tryCompare(page, "view", "form", patience)
            fields = { ticketTitle: "网页打不开", ticketDescription: "所有网页都打不开\n第二行",
                       ticketContact: "me@vexalo.test" }
        } else {
            click(findChild(page, "ticketRow0"))
            tryCompare(page, "view", "detail", patience)
            tryCompare(window, "isUpdateWorkOrdered", false, patience)
            fields = { replyField: "谢谢，还是连不上" }
        }
        for (var name in fields)
            findChild(page, name).text = fields[name]
        var view = page.view
        var sent = harness.requests(row.path).length
        outcomes.clear()

        if (row.form) {
            var button = findChild(page, "ticketSubmit")
            var form = findChild(page, "ticketForm")
            form.contentY = Math.max(0, Math.min(form.contentHeight - form.height,
                                                 button.mapToItem(form.contentItem, 0, 0).y - 20))
            waitForRendering(form)
            click(button)
        } else {
            click(findChild(page, "replySend"))
        }
        compare(harness.requests(row.path).length, sent + 1)
        var notice = findChild(window, "logoutDia")
        tryVerify(function() { return notice.opened }, patience, "the session does not end")

        // what was written stays, in the view it was written in
        for (name in fields)
            compare(findChild(page, name).text, fields[name], name)
        compare(page.view, view)
        compare(outcomes.count, 0)
        verify(findChild(window.contentItem, "tipsText").text !== "提交工单成功")
        compare(window.isClicked, false)
        harness.screenshot(window, "ticket-logout-" + (row.form ? "form" : "answer"))
    }

    // After the same account signs in again, the tickets open where the text
    // was written, with the text; nothing says it was sent. Sent then, it is
    // cleared as before, and does not come back.
    function test_backAfterSignIn_data() {
        return [
            { tag: "answer", form: false },
            { tag: "new ticket", form: true },
        ]
    }

    function test_backAfterSignIn(row) {
        signIn()
        var fields = writeAndLoseSession(openTickets(), row.form, 1001)
        findChild(window, "logoutDia").close()
        outcomes.clear()

        signIn()
        var page = openTickets()
        tryCompare(page, "view", row.form ? "form" : "detail", patience)
        if (!row.form) {
            compare(page.currentWorkerId, 17)
            tryCompare(window, "isUpdateWorkOrdered", false, patience)
        }
        for (var name in fields)
            compare(findChild(page, name).text, fields[name], name)
        compare(outcomes.count, 0)
        verify(findChild(window.contentItem, "tipsText").text !== "提交工单成功")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "ticket-back-" + (row.form ? "form" : "answer"))

        // sent this time: cleared, and gone for good
        var path = row.form ? "/api/ticket/create" : "/api/ticket/post"
        harness.setRoute("POST " + path, ok({}, "提交成功"))
        var sent = harness.requests(path).length
        send(page, row.form)
        compare(harness.requests(path).length, sent + 1)
        compare(outcomes.count, 1)
        tryCompare(page, "view", "list", patience)
        for (name in fields)
            compare(findChild(page, name).text, "", name)
        forcedOut()
        signIn()
        page = openTickets()
        compare(page.view, "list")
        for (name in fields)
            compare(findChild(page, name).text, "", name)
        forcedOut()
    }

    // Another account that signs in on the same window never finds the
    // text; nor does the first one after it.
    function test_otherAccount_data() {
        return [
            { tag: "answer", form: false },
            { tag: "new ticket", form: true },
        ]
    }

    function test_otherAccount(row) {
        signIn()
        var fields = writeAndLoseSession(openTickets(), row.form, 1002)
        findChild(window, "logoutDia").close()

        signIn("other@vexalo.test")
        compare(window.userEmail, "other@vexalo.test")
        var page = openTickets()
        compare(page.view, "list")
        for (var name in fields)
            compare(findChild(page, name).text, "", name)
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        compare(findChild(page, "replyField").text, "")
        forcedOut()

        signIn()
        page = openTickets()
        compare(page.view, "list")
        for (name in fields)
            compare(findChild(page, name).text, "", name)
        forcedOut()
    }

    // A send that the backend takes while the session ends (a forced logout
    // comes in as it waits for the answer) went through: the window lives
    // on, nothing of it is kept, and it is not offered again after signing
    // in.
    function test_sentWhileLoggedOut_data() {
        return [
            { tag: "answer", form: false },
            { tag: "new ticket", form: true },
        ]
    }

    function test_sentWhileLoggedOut(row) {
        signIn()
        var page = openTickets()
        var fields
        if (row.form) {
            click(findChild(page, "newTicketButton"))
            tryCompare(page, "view", "form", patience)
            fields = { ticketTitle: "网页打不开", ticketDescription: "所有网页都打不开", ticketContact: "me@vexalo.test" }
        } else {
            click(findChild(page, "ticketRow0"))
            tryCompare(page, "view", "detail", patience)
            tryCompare(window, "isUpdateWorkOrdered", false, patience)
            fields = { replyField: "谢谢，还是连不上" }
        }
        for (var name in fields)
            findChild(page, name).text = fields[name]
        var path = row.form ? "/api/ticket/create" : "/api/ticket/post"
        var release = harness.folder() + "/release-" + (row.form ? "form" : "answer")
        harness.setRoute("POST " + path, { json: { errorCode: 0, msg: "提交成功", data: {} }, hold_file: release })
        logoutWhileSending.path = path
        logoutWhileSending.sent = harness.requests(path).length
        logoutWhileSending.release = release
        logoutWhileSending.handled = -1
        logoutWhileSending.start()
        outcomes.clear()
        send(page, row.form)
        verify(!logoutWhileSending.running, "the session did not end while the send waited")
        compare(harness.requests(path).length, logoutWhileSending.sent + 1)
        var notice = findChild(window, "logoutDia")
        tryVerify(function() { return notice.opened }, patience, "the session does not end")
        // the send went through
        compare(outcomes.count, 1)
        compare(outcomes.signalArguments[0][0], true)
        compare(findChild(window, "contentHandlers").unsentTicket, null)
        notice.close()
        harness.setRoute("POST /api/ticket", ticketList())

        signIn()
        page = openTickets()
        tryCompare(page, "view", "list", patience)
        for (name in fields)
            compare(findChild(page, name).text, "", name)
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        compare(findChild(page, "replyField").text, "")
        forcedOut()
    }

    // An answer written, left for the list and not sent: the tickets open on
    // the list again, the answer in its ticket.
    function test_listComesBack() {
        signIn()
        var page = openTickets()
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        findChild(page, "replyField").text = "晚点再发"
        click(findChild(page, "backButton"))
        tryCompare(page, "view", "list", patience)
        forcedOut()

        signIn()
        page = openTickets()
        compare(page.view, "list")
        verify(findChild(page, "ticketList").visible)
        compare(findChild(page, "ticketTitle").text, "")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "ticket-back-list")
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        compare(findChild(page, "replyField").text, "晚点再发")
        forcedOut()
    }

    // Login data without an id: nothing is kept, for that account or any
    // other without one.
    function test_accountWithoutId_data() {
        return [
            { tag: "answer", form: false },
            { tag: "new ticket", form: true },
        ]
    }

    function test_accountWithoutId(row) {
        signIn("noid@vexalo.test", 0)
        compare(window.userId, 0)
        var fields = writeAndLoseSession(openTickets(), row.form, 1001)
        compare(findChild(window, "contentHandlers").unsentTicket, null)
        findChild(window, "logoutDia").close()

        var emails = ["noid@vexalo.test", "other-noid@vexalo.test"]
        for (var i = 0; i < emails.length; ++i) {
            signIn(emails[i], 0)
            var page = openTickets()
            compare(page.view, "list")
            for (var name in fields)
                compare(findChild(page, name).text, "", name)
            click(findChild(page, "ticketRow0"))
            tryCompare(page, "view", "detail", patience)
            compare(findChild(page, "replyField").text, "")
            forcedOut()
        }
    }

    // A forced logout held while a send waits belongs to the session that
    // received it: signed out and in again meanwhile, the new session is
    // not ended with the old message.
    function test_heldLogoutOfEndedSession() {
        signIn()
        var page = openTickets()
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        findChild(page, "replyField").text = "谢谢，还是连不上"
        var path = "/api/ticket/post"
        var release = harness.folder() + "/release-new-session"
        harness.setRoute("POST " + path, { json: { errorCode: 0, msg: "提交成功", data: {} }, hold_file: release })
        newSessionWhileSending.path = path
        newSessionWhileSending.sent = harness.requests(path).length
        newSessionWhileSending.release = release
        newSessionWhileSending.step = 0
        newSessionWhileSending.start()
        outcomes.clear()
        send(page, false)
        verify(!newSessionWhileSending.running, "the send was answered before the new session began")
        compare(outcomes.count, 1)
        // the new session's login reaches the window once the send is done
        tryVerify(function() { return !stack.visible && !window.isLogout }, patience)
        // the window goes on (the tickets open again, with the list back)
        page = openTickets()
        tryCompare(page, "view", "list", patience)
        verify(!findChild(window, "logoutDia").visible, "the new session was ended with the old message")
        verify(!window.isLogout)
        compare(window.userEmail, "demo@vexalo.test")
        forcedOut()
    }
}
