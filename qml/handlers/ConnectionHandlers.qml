import QtQuick 2.15
import "../js/nodes.js" as Nodes

// Nodes and connection: the node list and its models, a node's address,
// connecting and its outcome, the remaining time of free and limited
// nodes, ending a connection, the local port, the hosts file and clearing
// the node database.
//
// The handlers sit in a Connections of their own, not at the root: the
// handlers of a root Connections run in the context of the file that
// creates it, where this file's imports are unknown.
QtObject {
    property Connections connections: Connections {
        target: window

        function onReceived(ret, cdata, stoptime, isLimithour) {
            if (ret !== undefined && ret !== null && ret !== "") {
                nodeObject = JSON.parse(ret)
                nodeParentObj = cdata
                onLoadNode()
                islimitHourNum = isLimithour
                stopTime = stoptime
                if (stopTime !== "0") {
                    if (isLimithour === "1") {
                        islimitHour = true
                        getHourMinutes()
                    } else if (isLimithour !== "2" && !counterDownTimer.running) {
                        getTimestampCounter()
                    }
                }
            }
            freelimitcounterDownTimer.start()
        }

        function onReNodeHash(nodeip, nodeport) {
            if (nodeip !== undefined && nodeip !== null && String(nodeip) !== "" && Number(nodeport) > 0) {
                currentNodeIp = nodeip
                currentNodePort = nodeport
                changeNode(currentNodeParentid, currentNodeId, currentNodeIp, currentNodePort, mode, isMainPage, true,
                           currentNodeGrade)
            } else {
                // the attempt has ended: the next click connects again
                isClicked = false
                hideConnecting()
                linkstate = 0
                if (isLinking) {
                    isLinking = false
                    stopConnection()
                }
                toast(qsTr("该节点暂不可用,请切换其他节点"))
            }
        }

        function onConnectFailed(reason) {
            connectErrorText = reason
        }

        // What became of the network after the global mode went: the
        // connection is gone either way, the user must hear of the network.
        // The undo notice is told whatever text the tear-down carries.
        function onNetworkNotRestored(reason) {
            undoNotice.tell(reason)
        }

        function onNetworkRestoring(reason) {
            undoNotice.tell(reason)
        }

        function onNetworkRestored(reason) {
            undoNotice.tell(reason)
        }

        function onNetworkRestoringChanged(underWay) {
            restoringNetwork = underWay === true
            accountHandlers.quitWhenSettled()
        }

        function onUseNodeFinished(ismain, islinking, isSucceed) {
            isShowNodeRect = false
            hideConnecting()
            isClicked = false
            if (isSucceed === true) {
                if (islinking === true) {
                    currentNode = currentNodes
                    isLinking = true
                    linkstate = 1
                    connectReported = true
                    if (ismain === false) {
                        // the home page, with the connection, in front
                        if (stackView.visible) {
                            stackView.pop(null)
                            stackView.visible = false
                        }
                        showTab(0)
                    }
                    linkToast.text = mode === 2 ? qsTr("正在连接节点,请稍候...") : qsTr("节点连接成功!")
                    linkToast.visible = true
                    countDown.stop()
                    countDown.counter = mode === 2 ? 6 : 2
                    countDown.start()
                }
                if (Number(currentNodeGrade) === 0 && String(currentNodelimit) !== "0" && Number(userGrade) === 0
                        && islimitHourNum !== "2")
                    startNodeLimitTimer.start()
            } else {
                isLinking = false
                linkstate = 0
                toast(connectErrorText !== "" ? connectErrorText : qsTr("未找到TAP-Windows,全局模式启动失败,请联系客服"))
                connectErrorText = ""
            }
        }

        function onErrorMsgTip(msg) {
            isClicked = false
            hideConnecting()
            var text = msg === 1 ? qsTr("本线路当前网络拥堵，请切换其它线路连接.")
                     : msg === 3 ? qsTr("节点有误，请刷新界面或切换节点重试")
                     : msg === 4 && connectErrorText !== "" ? connectErrorText
                     : qsTr("此节点用户无权使用，升级会员")
            connectErrorText = ""
            linkstate = 0
            if (isLinking) {
                isLinking = false
                stopConnection()
            }
            nodeErrorText = text
            showNodeErrorDia.open()
        }

        function onGetNodeLimitResult(stop_time) {
            stopTime = stop_time
            getTimestampCounter()
        }

        function onListenPort(port) {
            listenport = port
        }

        // 1: the node database was removed, 0: it could not be
        function onDellocalFinished(msg) {
            if (msg === 1) {
                nodeErrorText = qsTr("清除成功，请重启vexalo保证正常使用")
                showNodeErrorDia.open()
            } else {
                toast(qsTr("清除失败，请稍后重试"))
            }
        }

        function onSetHostsFinished(isSure) {
            if (isSure === true) {
                toast(qsTr("设置hosts文件成功,再次点击可恢复默认hosts"))
                isSetHosts = true
            } else {
                toast(qsTr("恢复hosts文件成功"))
                isSetHosts = false
            }
            isClicked = false
        }

        function onSetHostsFailed(isSure, msg) {
            toast(msg)
            isClicked = false
        }

        function onHostsState(switched) {
            isSetHosts = switched === true
        }
    }

    // Ends the connection in its mode (the global mode included).
    function stopConnection() {
        if (isGlobal)
            stopProxy(mode)
        else
            stopPacProxy()
    }

    // The three models from the node list: the nodes offered first, the
    // groups in display order, the favourites.
    function loadNode() {
        initModel.clear()
        cnModel.clear()
        collModel.clear()
        var groups = nodeParentObj || []
        var nodes = nodeObject || {}
        var hasRecommended = false
        for (var g = 0; g < groups.length; ++g) {
            if (groups[g] === "recommendedNodes")
                hasRecommended = true
            if (Nodes.isFreeGroup(groups[g]))
                hasFreeNode = true
        }
        var first = Number(userGrade) > 0 ? (hasRecommended ? "recommendedNodes" : hasFreeNode ? "美国" : "")
                                          : (hasFreeNode ? "free" : hasRecommended ? "recommendedNodes" : "")
        var order = []
        for (g = 0; g < groups.length; ++g) {
            var name = groups[g]
            var list = nodes[name] || []
            for (var i = 0; i < list.length; ++i) {
                var node = list[i]
                if (name === first)
                    initModel.append(Nodes.nodeRow(node, name))
                if (Nodes.isFreeGroup(name) && Nodes.sameNode(node.id, currentNodeId) && node.isEffected && isLinking
                        && String(node.freenodelimit) !== "0" && Nodes.getCurrentSecconds(node.freenodelimit) < 1) {
                    currentNodeLimit = Nodes.getCurrentCounter(node.freenodelimit)
                    if (currentNodeLimit === -1) {
                        stopConnection()
                        isLinking = false
                        linkstate = 0
                        getfreenodeDownTimer.counter = 10
                        getfreenodeDownTimer.start()
                        currentNode = qsTr("无")
                        currentNodes = ""
                    }
                }
                if (node.iscollected && node.isEffected) {
                    var known = false
                    for (var c = 0; c < collModel.count; ++c)
                        known = known || Nodes.sameNode(collModel.get(c).nodeid, node.id)
                    if (!known) {
                        var row = Nodes.nodeRow(node, name)
                        row.parentName = row.modelParentName
                        delete row.modelParentName
                        delete row.stop_ts
                        collModel.append(row)
                    }
                }
            }
            var firstFree = order.length > 0 && (order[0] === "free" || order[0] === "免费专区")
            if (name === "free" || name === "免费专区") {
                order.unshift(name)
            } else if (name === "recommendedNodes") {
                if (order.length === 0)
                    order.push(name)
                else
                    order.splice(firstFree ? 1 : 0, 0, name)
            } else if (name === "美国") {
                if (order.length === 0)
                    order.push(name)
                else if (firstFree)
                    order.splice(order.length > 1 && order[1] === "recommendedNodes" ? 2 : 1, 0, name)
                else if (order[0] === "recommendedNodes")
                    order.splice(1, 0, name)
                else
                    order.unshift(name)
            } else {
                order.push(name)
            }
        }
        for (var k = 0; k < order.length; ++k)
            cnModel.append({ cName: order[k] })
    }

    // The remaining time of the limited node: a number of hours, or the
    // time until the stop time (whole days count as hours).
    function getHourMinutes() {
        if (islimitHour) {
            hours = Number(stopTime) || 0
            minutes = 0
            seconds = 0
            return
        }
        var left = Nodes.timeParts(Nodes.getCurrentSecconds(stopTime))
        hours = left.hours
        minutes = left.minutes
        seconds = left.seconds
    }

    function limitedNodeInUse() {
        return Number(currentNodeGrade) === 0 && Number(currentNodelimit) > 0 && isLinking
    }

    // The limited node's time is up: the connection ends and the membership
    // is offered.
    function endLimitedConnection() {
        if (!limitedNodeInUse())
            return
        stopConnection()
        isLinking = false
        linkstate = 0
        stopTime = "0"
        nodeUpgradeImg = "qrc:/qml/image/upgrade/upgradeVip.png"
        dialogue.open()
    }

    function getTimestampCounter() {
        islimitHour = false
        getHourMinutes()
        if (hours === 0 && minutes === 0 && seconds === 0) {
            endLimitedConnection()
        } else {
            counterDownTimer.counter = seconds
            counterDownTimer.start()
        }
    }

    function showConnecting(text) {
        connectNodeRect.text = text
        connectNodeRect.visible = true
    }

    function hideConnecting() {
        connectNodeRect.visible = false
    }

    // Connects the current node (after the global-mode notice, the node
    // address or the node list click).
    function connectCurrentNode() {
        if (!Nodes.hasAddress(currentNodeIp, currentNodePort))
            getNodeHash(currentNodeId, currentNodeParentid, currentNodeGrade)
        else
            changeNode(currentNodeParentid, currentNodeId, currentNodeIp, currentNodePort, mode, isMainPage, true,
                       currentNodeGrade)
    }

    // --- the connection's one-second tickers; each counts its own counter down ---
    property Timer countDown: Timer {
        property int counter: 4
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            stop()
            counter = 4
            isTipsShow = false
            linkToast.visible = false
            // "connected" only once the connection was reported
            if (linkstate === 1 && connectReported)
                linkstate = 2
        }
    }

    // every 60 s: the node list again (a free node's time may have run out)
    property Timer freelimitcounterDownTimer: Timer {
        objectName: "freelimitcounterDownTimer"
        property int counter: 60
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            counter = 59
            onLoadNode()
        }
    }

    // 10 s after a free node's time ran out: the free nodes again
    property Timer getfreenodeDownTimer: Timer {
        objectName: "getfreenodeDownTimer"
        property int counter: 10
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            counter = 10
            getFreeNode()
            stop()
        }
    }

    // a second after connecting to a limited node: its stop time
    property Timer startNodeLimitTimer: Timer {
        objectName: "startNodeLimitTimer"
        property int counter: 1
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            sendNodelimit(currentNodeId)
            counter = 1
            stop()
        }
    }

    // the remaining time of a limited node, second by second
    property Timer counterDownTimer: Timer {
        objectName: "counterDownTimer"
        property int counter: 60
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            counter -= 1
            seconds = Math.max(counter, 0)
            if (counter >= 0)
                return
            if (minutes > 0) {
                minutes -= 1
                seconds = 59
                counter = 59
            } else if (hours > 0) {
                hours -= 1
                minutes = 59
                seconds = 59
                counter = 59
            } else {
                stop()
                endLimitedConnection()
            }
        }
    }
}
