import QtQuick 2.15

// The 40-high title bar of a pushed page: a back arrow and the title.
Rectangle {
    id: bar
    property alias title: titleText.text
    signal back()
    implicitHeight: 40
    color: "#FFFFFF"

    Image {
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        rotation: 180
        source: "qrc:/qml/image/page/arrow14.png"
        fillMode: Image.PreserveAspectFit
        MouseArea {
            objectName: "backButton"
            anchors.fill: parent
            anchors.margins: -10
            cursorShape: Qt.PointingHandCursor
            onClicked: bar.back()
        }
    }
    Text {
        id: titleText
        anchors.centerIn: parent
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 16
        color: fontColor
    }
}
