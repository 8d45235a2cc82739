import QtQuick 2.15
import QtQuick.Controls 2.15

// The main action of a page, in the accent colour.
Button {
    id: button
    implicitHeight: 40
    font.family: fontConfig
    font.bold: true
    font.pixelSize: 15
    background: Rectangle {
        radius: height / 2
        color: button.down ? Qt.darker(magicColor, 1.1) : magicColor
        opacity: button.enabled ? 1 : 0.5
    }
    contentItem: Text {
        text: button.text
        font: button.font
        color: fontColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
