import QtQuick 2.15

// Over the whole window while an order is being made.
Rectangle {
    id: nodeloading
    anchors.fill: parent
    visible: false
    color: "#66FFFFFF"
    MouseArea { anchors.fill: parent }
    AnimatedImage {
        anchors.centerIn: parent
        width: 80
        height: 80
        source: "qrc:/qml/image/loading.gif"
        playing: nodeloading.visible
    }
}
