import QtQuick 2.15

// What became of connecting a node, in the middle of the content.
Rectangle {
    id: linkToast
    property alias text: linkText.text
    visible: false
    width: Math.min(linkText.implicitWidth + 20, 330)
    height: Math.max(linkText.implicitHeight + 14, 40)
    radius: 8
    color: "#374257"
    x: (windowW - width) / 2 + sidebarW / 2
    y: 280
    Text {
        id: linkText
        anchors.centerIn: parent
        color: textWhiteColor
        font.family: fontConfig
        font.pixelSize: 13
    }
}
