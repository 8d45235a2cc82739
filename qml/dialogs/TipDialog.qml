import QtQuick 2.15
import QtQuick.Controls 2.15

// A notice: a title, a text and the buttons of its footer.
Dialog {
    id: tip
    property alias text: tipBody.text
    property bool closable: true
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 320
    padding: 16
    topPadding: 8
    font.family: fontConfig
    font.bold: true
    background: Rectangle { radius: 8; color: "#FFFFFF"; border.color: grayColor }
    header: Item {
        implicitHeight: 40
        Label {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: tip.title
            font.pixelSize: 15
        }
        Label {
            visible: tip.closable && tip.showClose
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "×"
            font.pixelSize: 18
            color: "#999999"
            MouseArea { anchors.fill: parent; anchors.margins: -6; onClicked: tip.close() }
        }
    }
    property bool showClose: false
    contentItem: Label {
        id: tipBody
        objectName: "tipBody"
        // the backend's words among them (forced logout, ban reason,
        // block tip): never markup
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 13
        font.bold: false
        color: "#333333"
    }
}
