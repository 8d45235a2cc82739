import QtQuick 2.15
import QtQuick.Controls 2.15

// The node needs a membership.
TipDialog {
    id: dialogue
    objectName: "dialogue"
    title: qsTr("提示:")
    text: charge ? qsTr("请先升级您的会员再使用此节点") : qsTr("请先在手机端升级您的会员再使用此节点")
    footer: DialogButtons {
        DialogButton {
            text: qsTr("确认")
            onClicked: {
                dialogue.close()
                if (charge) {
                    isShowNodeRect = false
                    showTab(1)
                }
            }
        }
    }
}
