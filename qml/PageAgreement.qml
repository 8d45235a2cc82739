import QtQuick 2.15
import QtQuick.Controls 2.15
import "controls"

// The user and privacy agreement, as the backend gives it.
Page {
    id: agreementPage
    background: Rectangle { color: "#FFFFFF" }

    header: TitleBar {
        title: qsTr("用户与隐私协议")
        onBack: {
            stackView.pop()
            // opened from the settings tab: the stack goes; over the
            // registration page it stays
            if (stackView.width === contentW)
                stackView.visible = false
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: agreement.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Text {
            id: agreement
            objectName: "agreementText"
            x: 24
            y: 16
            width: flick.width - 48
            wrapMode: Text.Wrap
            // reduced to safe formatting before it reaches the window
            textFormat: Text.StyledText
            text: agreementText
            font.family: fontConfig
            font.bold: false
            font.pixelSize: 13
            lineHeight: 1.3
            color: "#333333"
            linkColor: "#2F80ED"
            onLinkActivated: openUrl(link)
        }
    }

    Text {
        visible: agreementText === ""
        anchors.centerIn: parent
        text: qsTr("暂无内容")
        color: "#999999"
        font.family: fontConfig
        font.pixelSize: 13
    }
}
