import QtQuick 2.15
import QtQuick.Controls 2.15

// Placeholder: this page is not built yet. It shows its title only.
Page {
    background: Rectangle { color: "#FFFFFF" }

    Text {
        x: 24
        y: 24
        text: qsTr("我的")
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 16
    }
}
