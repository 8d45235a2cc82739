import QtQuick 2.15

// A row of the settings and user pages: a label, a value after it and, for
// rows that lead on, the arrow at the right end.
Rectangle {
    id: row
    property alias label: labelText.text
    property alias value: valueText.text
    property bool leadsOn: false
    // a small red dot after the label (something new)
    property bool marked: false
    // room kept at the right end for what a row adds there
    property real trailing: 0
    signal clicked()

    implicitHeight: 40
    color: mouse.pressed && leadsOn ? "#EFEFEF" : "transparent"

    Text {
        id: labelText
        objectName: "rowLabel"
        anchors.verticalCenter: parent.verticalCenter
        x: 10
        // labels are texts of the backend too (the names of invited friends):
        // a long one is cut, the value keeps its place
        width: Math.min(implicitWidth, row.width * 0.45)
        elide: Text.ElideRight
        textFormat: Text.PlainText
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 13
        color: fontColor
    }
    Rectangle {
        visible: row.marked
        width: 5
        height: 5
        radius: 2.5
        color: errorColor
        anchors.left: labelText.right
        anchors.leftMargin: 3
        anchors.top: labelText.top
    }
    Text {
        id: valueText
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: labelText.right
        anchors.leftMargin: 12
        anchors.right: arrow.left
        anchors.rightMargin: 8 + row.trailing
        elide: Text.ElideRight
        textFormat: Text.PlainText
        font.family: fontConfig
        font.bold: false
        font.pixelSize: 13
        color: "#666666"
    }
    Image {
        id: arrow
        visible: row.leadsOn
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: visible ? 12 : 0
        height: 12
        source: choiceImg
        fillMode: Image.PreserveAspectFit
    }
    Rectangle {
        anchors.bottom: parent.bottom
        x: 10
        width: parent.width - 20
        height: 1
        color: grayColor
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: row.leadsOn
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
