import QtQuick 2.15
import "../controls"

// One message of a ticket's conversation: the header, the avatar and the
// bubble (the first message also shows the pictures and the contact).
Item {
    id: message
    objectName: "ticketMessage" + index
    readonly property bool own: userid === userId
    readonly property bool showsTitle: own ? index < 2 : index < 3
    width: messages.width
    height: bubble.y + bubble.height + 4

    Text {
        objectName: "messageHeader"
        x: message.own ? parent.width - width - 64 : 64
        textFormat: Text.PlainText
        text: (message.own ? qsTr("我(") : qsTr("小助手(")) + String(datetime) + ")"
        color: "#999999"
        font.family: fontConfig
        font.bold: false
        font.pixelSize: 11
    }
    RoundImage {
        objectName: "messageAvatar"
        x: message.own ? parent.width - width - 16 : 16
        y: 2
        width: 36
        height: 36
        source: message.own ? headimgPath : "qrc:/qml/image/setting/avatar2.png"
    }
    Rectangle {
        id: bubble
        objectName: "messageBubble"
        y: 18
        width: Math.min(bubbleColumn.implicitWidth + 24, parent.width - 140)
        height: bubbleColumn.implicitHeight + 16
        x: message.own ? parent.width - width - 64 : 64
        radius: 8
        color: message.own ? "#FFF3C2" : "#F2F4F7"
        Column {
            id: bubbleColumn
            x: 12
            y: 8
            width: messages.width - 140 - 24
            spacing: 6
            Text {
                visible: message.showsTitle && String(title) !== ""
                width: Math.min(implicitWidth, parent.width)
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: title
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 13
                color: fontColor
            }
            // written for StyledText: the user's own words as typed, the
            // staff's answers sanitised
            Text {
                objectName: "messageText"
                width: Math.min(implicitWidth, parent.width)
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                text: content
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 13
                color: "#333333"
                linkColor: "#2F80ED"
                onLinkActivated: openUrl(link)
            }
            Row {
                visible: index === 0 && (imgcontent !== "" || imgcontent1 !== "")
                spacing: 8
                Image {
                    objectName: "messagePicture0"
                    visible: imgcontent !== ""
                    width: visible ? 90 : 0
                    height: 90
                    fillMode: Image.PreserveAspectFit
                    source: imgcontent
                    sourceSize.width: 180
                    asynchronous: true
                }
                Image {
                    objectName: "messagePicture1"
                    visible: imgcontent1 !== ""
                    width: visible ? 90 : 0
                    height: 90
                    fillMode: Image.PreserveAspectFit
                    source: imgcontent1
                    sourceSize.width: 180
                    asynchronous: true
                }
            }
            Text {
                visible: index === 0 && contact !== ""
                width: Math.min(implicitWidth, parent.width)
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: qsTr("联系方式: ") + contact
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 12
                color: "#666666"
            }
        }
    }
}
