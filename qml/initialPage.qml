import QtQuick 2.15
import QtQuick.Controls 2.15

// Shown over the whole window from the start until the login page comes.
Page {
    background: Rectangle { color: "#FFFFFF" }

    Image {
        width: 80
        height: 80
        x: (parent.width - width) / 2
        y: 200 - height / 2
        source: "qrc:/qml/image/logo1.png"
        fillMode: Image.PreserveAspectFit
    }
}
