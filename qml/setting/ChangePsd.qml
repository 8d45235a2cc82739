import QtQuick 2.15
import QtQuick.Controls 2.15
import "../controls"

// Changes the signed-in user's password. A changed password signs the user
// out: the next login uses the new one. A refused change keeps the user
// signed in and shows why.
Page {
    id: changePage
    background: Rectangle { color: "#FFFFFF" }

    property string oldError: ""
    property string newError: ""
    property string confirmError: ""
    // the change is being sent: further clicks wait for its outcome
    property bool waiting: false

    function submit() {
        if (waiting)
            return
        oldError = ""
        newError = ""
        confirmError = ""
        if (oldRow.text !== userOldpwd) {
            oldError = qsTr("您输入的密码有误")
            return
        }
        if (newRow.text.length < 8) {
            newError = qsTr("密码长度不够")
            return
        }
        if (confirmRow.text !== newRow.text) {
            confirmError = qsTr("两次输入的密码不一致")
            return
        }
        if (newRow.text === oldRow.text) {
            newError = qsTr("新密码和旧密码一致")
            return
        }
        waiting = true
        changePsd(userOldpwd, newRow.text)
        waiting = false
    }

    Connections {
        target: window
        function onChangePsdFinished(changed, msg) {
            if (changed !== true) {
                changePage.confirmError = msg
                return
            }
            if (signingOut)
                return
            userOldpwd = newRow.text
            dbUserPwd = ""
            orderModel.clear()
            logoutClicked = true
            // the login page takes this page's place once its handler is through
            if (logoutConfig())
                Qt.callLater(showLoginPage)
        }
    }

    header: TitleBar {
        title: qsTr("修改密码")
        onBack: {
            // not while the change, and the sign-out after it, are under way
            if (changePage.waiting || signingOut)
                return
            stackView.pop()
            stackView.visible = false
        }
    }

    Column {
        x: 40
        y: 8
        width: parent.width - 80
        spacing: 6

        Row {
            height: 30
            spacing: 12
            Text {
                width: 70
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("邮箱账号")
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 13
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: userEmail
                textFormat: Text.PlainText
                color: "#666666"
                font.family: fontConfig
                font.pixelSize: 13
            }
        }

        PasswordRow {
            id: oldRow
            label: qsTr("原密码")
            hint: qsTr("请输入旧密码")
            error: changePage.oldError
            fieldName: "changeOld"
        }
        PasswordRow {
            id: newRow
            label: qsTr("新密码")
            hint: qsTr("请输入您的新密码")
            error: changePage.newError
            fieldName: "changeNew"
        }
        PasswordRow {
            id: confirmRow
            label: qsTr("确认密码")
            hint: qsTr("请再次输入您的新密码")
            error: changePage.confirmError
            fieldName: "changeConfirm"
        }

        Text {
            x: 82
            text: qsTr("密码长度必须超过8位")
            color: "#999999"
            font.family: fontConfig
            font.pixelSize: 12
        }

        Item {
            width: parent.width
            height: 54
            AccentButton {
                objectName: "changeButton"
                x: 82
                y: 12
                width: 180
                text: qsTr("完成")
                onClicked: changePage.submit()
            }
            LinkText {
                objectName: "changeForgetLink"
                anchors.left: parent.left
                anchors.leftMargin: 280
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: 6
                text: qsTr("忘记密码?")
                onClicked: {
                    stackView.push("qrc:/qml/setting/ForgetPsd.qml")
                    stackView.visible = true
                }
            }
        }
    }

    component PasswordRow: Column {
        property alias label: labelText.text
        property alias hint: field.placeholderText
        property alias error: errorText.text
        property alias text: field.text
        property string fieldName
        width: parent.width
        Row {
            spacing: 12
            Text {
                id: labelText
                width: 70
                anchors.verticalCenter: parent.verticalCenter
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 13
            }
            AccountField {
                id: field
                objectName: fieldName
                width: changePage.width - 80 - 82
                implicitHeight: 36
                echoMode: TextInput.Password
            }
        }
        Text {
            id: errorText
            objectName: fieldName + "Error"
            textFormat: Text.PlainText
            x: 82
            height: 18
            color: errorColor
            font.family: fontConfig
            font.pixelSize: 12
        }
    }
}
