import QtQuick 2.15

// Over the whole window while signing in: the login server being tried.
Rectangle {
    id: loading
    anchors.fill: parent
    visible: logining
    color: "#66FFFFFF"
    MouseArea { anchors.fill: parent }
    Column {
        anchors.centerIn: parent
        spacing: 6
        AnimatedImage {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80
            height: 80
            source: "qrc:/qml/image/loading.gif"
            playing: loading.visible
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: chooseServerName + "..."
            color: magicColor
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 13
        }
    }
}
