import QtQuick 2.15
import QtQuick.Controls 2.15

// Why a node could not be used, and other results that need a click.
TipDialog {
    id: showNodeErrorDia
    objectName: "showNodeErrorDia"
    title: qsTr("提示:")
    text: nodeErrorText
    footer: DialogButtons {
        DialogButton {
            text: qsTr("确认")
            onClicked: showNodeErrorDia.close()
        }
    }
}
