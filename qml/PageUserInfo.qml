import QtQuick 2.15
import QtQuick.Controls 2.15
import "controls"

// The "我的" tab: the account and its membership, the ways to customer
// service, the tickets and the announcements, and what the user's
// invitations have brought (the invitation code and link, the cards).
Page {
    id: userPage
    background: Rectangle { color: "#F6F6F6" }

    // Opening the tab takes the new-announcement mark away.
    onVisibleChanged: {
        if (visible) {
            hasNewAnnouce = false
            onLoadAnnouce()
        }
    }

    // The membership, told by the grade, and for no grade by whether the
    // account ever had one (its grade's expiry is set).
    function membershipText() {
        if (userGrade === "1")
            return "VIP"
        if (userGrade === "2")
            return "SVIP"
        if (userGrade === "3")
            return "SSVIP"
        return Number(userGradeExpire) > 0 ? qsTr("过期会员") : qsTr("非会员")
    }

    function expiryText() {
        return Number(userGradeExpire) > 0 ? userExpire : ""
    }

    function openTickets() {
        if (orderModel.count === 0)
            getWorkOrderRelpy()
        stackView.push("qrc:/qml/setting/WorkOrder.qml")
        stackView.visible = true
    }

    function openAnnouncements() {
        resetAnnouceTs()
        hasNewAnnouce = false
        stackView.push("qrc:/qml/Announcement.qml")
        stackView.visible = true
        onLoadAnnouce()
    }

    component SectionTitle: Text {
        height: 32
        verticalAlignment: Text.AlignBottom
        bottomPadding: 6
        leftPadding: 10
        font.family: fontConfig
        font.bold: true
        font.pixelSize: 12
        color: "#999999"
    }

    component CopyRow: ListRow {
        id: copyRow
        property string copied: ""
        width: parent.width
        trailing: copyText.implicitWidth + 8
        Text {
            id: copyText
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("复制")
            color: "#2F80ED"
            font.family: fontConfig
            font.pixelSize: 13
            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    copyCard(copyRow.copied)
                    toast(qsTr("复制成功"))
                }
            }
        }
    }

    Flickable {
        id: flick
        objectName: "userFlick"
        anchors.fill: parent
        contentHeight: column.height + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Column {
            id: column
            x: 20
            y: 10
            width: userPage.width - 40

            ListRow {
                objectName: "userAccount"
                width: parent.width
                label: qsTr("账号:")
                value: userName
            }
            ListRow {
                objectName: "userEmailRow"
                width: parent.width
                label: qsTr("邮箱:")
                value: userEmail
            }
            ListRow {
                objectName: "userMembership"
                width: parent.width
                label: qsTr("会员状态:")
                value: userPage.membershipText()
            }
            ListRow {
                objectName: "userExpiry"
                width: parent.width
                label: qsTr("过期时间:")
                value: userPage.expiryText()
            }
            ListRow {
                objectName: "userService"
                width: parent.width
                label: qsTr("联系客服")
                leadsOn: true
                onClicked: openUrl(customerServiceUrl)
            }
            ListRow {
                objectName: "userTickets"
                width: parent.width
                label: qsTr("我的工单")
                leadsOn: true
                onClicked: userPage.openTickets()
            }
            ListRow {
                objectName: "userAnnouncements"
                width: parent.width
                label: qsTr("公告")
                leadsOn: true
                marked: hasNewAnnouce
                onClicked: userPage.openAnnouncements()
            }

            SectionTitle {
                visible: postModel.count > 0
                text: qsTr("邀请好友")
            }
            CopyRow {
                objectName: "inviteCode"
                visible: postModel.count > 0
                label: qsTr("邀请码")
                copied: postModel.count > 0 ? String(postModel.get(0).modelCopy) : ""
                value: copied
            }
            CopyRow {
                objectName: "inviteLink"
                visible: postModel.count > 0
                label: qsTr("邀请链接")
                copied: postModel.count > 0 ? String(postModel.get(0).modelCode) : ""
                value: copied
            }
            Item {
                visible: postModel.count > 0
                width: parent.width
                height: visible ? 118 : 0
                ListView {
                    objectName: "inviteBackgrounds"
                    x: 10
                    y: 8
                    width: parent.width - 20
                    height: 102
                    orientation: ListView.Horizontal
                    spacing: 8
                    clip: true
                    model: postModel
                    delegate: Image {
                        height: 102
                        width: 64
                        fillMode: Image.PreserveAspectCrop
                        source: modelimg
                        asynchronous: true
                    }
                }
            }

            SectionTitle {
                text: qsTr("邀请奖励")
            }
            ListRow {
                objectName: "cardSummary"
                width: parent.width
                label: qsTr("会员卡:")
                value: qsTr("共%1张，累计%2个月").arg(vipNum).arg(vipDay || 0)
            }
            ListRow {
                objectName: "cardMoney"
                width: parent.width
                label: qsTr("累计奖励:")
                value: String(vipTotalMoney === undefined ? 0 : vipTotalMoney)
            }
            Repeater {
                model: vipRoadList
                delegate: ListRow {
                    objectName: "cardRow" + index
                    width: column.width
                    label: String(invite_name || "")
                    value: String(datetime || "")
                    trailing: cardMoney.width + 8
                    Text {
                        id: cardMoney
                        objectName: "cardRowMoney"
                        width: Math.min(implicitWidth, 100)
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignRight
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "+" + String(money)
                        textFormat: Text.PlainText
                        // the accent, dark enough to read on white
                        color: Qt.darker(magicColor, 1.8)
                        font.family: fontConfig
                        font.bold: true
                        font.pixelSize: 13
                    }
                }
            }
        }
    }
}
