import QtQuick 2.15

// Over the content while a node is being connected.
Rectangle {
    id: connectNodeRect
    property alias text: connectNodeText.text
    objectName: "connectNodeRect"
    x: sidebarW
    width: contentW
    height: windowH
    visible: false
    color: "#99FFFFFF"
    MouseArea { anchors.fill: parent }
    Column {
        anchors.centerIn: parent
        spacing: 8
        AnimatedImage {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            source: "qrc:/qml/image/loading.gif"
            playing: connectNodeRect.visible
        }
        Text {
            id: connectNodeText
            objectName: "connectNodeText"
            anchors.horizontalCenter: parent.horizontalCenter
            color: fontColor
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 13
        }
    }
}
