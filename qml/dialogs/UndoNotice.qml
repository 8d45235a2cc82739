import QtQuick 2.15
import QtQuick.Controls 2.15

// What became of the network after the global mode went: not everything
// undone, the undo still under way, or undone after all. It has a dialog of
// its own: no later message takes its place, no end of a session closes it,
// and it stays in front of other notices until the user has read it (a quit
// waits for that).
TipDialog {
    id: undoNotice
    objectName: "undoNotice"
    title: qsTr("网络设置提示:")
    width: 340
    z: 1

    function tell(text) {
        undoNotice.text = text
        open()
        // a quit that waits brings it to the person
        accountHandlers.quitWhenSettled()
    }

    header: Item {
        implicitHeight: 40
        Label {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: undoNotice.title
            font.pixelSize: 15
        }
        // the undo goes on: its outcome takes the text's place when it comes
        BusyIndicator {
            objectName: "undoUnderWay"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 24
            height: 24
            running: restoringNetwork
            visible: restoringNetwork
        }
    }
    footer: DialogButtons {
        DialogButton {
            objectName: "undoNoticeOk"
            text: qsTr("知道了")
            onClicked: undoNotice.close()
        }
    }
    onClosed: accountHandlers.quitWhenSettled()
}
