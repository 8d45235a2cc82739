import QtQuick 2.15
import QtQuick.Controls 2.15
import "../controls"

// The help centre: a tab per category of questions, the questions of the
// chosen one, each opening to its answer, and the way to a ticket.
Page {
    id: faqPage
    background: Rectangle { color: "#FFFFFF" }

    property int currentTab: 0
    // the question whose answer is open, -1 for none
    property int openQuestion: -1

    readonly property var questions: faqModel.count > currentTab ? faqModel.get(currentTab).model : null

    function chooseTab(index) {
        if (!faqModel.get(index).model || faqModel.get(index).model.count === 0)
            onLoadFaq()
        currentTab = index
        openQuestion = -1
    }

    // A new list of questions starts at its first category.
    Connections {
        target: window
        function onReQuestion() {
            faqPage.currentTab = 0
            faqPage.openQuestion = -1
        }
    }

    ListView {
        id: tabs
        objectName: "faqTabs"
        x: 10
        y: 12
        width: parent.width - 20
        height: 40
        orientation: ListView.Horizontal
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: faqModel
        delegate: Item {
            objectName: "faqTab" + index
            width: tabText.implicitWidth + 28
            height: tabs.height
            Text {
                id: tabText
                anchors.centerIn: parent
                textFormat: Text.PlainText
                text: title || ""
                font.family: fontConfig
                font.bold: true
                font.pixelSize: 14
                color: index === faqPage.currentTab ? fontColor : "#888888"
            }
            Rectangle {
                visible: index === faqPage.currentTab
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 4
                width: 24
                height: 3
                radius: 1.5
                color: errorColor
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: faqPage.chooseTab(index)
            }
        }
    }
    Rectangle {
        y: tabs.y + tabs.height
        x: 20
        width: parent.width - 40
        height: 1
        color: grayColor
    }

    Text {
        visible: faqModel.count === 0
        anchors.centerIn: parent
        text: qsTr("暂无帮助内容")
        color: "#999999"
        font.family: fontConfig
        font.pixelSize: 13
    }

    ListView {
        id: list
        objectName: "faqQuestions"
        x: 0
        y: tabs.y + tabs.height + 6
        width: parent.width
        height: askButton.y - y - 10
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: faqPage.questions
        ScrollBar.vertical: ScrollBar {}

        delegate: Column {
            id: entry
            objectName: "faqQuestion" + index
            width: list.width
            readonly property bool open: faqPage.openQuestion === index
            readonly property string answerText: answer || ""

            Item {
                width: parent.width
                height: Math.max(40, questionText.implicitHeight + 16)
                Text {
                    id: questionText
                    objectName: "faqQuestionText"
                    x: 20
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 60
                    wrapMode: Text.Wrap
                    // reduced to safe formatting before it reaches the window
                    textFormat: Text.StyledText
                    text: question || ""
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 13
                    color: fontColor
                }
                Image {
                    anchors.right: parent.right
                    anchors.rightMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    source: entry.open ? "qrc:/qml/image/page/choice2.png" : "qrc:/qml/image/page/choice.png"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: faqPage.openQuestion = entry.open ? -1 : index
                }
            }
            Rectangle {
                objectName: "faqAnswerBlock"
                visible: entry.open
                width: parent.width - 40
                x: 20
                // about 28 characters a line of 20 pixels, and never less
                // than the answer needs
                height: visible ? Math.max(Math.floor(entry.answerText.length / 28) * 20 + 40,
                                           answerText.implicitHeight + 20) : 0
                radius: 6
                color: "#F6F6F6"
                Text {
                    id: answerText
                    objectName: "faqAnswer"
                    x: 12
                    y: 10
                    width: parent.width - 24
                    wrapMode: Text.Wrap
                    textFormat: Text.StyledText
                    text: entry.answerText
                    font.family: fontConfig
                    font.bold: false
                    font.pixelSize: 13
                    color: "#555555"
                    linkColor: "#2F80ED"
                    onLinkActivated: openUrl(link)
                }
            }
            Rectangle {
                x: 20
                width: parent.width - 40
                height: 1
                color: grayColor
            }
        }
    }

    AccentButton {
        id: askButton
        objectName: "faqAskButton"
        anchors.horizontalCenter: parent.horizontalCenter
        y: parent.height - height - 16
        width: 160
        implicitHeight: 36
        text: qsTr("仍有疑问")
        onClicked: {
            isFaqClicked = true
            stackView.visible = true
            stackView.push("qrc:/qml/setting/WorkOrder.qml")
        }
    }
}
