import QtQuick 2.15
import QtQuick.Controls 2.15

// A dialog's button: yellow for the main action, grey for the other.
Button {
    id: dialogButton
    property bool accent: true
    implicitWidth: 88
    implicitHeight: 32
    font.family: fontConfig
    font.bold: true
    font.pixelSize: 13
    background: Rectangle {
        radius: 16
        color: dialogButton.accent ? (dialogButton.down ? Qt.darker(magicColor, 1.1) : magicColor) : grayColor
    }
    contentItem: Text {
        text: dialogButton.text
        font: dialogButton.font
        color: fontColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
