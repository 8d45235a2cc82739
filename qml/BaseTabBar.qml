import QtQuick 2.15
import QtQuick.Controls 2.15

// The window's tabs as a tab bar; the window keeps it hidden and shows the
// sidebar instead, but both follow the same current tab.
TabBar {
    Repeater {
        model: [qsTr("首页"), qsTr("购买"), qsTr("我的"), qsTr("设置"), qsTr("手机版下载"), qsTr("帮助中心")]
        TabButton {
            text: modelData
        }
    }
}
