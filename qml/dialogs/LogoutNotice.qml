import QtQuick 2.15
import QtQuick.Controls 2.15

// Why the user was signed out.
TipDialog {
    id: logoutDia
    objectName: "logoutDia"
    title: qsTr("温馨提示:")
    footer: DialogButtons {
        DialogButton {
            objectName: "logoutDiaOk"
            text: qsTr("知悉")
            onClicked: {
                isLogout = false
                logoutDia.close()
            }
        }
    }
}
