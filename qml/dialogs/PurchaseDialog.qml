import QtQuick 2.15
import QtQuick.Controls 2.15

// Confirms the package being bought: the balance switch, the coupon and the
// price with it.
Dialog {
    id: buyDialog
    objectName: "buyDialog"
    modal: true
    closePolicy: Popup.NoAutoClose
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 320
    padding: 18
    font.family: fontConfig
    background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: grayColor }

    contentItem: Column {
        spacing: 14
        Text {
            objectName: "buyDialogText"
            width: parent.width
            text: qsTr("确认购买") + currentPur + qsTr("套餐吗?")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: fontColor
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 15
        }
        Item {
            visible: userMoney > 0
            width: parent.width
            height: visible ? 32 : 0
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("是否使用余额") + "  (￥" + userMoney + ")"
                textFormat: Text.PlainText
                color: "#333333"
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 13
            }
            Switch {
                id: balanceSwitch
                objectName: "useBalanceSwitch"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                checked: isUseMoney === "1"
                onToggled: isUseMoney = checked ? "1" : "0"
                indicator: Rectangle {
                    implicitWidth: 40
                    implicitHeight: 22
                    x: balanceSwitch.leftPadding
                    anchors.verticalCenter: parent.verticalCenter
                    radius: 11
                    color: balanceSwitch.checked ? magicColor : grayColor1
                    Rectangle {
                        x: balanceSwitch.checked ? parent.width - width - 2 : 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        radius: 9
                        color: "#FFFFFF"
                        Behavior on x { NumberAnimation { duration: 100 } }
                    }
                }
            }
        }
        Rectangle {
            objectName: "couponRow"
            visible: couponListModel.count > 0
            width: parent.width
            height: visible ? 36 : 0
            radius: 6
            color: couponArea.pressed ? "#FFF4CC" : "#FAFAFA"
            Text {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("使用优惠券")
                color: "#333333"
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 13
            }
            Text {
                objectName: "couponChoice"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: couponListModel.count + qsTr("张可用") + (currentDistcount !== "" ? "  " + currentDistcount : "") + "  ›"
                textFormat: Text.PlainText
                color: errorColor
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 13
            }
            MouseArea {
                id: couponArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: couponPicker.open()
            }
        }
        Text {
            objectName: "priceWithCoupon"
            visible: selectedCoupon() !== null
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: qsTr("券后价: ") + "￥" + priceWithCoupon(chosenPrice)
            color: "#E8A300"
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 14
        }
    }
    footer: Item {
        implicitHeight: 56
        Row {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -6
            spacing: 16
            DialogButton {
                implicitWidth: 96
                objectName: "buyCancel"
                text: qsTr("取消")
                accent: false
                onClicked: buyDialog.close()
            }
            DialogButton {
                implicitWidth: 96
                objectName: "buyConfirm"
                text: qsTr("确认")
                onClicked: confirmPurchase()
            }
        }
    }
}
