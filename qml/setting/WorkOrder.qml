import QtQuick 2.15
import QtQuick.Controls 2.15
import Qt.labs.platform 1.1 as Platform
import "../controls"

// The support tickets: the list of the user's tickets, the form of a new
// one (with up to two pictures and a contact), and a ticket's conversation
// with the support staff, answered at its foot.
Page {
    id: workOrderPage
    background: Rectangle { color: "#FFFFFF" }

    // the open ticket
    property int currentWorkerId: 0
    // the pictures chosen for a new ticket (local file URLs), and the
    // picture being chosen
    property string showImg: ""
    property string showImg1: ""
    property string choosing: ""
    property string formError: ""
    property string replyError: ""
    property bool replySending: false

    property bool formRequested: false
    property bool inDetail: false
    readonly property string view: inDetail ? "detail"
                                  : (formRequested || orderModel.count === 0 ? "form" : "list")

    // The result of the last submit, when one came while it was sent. None
    // comes when the session ended on the way (a forced logout): what the
    // user wrote was not sent and stays where it is.
    property var outcome: null

    // The account this page was opened for, and the unsent answers of the
    // tickets opened here, by ticket id (the answer field shows the open
    // ticket's).
    property string account: ""
    property var replies: ({})

    Component.onCompleted: {
        account = contentHandlers.accountKey()
        var draft = contentHandlers.takeUnsentTicket()
        if (draft !== null)
            restoreUnsent(draft)
    }

    function backAction() {
        isClicked = false
        isWorkUpdated = false
        if (view === "form" && orderModel.count > 0) {
            formRequested = false
        } else if (view === "detail") {
            isUpdateWorkOrdered = false
            inDetail = false
        } else {
            stackView.pop()
            stackView.visible = false
        }
    }

    // The open ticket's answer field, kept under its id.
    function rememberReply() {
        if (replyField.text !== "")
            replies[currentWorkerId] = replyField.text
        else
            delete replies[currentWorkerId]
    }

    function openTicket(id) {
        rememberReply()
        currentWorkerId = id
        replyField.text = replies[id] !== undefined ? replies[id] : ""
        oneModel.clear()
        replyError = ""
        isNoData = false
        isUpdateWorkOrdered = true
        inDetail = true
        getWorkOrder(id)
    }

    function clearForm() {
        titleField.text = ""
        descArea.text = ""
        contactField.text = ""
        showImg = ""
        showImg1 = ""
        formError = ""
    }

    function submit() {
        if (isClicked)
            return
        if (titleField.text === "") {
            formError = qsTr("请输入问题标题")
            return
        }
        if (descArea.text === "") {
            formError = qsTr("请详细描述您的问题")
            return
        }
        isClicked = true
        formError = ""
        outcome = null
        var pictures = []
        if (showImg !== "")
            pictures.push(showImg)
        if (showImg1 !== "")
            pictures.push(showImg1)
        if (pictures.length > 0 || contactField.text.trim() !== "")
            commitWorkOrderWithPictures(titleField.text, descArea.text, pictures, contactField.text.trim())
        else
            commitWorkOrder(titleField.text, descArea.text)
        // A refused ticket keeps the form as the user filled it in.
        if (outcome === null || outcome.status !== true) {
            if (outcome !== null)
                formError = outcome.msg
            isClicked = false
            return
        }
        clearForm()
        backAction()
    }

    function sendReply() {
        // one answer at a time: the window keeps taking clicks while it is
        // on its way
        if (replySending || replyField.text === "")
            return
        outcome = null
        replyError = ""
        replySending = true
        commitWorkOrderReply(replyField.text, currentWorkerId, 1)
        replySending = false
        if (outcome === null)
            return
        if (outcome.status !== true) {
            replyError = outcome.msg
            return
        }
        replyField.text = ""
        delete replies[currentWorkerId]
        backAction()
    }

    // What was written here and not sent, with the view it was written in;
    // null when nothing was written.
    function unsentDraft() {
        rememberReply()
        var pictures = [showImg, showImg1]
        var formWritten = titleField.text !== "" || descArea.text !== "" || contactField.text !== ""
                || showImg !== "" || showImg1 !== ""
        if (!formWritten && Object.keys(replies).length === 0)
            return null
        var answers = {}
        for (var id in replies)
            answers[id] = replies[id]
        return { account: account, view: view, ticketId: currentWorkerId, title: titleField.text,
                 description: descArea.text, contact: contactField.text, pictures: pictures, replies: answers }
    }

    // Puts an unsent draft back where it was written: the form, or the
    // conversation of the ticket it answers.
    function restoreUnsent(draft) {
        titleField.text = draft.title
        descArea.text = draft.description
        contactField.text = draft.contact
        showImg = draft.pictures[0]
        showImg1 = draft.pictures[1]
        replies = draft.replies
        if (draft.view === "form")
            formRequested = true
        else if (draft.view === "detail")
            // the conversation is fetched once the page is in place
            Qt.callLater(openTicket, draft.ticketId)
    }

    function removePicture(place) {
        if (place === 0) {
            showImg = showImg1
            showImg1 = ""
        } else {
            showImg1 = ""
        }
    }

    component FormLabel: Text {
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 13
        color: fontColor
    }

    Connections {
        target: window
        function onReWorkOrder(status, msg) {
            workOrderPage.outcome = { status: status, msg: msg }
        }
        // A session that ends without the user signing out (a forced
        // logout): what is written here was not sent, and comes back when
        // the same account opens the tickets again.
        function onIsLogoutChanged() {
            if (!isLogout || logoutClicked)
                return
            var draft = workOrderPage.unsentDraft()
            if (draft !== null)
                contentHandlers.keepUnsentTicket(draft)
        }
        function onWorkOrderPictureChecked(url, accepted, msg) {
            if (String(url) !== workOrderPage.choosing)
                return
            workOrderPage.choosing = ""
            if (accepted !== true) {
                workOrderPage.formError = msg
                return
            }
            workOrderPage.formError = ""
            if (workOrderPage.showImg === "")
                workOrderPage.showImg = url
            else
                workOrderPage.showImg1 = url
        }
    }

    Platform.FileDialog {
        id: pictureDialog
        title: qsTr("选择本地图片")
        nameFilters: [qsTr("Image Files(*.jpg *.png)")]
        onAccepted: {
            workOrderPage.choosing = String(file)
            checkWorkOrderPicture(String(file))
        }
    }

    header: TitleBar {
        title: view === "detail" ? qsTr("工单详情") : view === "form" ? qsTr("提交工单") : qsTr("我的工单")
        onBack: workOrderPage.backAction()

        LinkText {
            objectName: "newTicketButton"
            visible: workOrderPage.view === "list"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("提交工单")
            color: fontColor
            font.bold: true
            onClicked: {
                workOrderPage.formError = ""
                workOrderPage.formRequested = true
            }
        }
    }

    // --- the list of tickets ---
    ListView {
        id: ticketList
        objectName: "ticketList"
        visible: workOrderPage.view === "list"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: orderModel
        ScrollBar.vertical: ScrollBar {}
        delegate: TicketRow {}
    }

    // --- a new ticket ---
    Flickable {
        id: form
        objectName: "ticketForm"
        visible: workOrderPage.view === "form"
        anchors.fill: parent
        contentHeight: formColumn.height + 30
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: formColumn
            x: 30
            y: 10
            width: form.width - 60
            spacing: 8

            FormLabel { text: qsTr("标题(必填)") }
            AccountField {
                id: titleField
                objectName: "ticketTitle"
                width: parent.width
                implicitHeight: 36
                placeholderText: qsTr("请输入问题标题")
                onTextChanged: workOrderPage.formError = ""
            }

            FormLabel { text: qsTr("详细描述(必填)") }
            ScrollView {
                width: parent.width
                // grows with the text from 50 characters on
                height: descArea.length >= 50 ? Math.floor(descArea.length / 25) * 20 + 80 : 100
                TextArea {
                    id: descArea
                    objectName: "ticketDescription"
                    wrapMode: TextEdit.Wrap
                    selectByMouse: true
                    placeholderText: qsTr("请描述您出现此问题的详细场景，时间点，便于我们更好的为您解决问题!")
                    placeholderTextColor: "#A0A0A0"
                    onTextChanged: workOrderPage.formError = ""
                    font.family: fontConfig
                    font.bold: false
                    font.pixelSize: 13
                    background: Rectangle {
                        radius: 8
                        color: "#F7F7F7"
                        border.width: 1
                        border.color: descArea.activeFocus ? magicColor : grayColor
                    }
                }
            }

            Row {
                spacing: 10
                Repeater {
                    model: [workOrderPage.showImg, workOrderPage.showImg1]
                    delegate: Item {
                        visible: modelData !== ""
                        width: visible ? 72 : 0
                        height: 72
                        Image {
                            objectName: "ticketPicture" + index
                            anchors.fill: parent
                            fillMode: Image.PreserveAspectCrop
                            source: modelData
                            sourceSize.width: 144
                            asynchronous: true
                        }
                        Rectangle {
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: -6
                            width: 18
                            height: 18
                            radius: 9
                            color: "#99000000"
                            Text {
                                anchors.centerIn: parent
                                text: "×"
                                color: "#FFFFFF"
                                font.pixelSize: 13
                            }
                            MouseArea {
                                anchors.fill: parent
                                anchors.margins: -4
                                cursorShape: Qt.PointingHandCursor
                                onClicked: workOrderPage.removePicture(index)
                            }
                        }
                    }
                }
                Rectangle {
                    objectName: "addPicture"
                    visible: workOrderPage.showImg1 === ""
                    width: 72
                    height: 72
                    radius: 6
                    color: "#F7F7F7"
                    border.color: grayColor
                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "+"
                            color: "#999999"
                            font.pixelSize: 24
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: qsTr("添加图片")
                            color: "#999999"
                            font.family: fontConfig
                            font.pixelSize: 11
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: pictureDialog.open()
                    }
                }
            }

            FormLabel { text: qsTr("请输入联系方式，方便我们联系(选填)") }
            AccountField {
                id: contactField
                objectName: "ticketContact"
                width: parent.width
                implicitHeight: 36
                placeholderText: qsTr("您的邮箱或QQ或Telegram")
            }

            Text {
                objectName: "ticketFormError"
                width: parent.width
                visible: workOrderPage.formError !== ""
                text: workOrderPage.formError
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: errorColor
                font.family: fontConfig
                font.pixelSize: 12
            }

            AccentButton {
                objectName: "ticketSubmit"
                width: 160
                anchors.horizontalCenter: parent.horizontalCenter
                implicitHeight: 36
                text: qsTr("提交")
                onClicked: workOrderPage.submit()
            }
        }
    }

    // --- a ticket's conversation ---
    Item {
        id: detail
        objectName: "ticketDetail"
        visible: workOrderPage.view === "detail"
        anchors.fill: parent

        Text {
            id: hours
            x: 20
            y: 6
            width: parent.width - 40
            wrapMode: Text.Wrap
            text: qsTr("客服上班时间:北京时间12:00-24:00,您的问题我们会尽快处理")
            color: "#999999"
            font.family: fontConfig
            font.bold: false
            font.pixelSize: 11
        }

        ListView {
            id: messages
            objectName: "ticketMessages"
            y: hours.y + hours.height + 6
            width: parent.width
            height: replyBar.y - y - 4
            clip: true
            spacing: 12
            boundsBehavior: Flickable.StopAtBounds
            model: oneModel
            ScrollBar.vertical: ScrollBar {}

            delegate: TicketMessage {}
        }

        Rectangle {
            id: replyBar
            anchors.bottom: parent.bottom
            width: parent.width
            height: replyErrorText.visible ? 72 : 52
            color: "#FFFFFF"
            Rectangle { width: parent.width; height: 1; color: grayColor }
            Text {
                id: replyErrorText
                objectName: "replyError"
                visible: workOrderPage.replyError !== ""
                x: 20
                y: 4
                width: parent.width - 40
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: workOrderPage.replyError
                color: errorColor
                font.family: fontConfig
                font.pixelSize: 12
            }
            AccountField {
                id: replyField
                objectName: "replyField"
                x: 20
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                width: parent.width - 40 - 90
                implicitHeight: 36
                placeholderText: qsTr("请输入内容")
                onAccepted: workOrderPage.sendReply()
            }
            AccentButton {
                objectName: "replySend"
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: replyField.verticalCenter
                width: 80
                implicitHeight: 36
                text: qsTr("发送")
                enabled: !workOrderPage.replySending
                onClicked: workOrderPage.sendReply()
            }
        }

        // while the conversation loads
        Rectangle {
            objectName: "ticketLoading"
            visible: isUpdateWorkOrdered
            anchors.fill: parent
            color: "#CCFFFFFF"
            MouseArea { anchors.fill: parent }
            Text {
                anchors.centerIn: parent
                text: qsTr("正在载入中...")
                color: "#666666"
                font.family: fontConfig
                font.pixelSize: 13
            }
        }

        // when it did not load
        Rectangle {
            objectName: "ticketRetry"
            visible: isNoData && !isUpdateWorkOrdered
            anchors.fill: parent
            color: "#FFFFFF"
            Column {
                anchors.centerIn: parent
                spacing: 12
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("工单载入失败")
                    color: "#999999"
                    font.family: fontConfig
                    font.pixelSize: 13
                }
                AccentButton {
                    objectName: "ticketRetryButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 120
                    implicitHeight: 34
                    text: qsTr("刷新重试")
                    onClicked: {
                        if (isWorkUpdated)
                            return
                        isWorkUpdated = true
                        getWorkOrder(workOrderPage.currentWorkerId)
                    }
                }
            }
        }
    }
}
