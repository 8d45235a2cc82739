import QtQuick 2.15

// The update offer: a new version, the download's progress and its failure.
Connections {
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
