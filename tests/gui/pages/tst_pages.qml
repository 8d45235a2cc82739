import QtQuick 2.15
import QtTest 1.15

// The window's pages after sign-in, with the real bridge object and service
// core against the fake backend. The functions run in name order: the first
// signs in, the last restarts the window.
TestCase {
    id: testCase
    name: "Pages"
    // The longest any condition is waited for: a busy machine under the
    // sanitizers is many times slower than an idle one.
    readonly property int patience: 60000

    property var window
    property var stack

    readonly property string red: "#ff0000"
    readonly property string blue: "#0000ff"

    SignalSpy { id: outcomes; signalName: "reWorkOrder" }
    SignalSpy { id: stops; signalName: "stopProxy" }
    SignalSpy { id: seenStamps; signalName: "resetAnnouceTs" }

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

    function back(page) {
        var button = findChild(page, "backButton")
        verify(button, "no back button")
        click(button)
        tryVerify(function() { return !stack.busy }, patience)
    }

    function showTab(index) {
        click(find("tabButton" + index))
        tryCompare(find("stackWig"), "currentIndex", index, patience)
        waitForRendering(window.contentItem)
    }

    // Another tab hides the tab page that shows the item named.
    function leaveTab(name) {
        verify(find(name).visible, name + " is not shown")
        showTab(0)
        tryVerify(function() { return !find(name).visible }, patience, name + " still shows")
    }

    function toastText() {
        return findChild(window.contentItem, "tipsText").text
    }

    function model(name) {
        var found = findChild(window, name)
        verify(found, "no model " + name)
        return found
    }

    // Scrolls the page's Flickable so that the item shows.
    function reveal(flickable, item) {
        var y = item.mapToItem(flickable.contentItem, 0, 0).y
        flickable.contentY = Math.max(0, Math.min(flickable.contentHeight - flickable.height, y - 20))
        waitForRendering(flickable)
    }

    function submitForm(page) {
        var button = findChild(page, "ticketSubmit")
        reveal(findChild(page, "ticketForm"), button)
        click(button)
    }

    function requests(path) {
        return harness.requests(path)
    }

    function ok(data, msg) {
        return { json: { errorCode: 0, msg: msg || "", data: data } }
    }

    function signedIn() {
        return !stack.visible && window.logining === false && window.userEmail !== ""
    }

    function signIn() {
        var page = pageWith("loginButton")
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        tryVerify(signedIn, patience)
    }

    // What the backend knows of this account besides the account itself.
    function contentRoutes() {
        harness.setRoute("POST /api/ticket", ok({ tickets: [
            { id: 17, userid: 1001, title: "连不上 <b>", content: "节点<b>超时</b>", datetime: "2024-05-01 10:00",
              status: "已回复" },
            { id: 18, userid: 1001, title: "无法登录", content: "提示密码错误", datetime: "2024-05-02 11:00",
              status: "处理中" }] }))
        var first = JSON.stringify({ datacontent: "节点超时<img src=file:///etc/passwd>",
                                     dataimg: harness.pictureBase64("png", red), imageType: "png",
                                     dataimg2: harness.pictureBase64("jpg", blue), imageType1: "../x" })
        var other = JSON.stringify({ datacontent: "登录", dataimg: harness.pictureBase64("bmp", "#00ff00"),
                                     imageType: "gif" }) // a bitmap the sender calls a GIF
        harness.setRoute("POST /api/ticket/find", { by_json: { key: "id", answers: {
            "17": ok([{ id: 1, userid: 1001, title: "连不上", content: first, datetime: "2024-05-01 10:00",
                        contact: "me@vexalo.test" },
                      { id: 2, userid: 0, title: "回复",
                        content: "请<a href=\"https://vexalo.test/help\">查看帮助</a>", datetime: "2024-05-01 12:00" }]),
            "18": ok([{ id: 1, userid: 1001, title: "无法登录", content: other, datetime: "2024-05-02 11:00" }]) },
            "default": ok(null) } })
        harness.setRoute("POST /api/ticket/create", ok({}, "工单已创建"))
        harness.setRoute("POST /api/ticket/post", ok({}, "已回复"))
        harness.setRoute("POST /api/announcement", ok([
            { title: "维护通知", content: "今晚<b>维护</b><script>x()</script>", sort: 1 },
            { title: "新节点上线", content: "东京节点已上线", sort: 2 }]))
        harness.setRoute("POST /api/faq", ok([
            { id: 1, title: "空分类", sort: 1, faq: [] },
            { id: 2, title: "连接问题", sort: 2, faq: [
                { id: 7, sort: 1, title: "t", question: "为什么连不上?",
                  answer: "请检查网络设置后重试，如果仍然不行请切换节点再试，或者重启客户端后再试一次。谢谢!" },
                { id: 8, sort: 2, title: "t", question: "速度慢?", answer: "换一个节点" }] },
            { id: 3, title: "账户问题", sort: 3, faq: [
                { id: 9, sort: 1, title: "t", question: "忘记密码?", answer: "在登录页点击忘记密码" }] }]))
        harness.setRoute("POST /api/tos", ok({ tos: "<b>用户协议</b><br>第一条 ... <img src=\"http://198.51.100.9/t.png\">" }))
        harness.setRoute("POST /api/invite/inviteInfo", ok({ inviteBgList: ["/bg/poster1.png"],
                                                             invitation: "INV-2024", inviteUrl: "http://vexalo.test/i/INV-2024" }))
        harness.setRoute("GET /bg/poster1.png", { body_hex: harness.pictureHex("png", "#ffaa00") })
        harness.setRoute("POST /api/activity/card", ok({ totalMonth: 3, totalMoney: 30,
            cards: [{ id: 0 }, { id: 5, invite_name: "friend@vexalo.test", money: 10, datetime: "2024-04-01" }] }))
        harness.setRoute("POST /api/discount/generateCode", ok({ code: "MY-CODE", desc: "输入好友的口令可获得折扣" }))
        harness.setRoute("POST /api/discount/useCode", ok({}, "口令使用成功"))
    }

    function initTestCase() {
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        outcomes.target = window
        stops.target = window
        seenStamps.target = window
        compare(harness.wire(window), [])
    }

    function init() {
        harness.resetRoutes()
        contentRoutes()
    }

    function cleanupTestCase() {
        verify(harness.settle())
    }

    function test_01_signIn() {
        tryVerify(function() { return harness.bootFinished }, patience)
        signIn()
        // the first requests after the login bring the tickets and the content
        tryVerify(function() { return model("orderModel").count === 2 }, patience)
        tryVerify(function() { return model("faqModel").count === 2 }, patience)
        tryVerify(function() { return model("postModel").count === 1 }, patience)
        compare(model("vipRoadList").count, 1)
        verify(harness.settle())
    }

    // --- tickets ---

    function openTickets() {
        showTab(2)
        click(find("userTickets"))
        return pageWith("ticketList")
    }

    function test_02_ticketList() {
        var page = openTickets()
        var list = findChild(page, "ticketList")
        verify(list.visible)
        compare(list.count, 2)
        compare(page.view, "list")
        verify(findChild(page, "newTicketButton").visible)
        // the list shows the text of the first message, the user's own, as
        // typed (escaped for StyledText), never markup
        compare(model("orderModel").get(0).title, "连不上 <b>")
        compare(model("orderModel").get(0).content, "节点&lt;b&gt;超时&lt;/b&gt;")
        waitForRendering(page)
        harness.screenshot(window, "tickets-list")
        back(page)
        verify(!stack.visible)
    }

    function test_03_ticketOpens() {
        var page = openTickets()
        click(findChild(page, "ticketRow0"))
        tryCompare(page, "view", "detail", patience)
        compare(requests("/api/ticket/find").slice(-1)[0].body, { id: 17 })
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        compare(model("oneModel").count, 2)
        var own = model("oneModel").get(0)
        // the user's own words as typed: their "<img>" is text, and nothing
        // is fetched for it
        compare(own.content, "节点超时&lt;img src=file:///etc/passwd&gt;")
        compare(own.contact, "me@vexalo.test")
        // each picture in a file of its own, its type told by its bytes
        verify(own.imgcontent !== "" && own.imgcontent1 !== "")
        verify(own.imgcontent !== own.imgcontent1)
        verify(/\.png$/.test(own.imgcontent), own.imgcontent)
        verify(/\.jpg$/.test(own.imgcontent1), own.imgcontent1)
        compare(harness.pictureColour(own.imgcontent), red)
        verify(harness.pictureColour(own.imgcontent1).indexOf("#0") === 0)
        compare(model("oneModel").get(1).imgcontent, "")

        // the user's own message on the right with the user's picture; the
        // staff's on the left with theirs
        tryVerify(function() { return findChild(page, "ticketMessage1") !== null }, patience)
        var mine = findChild(page, "ticketMessage0")
        var theirs = findChild(page, "ticketMessage1")
        var myBubble = findChild(mine, "messageBubble")
        var theirBubble = findChild(theirs, "messageBubble")
        verify(myBubble.x > theirBubble.x)
        compare(findChild(mine, "messageHeader").text, "我(2024-05-01 10:00)")
        compare(findChild(theirs, "messageHeader").text, "小助手(2024-05-01 12:00)")
        compare(String(findChild(theirs, "messageAvatar").source), "qrc:/qml/image/setting/avatar2.png")
        compare(String(findChild(mine, "messageAvatar").source), window.headimgPath)
        tryCompare(findChild(mine, "messagePicture0"), "status", Image.Ready, patience)
        tryCompare(findChild(mine, "messagePicture1"), "status", Image.Ready, patience)
        waitForRendering(page)
        harness.screenshot(window, "ticket-detail")

        // another ticket's picture takes no file of this one
        var firstFiles = [own.imgcontent, own.imgcontent1]
        back(page)
        click(findChild(page, "ticketRow1"))
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        var other = model("oneModel").get(0).imgcontent
        verify(/\.bmp$/.test(other), other)
        verify(firstFiles.indexOf(other) < 0)
        compare(harness.pictureColour(firstFiles[0]), red)
        back(page)
        back(page)
    }

    function test_04_ticketAnswer() {
        var page = openTickets()
        click(findChild(page, "ticketRow0"))
        tryCompare(window, "isUpdateWorkOrdered", false, patience)
        var before = requests("/api/ticket/post").length
        // an empty answer sends nothing
        click(findChild(page, "replySend"))
        compare(requests("/api/ticket/post").length, before)
        compare(page.view, "detail")

        findChild(page, "replyField").text = "谢谢"
        var lists = requests("/api/ticket").length
        click(findChild(page, "replySend"))
        var sent = requests("/api/ticket/post")
        compare(sent.length, before + 1)
        compare(sent[before].body, { content: "谢谢", id: 17, status: "1" })
        compare(sent[before].token, "0123456789ABCDEF0123456789ABCDEF")
        tryCompare(page, "view", "list", patience)
        // the list is asked for again
        tryVerify(function() { return requests("/api/ticket").length === lists + 1 }, patience)
        compare(toastText(), "提交工单成功")
        back(page)
    }

    function test_05_ticketDetailFails() {
        harness.setRoute("POST /api/ticket/find", { action: "close" })
        var page = openTickets()
        click(findChild(page, "ticketRow1"))
        var retry = findChild(page, "ticketRetry")
        tryCompare(retry, "visible", true, patience)
        waitForRendering(page)
        harness.screenshot(window, "ticket-retry")
        contentRoutes()
        var asked = requests("/api/ticket/find").length
        click(findChild(page, "ticketRetryButton"))
        tryCompare(retry, "visible", false, patience)
        compare(requests("/api/ticket/find").length, asked + 1)
        compare(model("oneModel").count, 1)
        back(page)
        back(page)
    }

    function openForm() {
        var page = openTickets()
        click(findChild(page, "newTicketButton"))
        tryCompare(page, "view", "form", patience)
        return page
    }

    function test_06_ticketCreateWithoutPicture() {
        var page = openForm()
        var created = requests("/api/ticket/create").length
        submitForm(page)
        compare(findChild(page, "ticketFormError").text, "请输入问题标题")
        findChild(page, "ticketTitle").text = "网页打不开"
        submitForm(page)
        compare(findChild(page, "ticketFormError").text, "请详细描述您的问题")
        compare(requests("/api/ticket/create").length, created)

        findChild(page, "ticketDescription").text = "所有网页都打不开\n第二行"
        harness.screenshot(window, "ticket-form")
        var lists = requests("/api/ticket").length
        outcomes.clear()
        submitForm(page)
        var sent = requests("/api/ticket/create")
        compare(sent.length, created + 1)
        compare(sent[created].body, { title: "网页打不开", content: "所有网页都打不开\n第二行" })
        compare(outcomes.count, 1)
        compare(outcomes.signalArguments[0][0], true)
        // exactly one list request follows, and the form is left
        tryVerify(function() { return requests("/api/ticket").length === lists + 1 }, patience)
        verify(harness.settle())
        compare(requests("/api/ticket").length, lists + 1)
        tryCompare(page, "view", "list", patience)
        compare(findChild(page, "ticketTitle").text, "")
        back(page)
    }

    function test_07_ticketCreateWithPictures() {
        var page = openForm()
        // two pictures of the same name from two folders: both go
        var one = harness.makePicture("a/shot.png", "png", red)
        var two = harness.makePicture("b/shot.png", "png", blue)
        verify(one !== "" && two !== "")
        page.choosing = one
        window.checkWorkOrderPicture(one)
        page.choosing = two
        window.checkWorkOrderPicture(two)
        compare(page.showImg, one)
        compare(page.showImg1, two)
        verify(!findChild(page, "addPicture").visible, "no third picture")

        // a text file named like a picture is refused, with the reason
        var fake = harness.makeFile("c/notes.png", "just some text")
        page.removePicture(1)
        page.choosing = fake
        window.checkWorkOrderPicture(fake)
        compare(page.showImg1, "")
        compare(findChild(page, "ticketFormError").text, "只能上传PNG、JPEG、GIF或BMP格式的图片")
        page.choosing = two
        window.checkWorkOrderPicture(two)
        compare(page.showImg1, two)
        waitForRendering(page)
        harness.screenshot(window, "ticket-form-pictures")

        findChild(page, "ticketTitle").text = "截图"
        findChild(page, "ticketDescription").text = "见图"
        findChild(page, "ticketContact").text = "tg:@demo"
        var created = requests("/api/ticket/create").length
        submitForm(page)
        var sent = requests("/api/ticket/create")
        compare(sent.length, created + 1)
        var body = sent[created].body
        compare(body.title, "截图")
        compare(body.contact, "tg:@demo")
        var content = JSON.parse(body.content)
        compare(content.datacontent, "见图")
        compare(content.dataimg, harness.fileBase64(one))
        compare(content.dataimg2, harness.fileBase64(two))
        verify(content.dataimg !== content.dataimg2)
        compare(content.imageType, "png")
        compare(content.imageType1, "png")
        tryCompare(page, "view", "list", patience)
        back(page)
    }

    function test_08_ticketNonPictureRefused() {
        var fake = harness.makeFile("d/photo.jpg", "#!/bin/sh\necho hi\n")
        var created = requests("/api/ticket/create").length
        outcomes.clear()
        window.commitWorkOrderWithPictures("t", "d", [fake], "")
        compare(outcomes.count, 1)
        compare(outcomes.signalArguments[0][0], false)
        compare(outcomes.signalArguments[0][1], "只能上传PNG、JPEG、GIF或BMP格式的图片")
        compare(requests("/api/ticket/create").length, created)

        // a refused ticket keeps what the user wrote
        harness.setRoute("POST /api/ticket/create", { json: { errorCode: 3, msg: "标题太长", data: {} } })
        var page = openForm()
        findChild(page, "ticketTitle").text = "很长的标题"
        findChild(page, "ticketDescription").text = "描述"
        submitForm(page)
        compare(page.view, "form")
        compare(findChild(page, "ticketFormError").text, "标题太长")
        compare(findChild(page, "ticketTitle").text, "很长的标题")
        compare(toastText(), "标题太长")
        compare(window.isClicked, false)
        back(page)
        back(page)
    }

    // --- the user page ---

    function test_09_userPage() {
        showTab(2)
        compare(find("userAccount").value, "demo")
        compare(find("userEmailRow").value, "demo@vexalo.test")
        compare(find("userMembership").value, "VIP")
        verify(find("userExpiry").value !== "")
        compare(find("inviteCode").value, "INV-2024")
        compare(find("inviteLink").value, "http://vexalo.test/i/INV-2024")
        compare(find("cardSummary").value, "共2张，累计3个月")
        verify(find("inviteCode").visible)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "user")
        var flick = find("userFlick")
        reveal(flick, find("cardMoney"))
        harness.screenshot(window, "user-invitations")
        flick.contentY = 0

        // no grade: a member whose membership ran out, or none ever
        var grades = [["0", "1600000000", "2020-09-13 12:26:40", "过期会员", "2020-09-13 12:26:40"],
                      ["0", "0", "expired", "非会员", ""],
                      ["3", "1893456000", "2030-01-01 08:00:00", "SSVIP", "2030-01-01 08:00:00"]]
        var saved = [window.userGrade, window.userGradeExpire, window.userExpire]
        for (var i = 0; i < grades.length; ++i) {
            window.userGrade = grades[i][0]
            window.userGradeExpire = grades[i][1]
            window.userExpire = grades[i][2]
            compare(find("userMembership").value, grades[i][3], grades[i].join(" "))
            compare(find("userExpiry").value, grades[i][4], grades[i].join(" "))
        }
        window.userGrade = saved[0]
        window.userGradeExpire = saved[1]
        window.userExpire = saved[2]

        // customer service: the address of the base configuration, in the
        // browser
        var browsed = harness.browsed().length
        click(find("userService"))
        compare(harness.browsed().slice(browsed), ["http://127.0.0.1/service"])

        // the tickets: asked for only when the list is empty
        var asked = requests("/api/ticket").length
        click(find("userTickets"))
        var page = pageWith("ticketList")
        verify(harness.settle())
        compare(requests("/api/ticket").length, asked)
        back(page)
        model("orderModel").clear()
        click(find("userTickets"))
        page = pageWith("ticketList")
        tryVerify(function() { return requests("/api/ticket").length === asked + 1 }, patience)
        back(page)
        leaveTab("userAccount")
    }

    // --- announcements ---

    function test_10_announcements() {
        showTab(0)
        window.hasNewAnnouce = true
        showTab(2)
        // opening the tab takes the mark away
        compare(window.hasNewAnnouce, false)
        seenStamps.clear()
        click(find("userAnnouncements"))
        // their time stamp is kept as seen
        compare(seenStamps.count, 1)
        var page = pageWith("announcementList")
        compare(model("annouceModel").count, 2)
        var first = findChild(page, "announcement0")
        var last = findChild(page, "announcement1")
        // before any click the last one is open
        compare(first.open, false)
        compare(last.open, true)
        var body = findChild(last, "announcementBody")
        compare(body.text, "东京节点已上线")
        waitForRendering(page)
        harness.screenshot(window, "announcements")
        // the first click closes the last one that was open from the start
        click(findChild(first, "announcementRow"))
        compare(first.open, true)
        compare(last.open, false)
        compare(findChild(first, "announcementBody").text, "今晚<b>维护</b>")
        click(findChild(first, "announcementRow"))
        compare(first.open, false)
        back(page)
        verify(!stack.visible)
    }

    // --- discount code ---

    function test_11_couponCode() {
        window.getCouponCode()
        var page = pageWith("couponField")
        compare(window.ownCouponCode, "MY-CODE")
        compare(findChild(page, "couponDesc").text, "输入好友的口令可获得折扣")
        waitForRendering(page)
        harness.screenshot(window, "coupon-code")
        var used = requests("/api/discount/useCode").length
        // even an empty field is sent
        click(findChild(page, "couponButton"))
        findChild(page, "couponField").text = "FRIEND-1"
        click(findChild(page, "couponButton"))
        var sent = requests("/api/discount/useCode")
        compare(sent.length, used + 2)
        compare(sent[used].body, { discountCode: "" })
        compare(sent[used + 1].body, { discountCode: "FRIEND-1" })
        tryCompare(window, "isTipsShow", true, patience)
        compare(toastText(), "口令使用成功")
        back(page)
        verify(!stack.visible)
    }

    // --- help centre ---

    function test_12_help() {
        showTab(5)
        var tabs = find("faqTabs")
        // the category without questions has no tab
        compare(tabs.count, 2)
        var questions = find("faqQuestions")
        compare(questions.count, 2)
        var entry = findChild(questions, "faqQuestion0")
        click(entry.children[0])
        verify(entry.open)
        var block = findChild(entry, "faqAnswerBlock")
        var answer = model("faqModel").get(0).model.get(0).answer
        compare(block.height, Math.floor(answer.length / 28) * 20 + 40)
        verify(block.height >= findChild(entry, "faqAnswer").implicitHeight)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "help")
        click(findChild(tabs, "faqTab1"))
        tryCompare(questions, "count", 1, patience)
        compare(findChild(questions, "faqQuestion0").children[0].children[0].text, "忘记密码?")
        // still a question: a ticket
        click(find("faqAskButton"))
        var page = pageWith("ticketList")
        compare(window.isFaqClicked, true)
        back(page)
        verify(!stack.visible)
        leaveTab("faqQuestions")
    }

    // --- agreement ---

    function test_13_agreement() {
        showTab(3)
        var asked = requests("/api/tos").length
        click(find("settingAgreement"))
        var page = pageWith("agreementText")
        compare(requests("/api/tos").length, asked + 1)
        var text = findChild(page, "agreementText").text
        verify(text.indexOf("<b>用户协议</b>") === 0, text)
        verify(text.indexOf("<img") < 0, "pictures reach the window: " + text)
        waitForRendering(page)
        harness.screenshot(window, "agreement")
        back(page)
        verify(!stack.visible)
    }

    // --- download ---

    function test_14_download() {
        showTab(4)
        var code = find("downloadQr")
        compare(code.value, "http://vexalo.test/app")
        tryCompare(findChild(code, "qrSymbol"), "status", Image.Ready, patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "download")
        compare(harness.decodeQr(code), "http://vexalo.test/app")
        verify(find("downloadHint").text.indexOf("vexalo.test/app") > 0)

        // an address that names its scheme is encoded as it is
        window.short_url = "https://vexalo.test/get?a=1&b=2"
        compare(code.value, "https://vexalo.test/get?a=1&b=2")
        tryCompare(findChild(code, "qrSymbol"), "status", Image.Ready, patience)
        waitForRendering(window.contentItem)
        compare(harness.decodeQr(code), "https://vexalo.test/get?a=1&b=2")
        verify(find("downloadHint").text.indexOf("a=1&amp;b=2") > 0)
        window.short_url = "vexalo.test/app"
        leaveTab("downloadQr")
    }

    // --- settings ---

    function hostsPath(name) {
        return harness.folder() + "/etc/" + name
    }

    function test_15_settings() {
        showTab(3)
        compare(find("settingEmail").value, "demo@vexalo.test")
        compare(find("settingVersion").value, "V 1.0.7")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "settings")

        click(find("settingPassword"))
        var page = pageWith("changeButton")
        back(page)
        verify(!stack.visible)
    }

    function test_16_hostsSwitch() {
        var own = "127.0.0.1 localhost\n192.0.2.7 printer.lan\n"
        verify(harness.writeText(hostsPath("hosts"), own, 416)) // 0640
        showTab(3)
        var hostsSwitch = find("hostsSwitch")
        compare(hostsSwitch.checked, false)
        click(hostsSwitch)
        tryCompare(window, "isSetHosts", true, patience)
        compare(hostsSwitch.checked, true)
        compare(harness.readText(hostsPath("hosts")), "127.0.0.1 localhost\n")
        compare(harness.readText(hostsPath("oHost")), own)
        compare(harness.fileMode(hostsPath("hosts")), 416)
        compare(toastText(), "设置hosts文件成功,再次点击可恢复默认hosts")
        compare(window.isClicked, false)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "settings-hosts")
    }

    function test_17_signOut() {
        showTab(3)
        window.isLinking = true
        window.currentNodeId = 5
        window.mode = 1
        stops.clear()
        click(find("logoutButton"))
        // the connection stops in its mode before the login page shows
        compare(stops.count, 1)
        compare(stops.signalArguments[0][0], 1)
        var page = pageWith("loginButton")
        compare(stack.width, 600)
        compare(stack.x, 0)
        compare(window.dbUserEmail, "")
        compare(model("orderModel").count, 0)
        compare(window.isLogout, true)
        // a forced logout now is not shown
        window.forceLogout("账号已在别处登录")
        compare(findChild(window, "logoutDia").opened, false)
    }

    function test_18_restartKeepsHosts() {
        // the window and its bridge object anew: the switch shows the file
        harness.watch(window)
        window.destroy()
        tryVerify(function() { return harness.watchedGone() }, patience)
        var component = Qt.createComponent("qrc:/qml/main.qml")
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        outcomes.target = window
        stops.target = window
        seenStamps.target = window
        compare(harness.rewire(window), [])
        compare(window.isSetHosts, true)
        stack.visible = false
        showTab(3)
        var hostsSwitch = find("hostsSwitch")
        compare(hostsSwitch.checked, true)

        // back: the user's own file, in its mode, and no backup left
        click(hostsSwitch)
        tryCompare(window, "isSetHosts", false, patience)
        compare(harness.readText(hostsPath("hosts")), "127.0.0.1 localhost\n192.0.2.7 printer.lan\n")
        compare(harness.fileMode(hostsPath("hosts")), 416)
        compare(harness.exists(hostsPath("oHost")), false)
        compare(toastText(), "恢复hosts文件成功")

        // a folder without a hosts file: said so, nothing switched
        verify(harness.removeFile(hostsPath("hosts")))
        click(hostsSwitch)
        tryCompare(window, "isClicked", false, patience)
        compare(window.isSetHosts, false)
        compare(hostsSwitch.checked, false)
        compare(toastText(), "设置hosts文件失败：没有找到hosts文件")
        compare(harness.exists(hostsPath("oHost")), false)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "settings-hosts-failed")
    }
}
