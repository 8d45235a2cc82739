import QtQuick 2.15
import QtQuick.Controls 2.15
import "controls"

// The discount-code page: somebody's code is entered and used here; below,
// how discount codes work, as the backend describes it.
Page {
    id: couponPage
    background: Rectangle { color: "#F6F6F6" }

    // A code is on its way: the window keeps taking clicks while the
    // answer is awaited, and one code is sent once.
    property bool sending: false

    function useCode() {
        if (sending)
            return
        sending = true
        useCouponCode(codeField.text)
        sending = false
    }

    header: TitleBar {
        title: qsTr("优惠口令")
        onBack: {
            stackView.pop()
            if (stackView.width !== windowW)
                stackView.visible = false
        }
    }

    component Block: Rectangle {
        property alias title: blockTitle.text
        default property alias content: blockBody.data
        width: couponPage.width - 40
        x: 20
        height: blockTitle.height + blockBody.childrenRect.height + 30
        radius: 8
        color: "#FFFFFF"
        Text {
            id: blockTitle
            x: 16
            y: 12
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 14
            color: fontColor
        }
        Item {
            id: blockBody
            x: 16
            y: blockTitle.y + blockTitle.height + 10
            width: parent.width - 32
        }
    }

    Column {
        y: 16
        width: parent.width
        spacing: 14

        Block {
            title: qsTr("领取优惠")
            Row {
                spacing: 10
                AccountField {
                    id: codeField
                    objectName: "couponField"
                    width: couponPage.width - 40 - 32 - 100
                    placeholderText: qsTr("请输入口令内容")
                    onAccepted: couponPage.useCode()
                }
                AccentButton {
                    objectName: "couponButton"
                    width: 90
                    text: qsTr("确 定")
                    enabled: !couponPage.sending
                    onClicked: couponPage.useCode()
                }
            }
        }

        Block {
            title: qsTr("使用说明")
            Text {
                objectName: "couponDesc"
                width: couponPage.width - 40 - 32
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: couponDesc
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 13
                lineHeight: 1.3
                color: "#555555"
            }
        }
    }
}
