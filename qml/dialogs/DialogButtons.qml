import QtQuick 2.15
import QtQuick.Controls 2.15

// The row of buttons at the foot of a dialog.
Item {
    default property alias buttons: buttonRow.data
    implicitHeight: 52
    Row {
        id: buttonRow
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -4
        spacing: 16
    }
}
