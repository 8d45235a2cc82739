import QtQuick 2.15
import QtQuick.Controls 2.15

// The account is suspended, for a time or for good.
TipDialog {
    id: banDia
    objectName: "banDia"
    title: qsTr("封禁通知:")
    footer: DialogButtons {
        DialogButton {
            text: qsTr("知悉")
            onClicked: banDia.close()
        }
    }
}
