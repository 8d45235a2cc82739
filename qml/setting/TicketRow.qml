import QtQuick 2.15

// One row of the ticket list: the title and the start of the first message,
// the status and the time; a click opens the ticket's conversation.
Item {
    objectName: "ticketRow" + index
    width: ticketList.width
    height: 70
    Text {
        x: 20
        y: 12
        width: parent.width - 140
        elide: Text.ElideRight
        textFormat: Text.PlainText
        text: title || ""
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 14
        color: fontColor
    }
    // the text comes written for StyledText: as typed when it is the
    // user's own, sanitised otherwise
    Text {
        objectName: "ticketRowText"
        x: 20
        y: 38
        width: parent.width - 140
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.StyledText
        text: content || ""
        font.family: fontConfig
        font.bold: false
        font.pixelSize: 12
        color: "#888888"
    }
    Text {
        anchors.right: parent.right
        anchors.rightMargin: 20
        y: 12
        textFormat: Text.PlainText
        text: String(status === undefined ? "" : status)
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 13
        // the accent, dark enough to read on white
        color: String(status) === "已回复" ? Qt.darker(magicColor, 1.8) : "#333333"
    }
    Text {
        anchors.right: parent.right
        anchors.rightMargin: 20
        y: 40
        textFormat: Text.PlainText
        text: String(datetime === undefined ? "" : datetime)
        font.family: fontConfig
        font.bold: false
        font.pixelSize: 11
        color: "#999999"
    }
    Rectangle {
        anchors.bottom: parent.bottom
        x: 20
        width: parent.width - 40
        height: 1
        color: grayColor
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: workOrderPage.openTicket(id)
    }
}
