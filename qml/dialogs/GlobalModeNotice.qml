import QtQuick 2.15
import QtQuick.Controls 2.15

// The notice before the global mode changes the network.
Dialog {
    id: showNetDia
    objectName: "showNetDia"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 360
    padding: 16
    topPadding: 4
    font.family: fontConfig
    font.bold: true
    background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: grayColor }
    header: Item {
        implicitHeight: 40
        Label {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("温馨提示:")
            font.pixelSize: 15
        }
    }
    contentItem: Row {
        spacing: 12
        Label {
            width: 360 - 32 - 64 - 12
            wrapMode: Text.Wrap
            text: qsTr("全局模式启动将会重新设置网络,若出现右侧如图网络状态属于正常情况,网络将在连接至节点后(或断开节点)恢复正常状态")
            font.pixelSize: 13
            font.bold: false
            color: "#333333"
        }
        Image {
            width: 64
            height: 64
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/qml/image/unNet.png"
            fillMode: Image.PreserveAspectFit
        }
    }
    footer: DialogButtons {
        DialogButton {
            objectName: "netDiaCancel"
            text: qsTr("取消")
            accent: false
            onClicked: {
                hideConnecting()
                showNetDia.close()
                isChooseNode = false
                linkstate = isLinking ? 2 : 0
            }
        }
        DialogButton {
            objectName: "netDiaConfirm"
            text: qsTr("确认")
            onClicked: {
                showNetDia.close()
                isCollentedImg = currentNodeCollected ? "qrc:/qml/image/node/choice.png"
                                                      : "qrc:/qml/image/page/unchecked.png"
                // the connection before was not in the global mode
                if (isLinking)
                    stopProxy(0)
                isGlobal = true
                mode = 2
                isLinking = true
                setGlobalTips = true
                connectCurrentNode()
            }
        }
    }
}
