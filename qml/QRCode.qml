import QtQuick 2.15
import QtQuick.Window 2.15

// A QR Code symbol of `value` at the error-correction level `level`, drawn
// as a square (the smaller of width and height) in `foreground` on
// `background`, with its quiet zone. It is drawn anew whenever its size or
// one of these properties changes.
Item {
    id: code
    property color background: "white"
    property color foreground: "black"
    property string level: "M"
    property string value: ""

    readonly property int side: Math.min(width, height)

    function hex(colour) {
        return String(colour).replace("#", "")
    }

    Rectangle {
        anchors.centerIn: parent
        width: code.side
        height: code.side
        color: code.background
    }

    Image {
        id: symbol
        objectName: "qrSymbol"
        anchors.centerIn: parent
        width: code.side
        height: code.side
        // drawn at the screen's own pixels, one module a whole number of them
        sourceSize.width: code.side * Screen.devicePixelRatio
        sourceSize.height: code.side * Screen.devicePixelRatio
        smooth: false
        mipmap: false
        source: code.side > 0 && code.value !== ""
                ? "image://qrcode/" + code.level + "/" + hex(code.foreground) + "/" + hex(code.background) + "/"
                  + encodeURIComponent(code.value)
                : ""
    }
}
