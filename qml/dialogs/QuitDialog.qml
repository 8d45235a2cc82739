import QtQuick 2.15
import QtQuick.Controls 2.15

// Asks before the program ends.
TipDialog {
    id: quitDialog
    objectName: "quitDialog"
    title: qsTr("提示:")
    text: qsTr("确定要退出澜鹬加速器吗？")
    footer: DialogButtons {
        DialogButton {
            objectName: "quitConfirm"
            text: qsTr("退出")
            onClicked: {
                quitDialog.close()
                accountHandlers.quitClient(false)
            }
        }
        DialogButton {
            text: qsTr("取消")
            accent: false
            onClicked: quitDialog.close()
        }
    }
}
