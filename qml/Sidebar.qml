import QtQuick 2.15

// The sidebar: the logo and the six tabs (the purchase tab only where the
// backend offers purchases); a click also closes the overlay stack.
Rectangle {
    id: sidebar
    width: sidebarW
    height: windowH
    color: "#FFFFFF"

    Image {
        id: sideLogo
        x: (sidebarW - 60) / 2
        y: 24
        width: 60
        height: 60
        source: "qrc:/qml/image/logo1.png"
        fillMode: Image.PreserveAspectFit
        mipmap: true
    }
    Text {
        id: sideTitle
        anchors.top: sideLogo.bottom
        anchors.topMargin: 8
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("澜鹬加速器")
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 14
        color: fontColor
    }

    Column {
        anchors.top: sideTitle.bottom
        anchors.topMargin: 16
        width: sidebarW
        Repeater {
            model: [qsTr("首页"), qsTr("购买"), qsTr("我的"), qsTr("设置"), qsTr("手机版下载"), qsTr("帮助中心")]
            delegate: Rectangle {
                objectName: "tabButton" + index
                width: sidebarW
                height: visible ? 40 : 0
                visible: index !== 1 || charge
                color: stackWig.currentIndex === index ? "#F6F6F6" : "#FFFFFF"
                Text {
                    anchors.centerIn: parent
                    text: modelData
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 14
                    color: stackWig.currentIndex === index ? fontColor : "#666666"
                }
                Rectangle {
                    visible: index === 2 && hasNewAnnouce
                    width: 5
                    height: 5
                    radius: 2.5
                    color: errorColor
                    x: parent.width / 2 + 18
                    y: 10
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        // the page whose sign-out waits stays until it is through
                        if (signingOut)
                            return
                        // back home from a payment: the account is
                        // looked at once more
                        if (index === 0 && isPayed) {
                            isPayed = false
                            updateUserInfo()
                        }
                        showTab(index)
                        if (stackView.visible) {
                            if (stackView.depth > 1)
                                stackView.pop()
                            stackView.visible = false
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: grayColor
    }
}
