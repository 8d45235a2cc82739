import QtQuick 2.15
import QtQuick.Controls 2.15

TipDialog {
    id: paySuccessDial
    objectName: "paySuccessDial"
    title: qsTr("提示:")
    text: qsTr("请确认是否已支付成功")
    footer: DialogButtons {
        DialogButton {
            text: qsTr("取消")
            accent: false
            onClicked: paySuccessDial.close()
        }
        DialogButton {
            objectName: "payCheckConfirm"
            text: qsTr("确认")
            onClicked: {
                paySuccessDial.close()
                updateUserInfo()
            }
        }
    }
}
