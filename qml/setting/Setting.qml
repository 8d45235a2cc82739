import QtQuick 2.15
import QtQuick.Controls 2.15
import "../controls"

// The settings tab: the signed-in e-mail, the way to the password change and
// to the user agreement, the hosts file switch, the program's version and
// signing out.
Page {
    id: settingPage
    background: Rectangle { color: "#FFFFFF" }

    function signOut() {
        if (signingOut)
            return
        dbUserEmail = ""
        dbUserPwd = ""
        orderModel.clear()
        logoutClicked = true
        if (logoutConfig())
            showLoginPage()
    }

    Text {
        x: 50
        y: 24
        text: qsTr("设置")
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 16
        color: fontColor
    }

    Column {
        x: 50
        y: 64
        width: contentW - 60

        ListRow {
            objectName: "settingEmail"
            width: parent.width
            label: qsTr("邮箱账号")
            value: userEmail
        }
        ListRow {
            objectName: "settingPassword"
            width: parent.width
            label: qsTr("密码")
            leadsOn: true
            onClicked: {
                stackView.push("qrc:/qml/setting/ChangePsd.qml")
                stackView.visible = true
            }
        }
        ListRow {
            objectName: "settingAgreement"
            width: parent.width
            label: qsTr("用户与隐私协议")
            leadsOn: true
            onClicked: {
                getAgreement()
                stackView.push("qrc:/qml/PageAgreement.qml")
                stackView.visible = true
            }
        }
        ListRow {
            objectName: "settingHosts"
            width: parent.width
            label: qsTr("精简hosts文件")
            value: isSetHosts ? qsTr("已启用") : qsTr("未启用")

            // shows what is on disk: it changes only when the switch is done
            Rectangle {
                id: hostsSwitch
                objectName: "hostsSwitch"
                readonly property bool checked: isSetHosts
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 20
                radius: 10
                opacity: isClicked ? 0.5 : 1
                color: checked ? magicColor : grayColor1
                Rectangle {
                    x: hostsSwitch.checked ? parent.width - width - 2 : 2
                    y: 2
                    width: 16
                    height: 16
                    radius: 8
                    color: "#FFFFFF"
                }
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        if (isClicked)
                            return
                        isClicked = true
                        setHosts(!isSetHosts)
                    }
                }
            }
        }
        ListRow {
            objectName: "settingVersion"
            width: parent.width
            label: qsTr("当前版本")
            value: "V " + version
        }
    }

    AccentButton {
        objectName: "logoutButton"
        anchors.horizontalCenter: parent.horizontalCenter
        // below the rows, clear of the toasts at the foot of the window
        y: 280
        width: 200
        // busy while the sign-out waits for the connection to come down
        enabled: !signingOut
        text: signingOut ? qsTr("正在退出...") : qsTr("退出登录")
        onClicked: settingPage.signOut()
    }
}
