import QtQuick 2.15
import QtQuick.Controls 2.15
import "controls"

// The announcements, newest at the end: a row per announcement that opens
// to its text. Before any click the last one is open.
Page {
    id: announcementPage
    background: Rectangle { color: "#FFFFFF" }

    // Rows the user opened or closed; the others follow the start state
    // (only the last open), which ends with the first click.
    property var opened: ({})
    property bool startState: true
    property int revision: 0

    function isOpen(index) {
        revision // re-evaluated whenever a row changes
        if (opened[index] !== undefined)
            return opened[index]
        return startState && index === annouceModel.count - 1
    }

    function toggle(index) {
        var entry = annouceModel.get(index)
        if (!entry.model || entry.model.count === 0)
            onLoadAnnouce()
        var wasOpen = isOpen(index)
        startState = false
        opened[index] = !wasOpen
        ++revision
    }

    // An answer that comes while the page is open is shown at once.
    Connections {
        target: window
        function onGetAnnouce() { onLoadAnnouce() }
    }

    header: TitleBar {
        title: qsTr("公告")
        onBack: {
            isClicked = false
            stackView.pop()
            stackView.visible = false
        }
    }

    Text {
        objectName: "noAnnouncements"
        visible: annouceModel.count === 0
        anchors.centerIn: parent
        text: qsTr("暂无公告")
        color: "#999999"
        font.family: fontConfig
        font.pixelSize: 13
    }

    ListView {
        id: list
        objectName: "announcementList"
        anchors.fill: parent
        clip: true
        model: annouceModel
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        delegate: Column {
            id: entry
            objectName: "announcement" + index
            width: list.width
            readonly property bool open: announcementPage.isOpen(index)

            Rectangle {
                width: parent.width
                height: 40
                color: rowMouse.pressed ? "#F6F6F6" : "#FFFFFF"
                Text {
                    objectName: "announcementTitle"
                    x: 20
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 60
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: title || ""
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 14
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
                Rectangle {
                    anchors.bottom: parent.bottom
                    x: 20
                    width: parent.width - 40
                    height: 1
                    color: grayColor
                }
                MouseArea {
                    id: rowMouse
                    objectName: "announcementRow"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: announcementPage.toggle(index)
                }
            }
            Rectangle {
                visible: entry.open
                width: parent.width
                height: visible ? body.implicitHeight + 60 : 0
                color: "#F9F9F9"
                Text {
                    id: body
                    objectName: "announcementBody"
                    x: 20
                    y: 30
                    width: parent.width - 40
                    wrapMode: Text.Wrap
                    // reduced to safe formatting before it reaches the window
                    textFormat: Text.StyledText
                    text: content || ""
                    font.family: fontConfig
                    font.bold: false
                    font.pixelSize: 13
                    color: "#333333"
                    linkColor: "#2F80ED"
                    onLinkActivated: openUrl(link)
                }
            }
        }
    }
}
