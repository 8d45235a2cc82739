import QtQuick 2.15

// A short message at the foot of the window (toast() shows it).
Rectangle {
    id: tipsToast
    property alias text: tipsText.text
    visible: isTipsShow
    width: Math.min(tipsText.implicitWidth + 20, 330)
    height: Math.max(tipsText.implicitHeight + 14, 35)
    radius: 8
    color: "#374257"
    x: (windowW - width) / 2
    y: windowH - height - 48
    Text {
        id: tipsText
        objectName: "tipsText"
        anchors.centerIn: parent
        // the backend's messages among them
        textFormat: Text.PlainText
        width: Math.min(implicitWidth, 310)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: textWhiteColor
        font.family: fontConfig
        font.pixelSize: 13
    }
}
