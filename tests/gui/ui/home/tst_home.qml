import QtQuick 2.15
import QtTest 1.15

// The home page of the client's window (qrc:/qml/main.qml) with the real
// bridge object and service core against the fake backend: the node list it
// is given, the remaining time, picking a node, the connect button and the
// mode switch. The functions run in name order: each starts where the one
// before left the window.
TestCase {
    id: testCase
    name: "Home"
    // The longest any condition is waited for: a busy machine under the
    // sanitizers is many times slower than an idle one.
    readonly property int patience: 60000

    property var window
    property var stack

    SignalSpy { id: changeNodeSpy; signalName: "changeNode" }
    SignalSpy { id: stopProxySpy; signalName: "stopProxy" }
    SignalSpy { id: getNodeHashSpy; signalName: "getNodeHash" }

    function find(name) {
        var found = findChild(window.contentItem, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    function model(name) {
        var found = findChild(window, name)
        verify(found, "no model " + name)
        return found
    }

    function click(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }

    function pad(n) {
        return (n < 10 ? "0" : "") + n
    }

    // A local time "yyyy-MM-dd hh:mm:ss", ms from now.
    function timeFromNow(ms) {
        var t = new Date(Date.now() + ms)
        return t.getFullYear() + "-" + pad(t.getMonth() + 1) + "-" + pad(t.getDate()) + " " + pad(t.getHours())
            + ":" + pad(t.getMinutes()) + ":" + pad(t.getSeconds())
    }

    function nodeOf(id, group, fields) {
        var n = { id: id, c_id: group, name: "节点" + id, desc: "说明" + id, ip: "", port: 0, ping: 3, grade: 0,
                  iscollected: false, isEffected: true, nodelimit: 0, stop_ts: 0, freenodelimit: 0 }
        for (var k in fields)
            n[k] = fields[k]
        return n
    }

    // The groups as the node list sends them: the fixed ones out of their
    // display order, a favourite in two groups, one that is not in effect.
    function sendNodeList() {
        var nodes = {
            "日本": [nodeOf(4, 3)],
            "美国": [nodeOf(1, 1, { ip: "127.0.0.1", port: 9, iscollected: true }),
                     nodeOf(2, 1, { grade: 2, iscollected: true, isEffected: false })],
            "recommendedNodes": [nodeOf(1, 1, { ip: "127.0.0.1", port: 9, iscollected: true }),
                                 nodeOf(3, 1, { ping: 1 })],
            "free": [nodeOf(70, 1001, { freenodelimit: timeFromNow(2 * 86400000 + 1800000) })]
        }
        window.received(JSON.stringify(nodes), ["日本", "美国", "recommendedNodes", "free"], "0", "2")
    }

    function initTestCase() {
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        verify(stack)
        compare(harness.wire(window), [])
        changeNodeSpy.target = window
        stopProxySpy.target = window
        getNodeHashSpy.target = window
        tryVerify(function() { return harness.bootFinished }, patience)
        tryVerify(function() { return stack.visible && findChild(stack.currentItem, "loginButton") !== null }, patience)
        var page = stack.currentItem
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        tryVerify(function() { return !stack.visible && window.userEmail !== "" }, patience)
        verify(harness.settle())
        findChild(window, "freelimitcounterDownTimer").stop()
    }

    function cleanupTestCase() {
        window.isShowNodeRect = false
        if (!window.isLogout) {
            window.logoutClicked = true
            window.logoutConfig()
        }
        verify(harness.settle())
    }

    function init() {
        changeNodeSpy.clear()
        stopProxySpy.clear()
        getNodeHashSpy.clear()
    }

    function test_01_nodeList_data() {
        return [
            { tag: "free user", grade: "0", first: [70] },
            { tag: "member", grade: "1", first: [1, 3] },
        ]
    }

    function test_01_nodeList(data) {
        window.userGrade = data.grade
        sendNodeList()
        var groups = []
        for (var i = 0; i < model("cnModel").count; ++i)
            groups.push(model("cnModel").get(i).cName)
        compare(groups, ["free", "recommendedNodes", "美国", "日本"])
        var first = []
        for (i = 0; i < model("initModel").count; ++i)
            first.push(model("initModel").get(i).nodeid)
        compare(first, data.first)
        // the favourites in effect, each once
        compare(model("collModel").count, 1)
        compare(model("collModel").get(0).nodeid, 1)
        compare(model("collModel").get(0).parentName, "美国")
        compare(window.hasFreeNode, true)
    }

    // Whole days of a remaining time count as hours.
    function test_02_remainingTimeKeepsDays() {
        var free = window.getCurrentCounter(timeFromNow(2 * 86400000 + 3 * 3600000 + 1800000))
        verify(/^51小时:(29|30)分钟$/.test(free), free)
        compare(window.getCurrentCounter(timeFromNow(-60000)), -1)

        window.islimitHourNum = "0"
        window.stopTime = timeFromNow(86400000 + 2 * 3600000 + 10 * 60000 + 30000)
        window.getTimestampCounter()
        findChild(window, "counterDownTimer").stop()
        compare(window.hours, 26)
        verify(window.minutes === 10 || window.minutes === 9, window.minutes)
        // a limited node of a free user shows it
        var page = find("homePage")
        var text = page.describe(0, 1, "0", "说明")
        verify(/^剩余时间: 26小时(9|10)分钟$/.test(text), text)
        window.islimitHourNum = "2"
        window.stopTime = "0"
    }

    function test_03_connectWithoutNodeOpensThePanel() {
        window.userGrade = "0"
        sendNodeList()
        click(find("modeButton0"))
        compare(window.mode, 0)
        compare(window.isGlobal, false)
        verify(Number(window.currentNodeId) === 0)
        compare(find("currentNodeText").text, "选择线路")
        harness.screenshot(window, "home-idle")
        click(find("connectButton"))
        compare(window.isShowNodeRect, true)
        verify(find("nodePanel").visible)
        compare(changeNodeSpy.count, 0)
        // the free user's free group starts expanded, with its time left
        waitForRendering(window.contentItem)
        var desc = find("nodeDesc_70")
        verify(/^限时可用\(48小时:(29|30)分钟\)$/.test(desc.text), desc.text)
        harness.screenshot(window, "home-node-panel")
    }

    // A node picked in the panel becomes the current node and is connected
    // in the mode chosen; nothing answers at its address here, so the
    // window shows the node as unavailable.
    function test_04_pickNode() {
        click(find("groupHeader_美国"))
        var row = find("nodeRow_1")
        tryVerify(function() { return row.visible && row.height > 0 }, patience)
        click(row)
        compare(changeNodeSpy.count, 1)
        compare(changeNodeSpy.signalArguments[0][0], 1)
        compare(changeNodeSpy.signalArguments[0][1], 1)
        compare(changeNodeSpy.signalArguments[0][2], "127.0.0.1")
        compare(changeNodeSpy.signalArguments[0][3], 9)
        compare(changeNodeSpy.signalArguments[0][4], 0)
        compare(changeNodeSpy.signalArguments[0][5], false)
        compare(changeNodeSpy.signalArguments[0][6], true)
        compare(window.currentNode, "节点1")
        compare(window.currentNodeId, 1)
        var dialog = findChild(window, "showNodeErrorDia")
        tryCompare(dialog, "visible", true, patience)
        compare(window.nodeErrorText, "本线路当前网络拥堵，请切换其它线路连接.")
        compare(window.linkstate, 0)
        compare(window.isClicked, false)
        dialog.close()
        tryCompare(dialog, "visible", false, patience)
        // a node without an address asks for it first
        verify(window.isShowNodeRect)
        click(find("groupHeader_recommendedNodes"))
        row = find("nodeRow_3")
        tryVerify(function() { return row.visible && row.height > 0 }, patience)
        click(row)
        compare(getNodeHashSpy.count, 1)
        compare(getNodeHashSpy.signalArguments[0][0], 3)
        compare(changeNodeSpy.count, 1)
        // the fake backend has no address for it: the node is unavailable
        verify(harness.settle())
        tryCompare(window, "linkstate", 0, patience)
        compare(changeNodeSpy.count, 1)
        window.hideConnecting()
        window.isClicked = false
        window.isShowNodeRect = false
        compare(find("currentNodeText").text, "节点3")
    }

    function test_05_connectButton() {
        window.currentNodeId = 1
        window.currentNode = "节点1"
        window.currentNodeIp = "127.0.0.1"
        window.currentNodePort = 9
        // as the connection slots report a connection in the smart mode
        window.isLinking = true
        window.linkstate = 1
        window.useNodeFinished(true, true, true)
        compare(find("connectLabel").text, "连接中...")
        tryCompare(window, "linkstate", 2, patience)
        compare(find("connectLabel").text, "已连接")
        waitForRendering(window.contentItem)
        harness.screenshot(window, "home-connected")
        click(find("connectButton"))
        compare(stopProxySpy.count, 1)
        compare(stopProxySpy.signalArguments[0][0], 0)
        compare(window.linkstate, 0)
        compare(window.isLinking, false)
        compare(find("connectLabel").text, "点击连接")
    }

    function test_06_modeSwitch() {
        window.isLinking = true
        window.linkstate = 2
        click(find("modeButton2"))
        // the smart-mode connection ends; the global mode waits for a click
        compare(stopProxySpy.count, 1)
        compare(stopProxySpy.signalArguments[0][0], 0)
        compare(window.mode, 2)
        compare(window.isGlobal, true)
        compare(window.isLinking, false)
        compare(window.linkstate, 0)
        compare(changeNodeSpy.count, 0)
        // the global mode's notice first; cancelled, nothing connects
        window.setGlobalTips = false
        click(find("connectButton"))
        var notice = findChild(window, "showNetDia")
        tryCompare(notice, "visible", true, patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "home-global-notice")
        notice.close()
        tryCompare(notice, "visible", false, patience)
        compare(changeNodeSpy.count, 0)
        click(find("modeButton1"))
        compare(window.mode, 1)
        compare(window.isGlobal, false)
        compare(stopProxySpy.count, 1)
    }
}
