import QtQuick 2.15
import Qt.labs.platform 1.1 as Platform

// The icon in the system tray: a click brings the window back; its menu
// restores the window or ends the program.
Platform.SystemTrayIcon {
    visible: available
    icon.source: "qrc:/qml/image/logo1.png"
    tooltip: qsTr("澜鹬")
    onActivated: window.showInFront()
    menu: Platform.Menu {
        Platform.MenuItem {
            text: qsTr("还原")
            onTriggered: window.showInFront()
        }
        Platform.MenuItem {
            text: qsTr("退出")
            onTriggered: accountHandlers.quitClient(true)
        }
    }
}
