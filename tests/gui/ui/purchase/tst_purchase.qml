import QtQuick 2.15
import QtTest 1.15

// The purchase tab of the client's window (qrc:/qml/main.qml) with the real
// bridge object and service core against the fake backend's shop routes.
// The functions run in name order: each starts where the one before left
// the window.
TestCase {
    id: testCase
    name: "Purchase"
    // The longest any condition is waited for: a busy machine under the
    // sanitizers is many times slower than an idle one.
    readonly property int patience: 60000
    when: windowShown

    property var window
    property var stack

    readonly property string order: "ORD-20260101-0001"

    function find(name) {
        var found = findChild(window.contentItem, name)
        verify(found !== null, "no item named " + name)
        return found
    }

    function click(item) {
        mouseClick(item, item.width / 2, item.height / 2)
    }

    function signedIn() {
        return !stack.visible && window.logining === false && window.userEmail !== ""
    }

    function dialog(name) {
        var found = findChild(window, name)
        verify(found !== null, "no dialog named " + name)
        return found
    }

    function opened(name) {
        var d = dialog(name)
        tryVerify(function() { return d.opened }, patience, name + " does not open")
        // the opening transition has ended
        tryVerify(function() { return d.opacity === 1 }, patience)
        return d
    }

    // An item of a popup, once it is there (list rows are made after the
    // popup's first layout).
    function part(popup, name) {
        var lookUp = function() {
            return findChild(popup.contentItem, name) || (popup.footer && findChild(popup.footer, name))
        }
        tryVerify(function() { return lookUp() }, patience, "no " + name + " in " + popup.objectName)
        return lookUp()
    }

    function requests(path) {
        return harness.requests(path)
    }

    function initTestCase() {
        var component = Qt.createComponent("qrc:/qml/main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window)
        stack = findChild(window.contentItem, "stackView")
        compare(harness.wire(window), [])
        tryVerify(function() { return harness.bootFinished }, patience)
        tryVerify(function() { return stack.visible && findChild(stack.currentItem, "loginButton") !== null }, patience)
        var page = stack.currentItem
        findChild(page, "loginEmail").text = "demo@vexalo.test"
        findChild(page, "loginPassword").text = "secret-123"
        click(findChild(page, "loginButton"))
        tryVerify(signedIn, patience)
        verify(harness.settle())
    }

    function init() {
        harness.resetRoutes()
    }

    function cleanupTestCase() {
        if (!window.isLogout) {
            window.logoutClicked = true
            window.logoutConfig()
        }
        verify(harness.settle())
    }

    function test_01_packagesShown() {
        click(find("tabButton1"))
        compare(find("stackWig").currentIndex, 1)
        // opening the tab asks for the coupons
        tryVerify(function() { return requests("/api/coupon/list").length === 1 }, patience)
        tryCompare(window, "currentDistcount", "8折", patience)
        verify(harness.settle())

        compare(find("membershipLine").text, "尊贵的VIP会员")
        verify(/^到期时间: 20\d\d-/.test(find("membershipHint").text), find("membershipHint").text)
        // a VIP member renews VIP or moves up to SVIP
        compare(findChild(find("mealTab0"), "mealTabText").text, "续费VIP")
        compare(findChild(find("mealTab1"), "mealTabText").text, "升级SVIP")
        compare(window.shopType, 0)

        // the VIP packages; a buyer before gets the first-purchase price
        // where there is one
        compare(findChild(find("packageCard0"), "duration").text, "1个月")
        compare(findChild(find("packageCard0"), "price").text, "15")
        compare(findChild(find("packageCard0"), "originalPrice").text, "￥45")
        compare(findChild(find("packageCard0"), "ribbon").text, "限时特价")
        compare(findChild(find("packageCard1"), "price").text, "80")
        compare(findChild(find("packageCard1"), "ribbon").text, "赠送7天")
        compare(findChild(find("packageCard2"), "duration").text, "12个月")
        verify(findChild(window.contentItem, "packageCard3") === null)
        waitForRendering(window.contentItem)
        verify(harness.inkShare(window) > 0.05, "the page is blank")
        harness.screenshot(window, "purchase")

        // the SVIP tab
        click(find("mealTab1"))
        compare(window.shopType, 1)
        compare(findChild(find("packageCard0"), "price").text, "60")
        compare(findChild(find("packageCard2"), "ribbon").text, "赠送2个月")
        click(find("mealTab0"))
        compare(window.shopType, 0)

        // the comparison: nine rows, the SSVIP column since there are SSVIP
        // packages, the device counts of the four classes
        var table = find("comparisonTable")
        compare(table.columns, 4)
        var rows = findChild(window, "compareModel")
        compare(rows.count, 9)
        compare(rows.get(3).oneL, "移动端设备数")
        compare(rows.get(3).fiveL, "5")
        compare(rows.get(4).threeL, "2")
        var flick = find("purchaseFlick")
        compare(flick.contentHeight, 1 * 145 + 600)
        flick.contentY = flick.contentHeight - flick.height
        waitForRendering(window.contentItem)
        verify(find("compareRow8").visible)
        harness.screenshot(window, "purchase-comparison")
        flick.contentY = 0
    }

    function test_02_couponAppliedToPrice() {
        // the last coupon of the list is preselected: 8折 on 80
        click(find("packageCard1"))
        var buy = opened("buyDialog")
        compare(part(buy, "buyDialogText").text, "确认购买3个月套餐吗?")
        verify(part(buy, "useBalanceSwitch").checked)
        compare(part(buy, "couponChoice").text, "2张可用  8折  ›")
        compare(part(buy, "priceWithCoupon").text, "券后价: ￥64")
        harness.screenshot(window, "buy-dialog")

        // the amount coupon instead: 5 off
        click(part(buy, "couponRow"))
        var picker = opened("couponPicker")
        harness.screenshot(window, "coupon-picker")
        click(part(picker, "coupon0"))
        tryVerify(function() { return !picker.visible }, patience)
        compare(window.currentDistcountid, 7)
        compare(part(buy, "priceWithCoupon").text, "券后价: ￥75")
        // the card chosen is marked
        compare(find("packageCard1").border.width, 2)
        compare(find("packageCard0").border.width, 1)
    }

    function test_03_failedOrderOpensNoPayment() {
        harness.setRoute("POST /api/shop/buyTwo", { json: { errorCode: 3, msg: "库存不足", data: "" } })
        var buy = opened("buyDialog")
        // without the balance this time
        var balance = part(buy, "useBalanceSwitch")
        click(balance)
        compare(balance.checked, false)
        click(part(buy, "buyConfirm"))
        tryVerify(function() { return !buy.visible }, patience)
        tryCompare(window, "isTipsShow", true, patience)
        compare(find("tipsText").text, "库存不足")
        compare(dialog("payDial").opened, false)
        compare(window.payOrderId, "")
        compare(find("purchaseFlick").visible, true)

        var sent = requests("/api/shop/buyOne")
        var meal = sent[sent.length - 1].body
        compare(meal.vip_id, "1")
        compare(meal.shop_id, "12")
        compare(meal.useMoney, "0")
        compare(meal.user_coupon_id, 7)
        compare(meal.coupon_unbind, 1)
        compare(sent[sent.length - 1].token, "0123456789ABCDEF0123456789ABCDEF")
        harness.screenshot(window, "order-refused")
    }

    function test_04_orderOpensPayment() {
        click(find("packageCard1"))
        var buy = opened("buyDialog")
        click(part(buy, "buyConfirm"))
        var pay = opened("payDial")
        compare(window.payOrderId, order)
        // the methods' icons come from the backend
        var icon = findChild(part(pay, "payMethod0"), "payIcon")
        verify(icon)
        tryCompare(icon, "status", Image.Ready, patience)
        compare(icon.source, window.baseurl + "/img/alipay.png")
        harness.screenshot(window, "pay-methods")

        // Alipay: its payment address goes to the browser, and the window
        // asks whether the payment went through
        click(part(pay, "payMethod0"))
        var check = opened("paySuccessDial")
        var topay = requests("/api/code/pay")
        compare(topay[topay.length - 1].body.amount, "buyid" + order + "pt1")
        compare(harness.browsed()[harness.browsed().length - 1], "http://127.0.0.1/cashier/" + order)
        verify(findChild(window, "userinfoDownTimer").running)
        harness.screenshot(window, "pay-check")
    }

    function test_05_paidStateShown() {
        // the payment has arrived: the account is SVIP now
        harness.setRoute("POST /api/user/getUserInfo", { json: { errorCode: 0, msg: "", data: { user_info: {
            id: 1001, email: "demo@vexalo.test", user_name: "demo", headimg: "/head/1001.png", money: "12.50",
            recharge: 1, profit: "3", "class": 2, class_expire: 1924992000, status: 1, ban_expire: 0,
            ban_reason: "", tourist: 0, bought: 1 } } } })
        var check = opened("paySuccessDial")
        click(part(check, "payCheckConfirm"))
        tryCompare(window, "userGrade", "2", patience)
        verify(!findChild(window, "userinfoDownTimer").running, "the payment is no longer waited for")
        compare(find("membershipLine").text, "尊贵的SVIP会员")
        compare(find("membershipHint").text, "到期时间: " + window.userExpire)
        compare(findChild(window, "myMealModel").count, 1)
        compare(findChild(find("mealTab0"), "mealTabText").text, "续费SVIP")
        compare(window.shopType, 1)
        compare(findChild(find("packageCard0"), "price").text, "60")
        compare(find("purchaseFlick").contentHeight, 1 * 145 + 600)
        // the question's closing transition has ended
        tryCompare(check, "visible", false, patience)
        waitForRendering(window.contentItem)
        harness.screenshot(window, "paid")
    }

    function test_06_payPageOfTheBackend() {
        // a backend that takes payments on its own page: no order is made
        var shops = window.shopAll
        window.receiveShop(shops, "pay/page", window.baseurl, 3)
        var orders = requests("/api/shop/buyOne").length
        click(find("packageCard0"))
        var buy = opened("buyDialog")
        click(part(buy, "buyConfirm"))
        tryVerify(function() { return !buy.visible }, patience)
        compare(harness.browsed()[harness.browsed().length - 1], window.baseurl + "/pay/page")
        compare(requests("/api/shop/buyOne").length, orders)
        compare(dialog("payDial").opened, false)
    }

    // The tabs and the package list for each membership grade.
    function test_07_packagesPerGrade_data() {
        return [
            { tag: "free", grade: "0", tabs: ["VIP套餐", "SVIP套餐"], shopType: 0, price: "30" },
            { tag: "VIP", grade: "1", tabs: ["续费VIP", "升级SVIP"], shopType: 0, price: "30" },
            { tag: "SVIP", grade: "2", tabs: ["续费SVIP"], shopType: 1, price: "60" },
            { tag: "SSVIP", grade: "3", tabs: ["VIP套餐", "SVIP套餐"], shopType: 2, price: "120" },
        ]
    }

    function test_07_packagesPerGrade(data) {
        var grade = window.userGrade
        window.newUser = false
        window.userGrade = data.grade
        window.onLoadShop()
        var tabs = findChild(window, "myMealModel")
        compare(tabs.count, data.tabs.length)
        for (var i = 0; i < data.tabs.length; ++i)
            compare(tabs.get(i).modelText, data.tabs[i])
        compare(window.shopType, data.shopType)
        compare(findChild(find("packageCard0"), "price").text, data.price)
        compare(find("purchaseFlick").contentHeight, 1 * 145 + 600)
        if (data.grade === "0")
            harness.screenshot(window, "purchase-free")
        window.userGrade = grade
        window.newUser = true
        window.onLoadShop()
    }

    // Texts of the backend are shown as they are, never as markup.
    function test_08_backendTextIsPlain() {
        var markup = '<img src="file:///etc/passwd">'
        window.receiveShop([{ name: "VIP", id: 1, shop: [{ id: 11, number: 1, unit: "月" + markup, price: 30,
                                                            first_price: 0, original_price: 45, give_number: 0,
                                                            give_unit: "", tip: "<b>热</b>" }] }],
                           [{ str: "<i>支付宝</i>", pt: "1", img: [] }], window.baseurl, 1)
        window.shopType = 0
        var duration = findChild(find("packageCard0"), "duration")
        compare(duration.text, "1月" + markup)
        compare(duration.textFormat, Text.PlainText)
        window.toast(markup)
        compare(find("tipsText").text, markup)
        compare(find("tipsText").textFormat, Text.PlainText)
    }
}
