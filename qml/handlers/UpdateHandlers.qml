import QtQuick 2.15

// The update offer: a new version, the download's progress and its failure.
//
// The handlers sit in a Connections of their own, not at the root: the
// handlers of a root Connections run in the context of the file that
// creates it, where this file's imports are unknown.
QtObject {
    property Connections connections: Connections {
        target: window

        function onUpgradeVersion(forceUpdate, updatemsg) {
            diaUpgrade.closable = forceUpdate !== true
            upgradeMsg = updatemsg
            diaUpgrade.open()
        }

        function onSetPercentNum(num) {
            percentNum = num
        }

        function onUpgradeFailed(msg) {
            isUpgradeClicked = false
            percentNum = 0
            upgradeError = msg
        }
    }
}
