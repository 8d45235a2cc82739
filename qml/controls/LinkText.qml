import QtQuick 2.15

// A clickable text.
Text {
    id: link
    signal clicked()
    font.family: fontConfig
    font.pixelSize: 13
    color: "#666666"
    MouseArea {
        anchors.fill: parent
        anchors.margins: -4
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
