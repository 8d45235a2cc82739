import QtQuick 2.15
import QtQuick.Controls 2.15
import "../controls"

// Asks the backend to mail a password-reset link. The request is answered
// before the send call returns; the page's ticker then shows the outcome
// and counts down until the next mail may be sent.
Page {
    id: forgetPage
    background: Rectangle { color: "#FFFFFF" }

    readonly property string sendText: qsTr("发送邮件")
    property int counter: 60
    property string buttonText: sendText
    property string lineText: ""

    function send() {
        if (emailField.text === "") {
            lineText = qsTr("请输入邮箱账号")
            return
        }
        lineText = ""
        if (buttonText !== sendText)
            return
        counter = 60
        buttonText = qsTr("正在发送...")
        forgetpasswd(emailField.text)
        ticker.start()
    }

    Timer {
        id: ticker
        interval: 1000
        repeat: true
        triggeredOnStart: true
        onTriggered: {
            if (sendstatus) {
                forgetPage.lineText = ""
                forgetPage.buttonText = qsTr("发送成功,") + forgetPage.counter + qsTr("秒后重新发送")
                if (--forgetPage.counter < -1) {
                    stop()
                    forgetPage.buttonText = forgetPage.sendText
                }
            } else {
                forgetPage.buttonText = forgetPage.sendText
                if (errorMsg !== "")
                    forgetPage.lineText = errorMsg
            }
        }
    }

    header: TitleBar {
        title: qsTr("忘记密码")
        onBack: {
            isClicked = false
            stackView.pop()
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 40
        width: Math.min(300, parent.width - 40)
        spacing: 14

        AccountField {
            id: emailField
            objectName: "forgetEmail"
            width: parent.width
            placeholderText: qsTr("请输入注册邮箱账号")
            onAccepted: forgetPage.send()
        }
        AccentButton {
            objectName: "forgetButton"
            width: parent.width
            text: forgetPage.buttonText
            onClicked: forgetPage.send()
        }
        Text {
            objectName: "forgetError"
            width: parent.width
            height: 16
            visible: forgetPage.lineText !== ""
            text: forgetPage.lineText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: errorColor
            font.family: fontConfig
            font.pixelSize: 12
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTr("小贴士：使用此功能后，我们会往您指定的邮箱中发送修改密码连接。发送成功后您可去邮箱中修改密码，再进行登录。")
            color: "#999999"
            lineHeight: 1.3
            font.family: fontConfig
            font.pixelSize: 12
        }
    }
}
