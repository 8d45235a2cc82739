import QtQuick 2.15
import QtQuick.Controls 2.15

// A text field of the account pages: grey rounded frame, accent when focused.
TextField {
    id: field
    implicitHeight: 40
    leftPadding: 14
    rightPadding: 14
    font.family: fontConfig
    font.bold: false
    font.pixelSize: 14
    color: fontColor
    placeholderTextColor: "#A0A0A0"
    selectByMouse: true
    background: Rectangle {
        radius: 20
        color: "#F7F7F7"
        border.width: 1
        border.color: field.activeFocus ? magicColor : grayColor
    }
}
