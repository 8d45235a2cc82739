import QtQuick 2.15
import QtQuick.Controls 2.15

// The user's coupons for the package being bought; a click selects one.
Dialog {
    id: couponPicker
    objectName: "couponPicker"
    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 320
    padding: 12
    font.family: fontConfig
    background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: grayColor }

    contentItem: ListView {
        // from the rows: an empty view makes none to measure
        implicitHeight: Math.min(count * 64 - 8, 220)
        clip: true
        spacing: 8
        model: couponListModel
        delegate: Rectangle {
            objectName: "coupon" + index
            readonly property bool chosen: String(id) === String(currentDistcountid)
            width: ListView.view.width
            height: 56
            radius: 6
            color: chosen ? "#FFF4CC" : "#FAFAFA"
            border.color: chosen ? magicColor : grayColor
            Column {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    text: title
                    textFormat: Text.PlainText
                    color: fontColor
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 13
                }
                Text {
                    text: qsTr("到期时间:") + end_time_str
                    textFormat: Text.PlainText
                    color: "#888888"
                    font.family: fontConfig
                    font.bold: false
                    font.pixelSize: 11
                }
            }
            Text {
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: type === 2 ? discount + qsTr("折") : type === 1 ? "￥" + total : ""
                textFormat: Text.PlainText
                color: errorColor
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 18
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    currentDistcountid = id
                    currentDistcount = type === 2 ? discount + qsTr("折") : type === 1 ? String(discount) : ""
                    couponPicker.close()
                }
            }
        }
    }
    footer: Item {
        implicitHeight: 48
        DialogButton {
            implicitWidth: 96
            objectName: "couponCancel"
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -4
            text: qsTr("取  消")
            accent: false
            onClicked: couponPicker.close()
        }
    }
}
