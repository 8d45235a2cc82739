import QtQuick 2.15
import QtQuick.Controls 2.15

// The payment methods of the order just made; the last row cancels.
Dialog {
    id: payDial
    objectName: "payDial"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 300
    padding: 12
    topPadding: 0
    font.family: fontConfig
    font.bold: true
    background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: grayColor }
    header: Item {
        implicitHeight: 44
        Label {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("选择支付方式")
            font.pixelSize: 15
        }
    }
    contentItem: ListView {
        // from the rows, not from contentHeight: an empty view makes no
        // rows to measure
        implicitHeight: Math.min(count * 44, 280)
        clip: true
        spacing: 4
        model: payModel
        delegate: ItemDelegate {
            id: method
            objectName: "payMethod" + index
            readonly property bool cancels: pt === "10"
            width: ListView.view.width
            height: 40
            background: Rectangle {
                radius: 6
                color: method.cancels ? (method.down ? grayColor1 : grayColor)
                                      : (method.down ? "#FFF4CC" : "#FAFAFA")
            }
            contentItem: Item {
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.horizontalCenter: method.cancels ? parent.horizontalCenter : undefined
                    x: method.cancels ? 0 : 4
                    spacing: 10
                    Repeater {
                        model: iconModel
                        Image {
                            objectName: "payIcon"
                            width: 24
                            height: 24
                            anchors.verticalCenter: parent.verticalCenter
                            source: url
                            fillMode: Image.PreserveAspectFit
                        }
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: str
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: method.cancels ? "#666666" : fontColor
                    }
                }
            }
            onClicked: {
                payDial.close()
                if (pt === "10")
                    return
                if (isDirectPayMoney) {
                    isDirectPayMoney = false
                    topay("money" + currentMoney + "pt" + pt)
                } else {
                    topay("buyid" + payOrderId + "pt" + pt)
                }
            }
        }
    }
}
