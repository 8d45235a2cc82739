import QtQuick 2.15
import QtQuick.Controls 2.15
import "dialogs"

// The purchase tab: the membership packages of the tiers, the privileges
// and their comparison. A package is bought through the confirmation
// dialog; the order, the payment method and the payment itself go through
// the window (purchaseMeal, rePayOrderId, the pay-method dialog, topay,
// rePayInfo). What the backend sends is shown as plain text.
Page {
    id: purchasePage
    background: Rectangle { color: "#FFFFFF" }

    // the chosen duration's text, the order being put together, the balance
    // switch ("1": use the balance)
    property string currentPur: ""
    property var mealData: ({})
    property string isUseMoney: "1"
    // the price shown on the chosen package's card
    property real chosenPrice: 0

    readonly property var shownModel: shopType === 1 ? svipModel : shopType === 2 ? ssvipModel : vipModel
    readonly property var gradeModel: userGrade === "2" ? svipModel
                                    : (userGrade === "3" || Number(userGrade) > 3) ? ssvipModel : vipModel
    readonly property int cardW: 140
    readonly property int cardH: 130
    readonly property int rowStep: 145
    readonly property int sideMargin: 20
    readonly property bool withSsvip: ssvipModel.count > 0

    ListModel {
        id: privilegeModel
        ListElement { image: "qrc:/qml/image/pay/film.png"; title: qsTr("影视音乐"); detail: qsTr("畅玩加速") }
        ListElement { image: "qrc:/qml/image/pay/cn.png"; title: qsTr("CN2线路"); detail: qsTr("高速直连") }
        ListElement { image: "qrc:/qml/image/pay/preferred.png"; title: qsTr("优选线路"); detail: qsTr("畅玩无忧") }
    }

    // Opening the tab shows the packages as they are now and asks for the
    // user's coupons.
    onVisibleChanged: {
        if (!visible)
            return
        onLoadShop()
        getCouponList()
    }

    // A session that ends takes the page's dialogs with it.
    Connections {
        target: window
        function onIsLogoutChanged() {
            if (!isLogout)
                return
            buyDialog.close()
            couponPicker.close()
        }
    }

    function membershipLine() {
        switch (userGrade) {
        case "0": return userExpire !== "" ? qsTr("您的会员已过期") : qsTr("您还不是会员")
        case "1": return qsTr("尊贵的VIP会员")
        case "2": return qsTr("尊贵的SVIP会员")
        case "3": return qsTr("尊贵的SSVIP会员")
        }
        return qsTr("会员")
    }

    function membershipHint() {
        if (userExpire === "" || userExpire === "expired")
            return qsTr("重新加入会员进行使用吧")
        if (userGrade === "1" || userGrade === "2" || userGrade === "3")
            return qsTr("到期时间: ") + userExpire
        return qsTr("选择一个会员套餐进行使用吧")
    }

    // The price a card shows: the first-purchase price when it applies.
    function priceOf(entry) {
        var first = Number(entry.first_price)
        return newUser && !isNaN(first) && first > 0 ? entry.first_price : entry.price
    }

    function chooseTab(index) {
        if (myMealModel.count === 1)
            shopType = 1
        else if (myMealModel.count === 2)
            shopType = index === 0 ? 0 : 1
        else
            shopType = index
    }

    function tabSelected(index) {
        if (myMealModel.count === 1)
            return shopType === 1
        return index === shopType
    }

    function chooseCard(index) {
        var entry = shownModel.get(index)
        for (var i = 0; i < shownModel.count; ++i)
            shownModel.setProperty(i, "isShopCilcked", i === index)
        currentPur = String(entry.number) + entry.unit
        chosenPrice = Number(priceOf(entry))
        mealData = { vip_id: String(entry.vip_id), shop_id: String(entry.id) }
        isUseMoney = "1"
        buyDialog.open()
    }

    function selectedCoupon() {
        for (var i = 0; i < couponListModel.count; ++i) {
            var coupon = couponListModel.get(i)
            if (String(coupon.id) === String(currentDistcountid))
                return coupon
        }
        return null
    }

    // What the chosen package costs with the selected coupon: an amount
    // off (type 1) or a discount in tenths (type 2, "8折" is 80 %).
    function priceWithCoupon(price) {
        var coupon = selectedCoupon()
        if (!coupon)
            return price
        var value = Number(coupon.discount)
        if (isNaN(value))
            return price
        if (coupon.type === 2)
            return Math.round(price * value * 10) / 100
        if (coupon.type === 1)
            return Math.max(0, Math.round((price - value) * 100) / 100)
        return price
    }

    function confirmPurchase() {
        buyDialog.close()
        isPayed = true
        // the backend's own payment page handles the whole payment
        if (payType === 3) {
            openUrl(payTurnUrl)
            return
        }
        var tier = Number(mealData.vip_id)
        if (mealData.vip_id !== "" && !isNaN(tier) && tier >= 0) {
            mealData.useMoney = isUseMoney
            // only a coupon the user still has; none is 0
            mealData.user_coupon_id = selectedCoupon() !== null ? currentDistcountid : 0
            mealData.coupon_unbind = 1
            nodeloading.visible = true
            // the order made now is the one paid for
            payOrderId = ""
            // the whole purchase runs inside this call; a real order opens
            // the pay-method dialog (rePayOrderId)
            purchaseMeal(JSON.stringify(mealData))
            isPay = true
        } else {
            toast(qsTr("套餐正在更新,请稍后重试"))
            updateUserInfo()
        }
    }

    Flickable {
        id: flick
        objectName: "purchaseFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.ceil(gradeModel.count / 3) * rowStep + 600
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // --- membership band ---
        Rectangle {
            id: band
            width: flick.width
            height: 90
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "#374257" }
                GradientStop { position: 1; color: "#4B5A78" }
            }
            Column {
                x: sideMargin
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    objectName: "membershipLine"
                    text: membershipLine()
                    color: magicColor
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 18
                }
                Text {
                    objectName: "membershipHint"
                    text: membershipHint()
                    textFormat: Text.PlainText
                    color: textWhiteColor
                    font.family: fontConfig
                    font.bold: false
                    font.pixelSize: 12
                }
            }
            Rectangle {
                objectName: "customerButton"
                anchors.right: parent.right
                anchors.rightMargin: sideMargin
                anchors.verticalCenter: parent.verticalCenter
                width: customerText.implicitWidth + 28
                height: 30
                radius: 15
                color: customerArea.pressed ? Qt.darker(magicColor, 1.1) : magicColor
                Text {
                    id: customerText
                    anchors.centerIn: parent
                    text: qsTr("专属客服")
                    color: fontColor
                    font.family: fontConfig
                    font.bold: true
                    font.pixelSize: 13
                }
                MouseArea {
                    id: customerArea
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: openUrl(beforeCustomerUrl)
                }
            }
        }

        // --- tiers ---
        Row {
            id: tabs
            x: sideMargin
            y: band.height + 8
            height: 44
            spacing: 24
            Repeater {
                model: myMealModel
                delegate: Item {
                    objectName: "mealTab" + index
                    readonly property bool selected: tabSelected(index)
                    width: tabRow.width
                    height: 44
                    Row {
                        id: tabRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Image {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 26
                            height: 26
                            source: (selected ? modelImg : modelUnImg) || ""
                            opacity: selected ? 1 : 0.55
                            fillMode: Image.PreserveAspectFit
                            mipmap: true
                        }
                        Text {
                            objectName: "mealTabText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelText
                            color: selected ? fontColor : "#888888"
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 14
                        }
                    }
                    Rectangle {
                        visible: selected
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 3
                        radius: 1.5
                        color: magicColor
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: chooseTab(index)
                    }
                }
            }
        }
        Rectangle {
            x: sideMargin
            y: tabs.y + tabs.height
            width: flick.width - 2 * sideMargin
            height: 1
            color: grayColor
        }

        // --- packages ---
        Item {
            id: packages
            x: sideMargin
            y: tabs.y + tabs.height + 14
            width: flick.width - 2 * sideMargin
            height: Math.max(1, Math.ceil(shownModel.count / 3)) * rowStep

            Text {
                visible: shownModel.count === 0
                anchors.centerIn: parent
                text: qsTr("套餐正在更新,请稍后重试")
                color: "#999999"
                font.family: fontConfig
                font.bold: false
                font.pixelSize: 13
            }

            Repeater {
                model: shownModel
                delegate: Rectangle {
                    id: card
                    objectName: "packageCard" + index
                    readonly property bool hasTip: tip !== undefined && tip !== null && String(tip) !== ""
                    readonly property real giveNumber: Number(give_number)
                    x: (index % 3) * (cardW + (packages.width - 3 * cardW) / 2)
                    y: Math.floor(index / 3) * rowStep
                    width: cardW
                    height: cardH
                    radius: 8
                    color: isShopCilcked ? "#FFFBEA" : "#FFFFFF"
                    border.width: isShopCilcked ? 2 : 1
                    border.color: isShopCilcked ? magicColor : grayColor
                    clip: true

                    Rectangle {
                        visible: card.hasTip
                        x: 0
                        y: 0
                        width: tipText.implicitWidth + 12
                        height: 18
                        radius: 8
                        color: errorColor
                        Rectangle { x: 0; y: 0; width: 8; height: 18; color: errorColor }
                        Rectangle { x: 0; y: 10; width: parent.width; height: 8; color: errorColor }
                        Text {
                            id: tipText
                            anchors.centerIn: parent
                            text: card.hasTip ? String(tip) : ""
                            textFormat: Text.PlainText
                            color: textWhiteColor
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 10
                        }
                    }
                    Text {
                        objectName: "duration"
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 22
                        text: String(number) + unit
                        textFormat: Text.PlainText
                        color: fontColor
                        font.family: fontConfig
                        font.bold: true
                        font.pixelSize: 14
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 44
                        Text {
                            anchors.baseline: priceText.baseline
                            text: "￥"
                            color: "#E8A300"
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 14
                        }
                        Text {
                            id: priceText
                            objectName: "price"
                            text: String(priceOf(model))
                            textFormat: Text.PlainText
                            color: "#E8A300"
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 26
                        }
                    }
                    Text {
                        objectName: "originalPrice"
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 80
                        readonly property bool hasOriginal: original_price !== undefined && original_price !== null
                                                            && String(original_price) !== "" && Number(original_price) !== 0
                        text: hasOriginal ? "￥" + original_price : qsTr("升级优惠")
                        textFormat: Text.PlainText
                        font.strikeout: hasOriginal
                        color: "#AAAAAA"
                        font.family: fontConfig
                        font.bold: false
                        font.pixelSize: 11
                    }
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 24
                        color: isShopCilcked ? magicColor : "#FFF4CC"
                        Text {
                            objectName: "ribbon"
                            anchors.centerIn: parent
                            text: card.giveNumber > 0 ? qsTr("赠送") + give_number + give_unit : qsTr("限时特价")
                            textFormat: Text.PlainText
                            color: "#8A5A00"
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 11
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: chooseCard(index)
                    }
                }
            }
        }

        // --- privileges ---
        Text {
            id: privilegeTitle
            x: sideMargin
            y: packages.y + packages.height + 6
            text: qsTr("会员特权")
            color: fontColor
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 15
        }
        Row {
            id: privileges
            x: sideMargin
            y: privilegeTitle.y + privilegeTitle.height + 12
            width: flick.width - 2 * sideMargin
            Repeater {
                model: privilegeModel
                delegate: Row {
                    width: privileges.width / 3
                    spacing: 10
                    Rectangle {
                        width: 44
                        height: 44
                        radius: 22
                        color: "#FFF4CC"
                        Image {
                            anchors.centerIn: parent
                            width: 26
                            height: 26
                            source: image
                            fillMode: Image.PreserveAspectFit
                            mipmap: true
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            text: title
                            color: fontColor
                            font.family: fontConfig
                            font.bold: true
                            font.pixelSize: 13
                        }
                        Text {
                            text: detail
                            color: "#888888"
                            font.family: fontConfig
                            font.bold: false
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }

        // --- comparison ---
        Text {
            id: compareTitle
            x: sideMargin
            y: privileges.y + 44 + 24
            text: qsTr("特权对比")
            color: fontColor
            font.family: fontConfig
            font.bold: true
            font.pixelSize: 15
        }
        Rectangle {
            id: table
            objectName: "comparisonTable"
            readonly property int columns: withSsvip ? 4 : 3
            readonly property int columnW: withSsvip ? 80 : 120
            readonly property int labelW: width - columns * columnW
            x: sideMargin
            y: compareTitle.y + compareTitle.height + 12
            width: flick.width - 2 * sideMargin
            height: compareColumn.height
            radius: 6
            border.color: grayColor
            clip: true
            Column {
                id: compareColumn
                width: parent.width
                Repeater {
                    model: compareModel
                    delegate: Rectangle {
                        objectName: "compareRow" + index
                        width: compareColumn.width
                        height: 30
                        color: modelcolor
                        readonly property var values: [twoL, threeL, fourL, fiveL]
                        Text {
                            x: 12
                            width: table.labelW - 12
                            anchors.verticalCenter: parent.verticalCenter
                            text: oneL
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: fontColor
                            font.family: fontConfig
                            font.bold: isBold
                            font.pixelSize: 12
                        }
                        Repeater {
                            model: table.columns
                            delegate: Item {
                                x: table.labelW + index * table.columnW
                                width: table.columnW
                                height: 30
                                Text {
                                    visible: !isImg
                                    anchors.centerIn: parent
                                    text: values[index]
                                    textFormat: Text.PlainText
                                    color: index === table.columns - 1 || isBold ? fontColor : "#555555"
                                    font.family: fontConfig
                                    font.bold: isBold
                                    font.pixelSize: 12
                                }
                                Image {
                                    visible: isImg
                                    anchors.centerIn: parent
                                    width: 16
                                    height: 16
                                    source: "qrc:/qml/image/node/choice.png"
                                    fillMode: Image.PreserveAspectFit
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // --- buying ---
    PurchaseDialog { id: buyDialog }
    CouponPicker { id: couponPicker }
}
