import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "setting"
import "controls"
import "handlers"
import "dialogs"
import "js/files.js" as Files
import "js/nodes.js" as Nodes

// The client's only window: the state every page reads, the signals to and
// from the service side, and the layout (the sidebar and its six tabs, the
// overlay page stack, toasts, loading indicators). The results from the
// service side are handled in handlers/, one file per concern, beside the
// one-second tickers of that concern; the dialogs
// are in dialogs/, the stateless helpers in js/. Pages are created in this
// window's context: they use its ids, properties, models, functions and
// signals by name. The service side is reached only through the signals
// declared here.
ApplicationWindow {
    id: window
    visible: true
    width: windowW
    height: windowH
    minimumWidth: windowW
    maximumWidth: windowW
    minimumHeight: windowH
    maximumHeight: windowH
    title: qsTr("澜鹬加速器") + version
    font.family: fontConfig
    font.bold: true
    color: "#FFFFFF"

    // --- layout and look ---
    readonly property int windowW: 600
    readonly property int windowH: 400
    readonly property int sidebarW: 120
    readonly property int contentW: windowW - sidebarW
    readonly property string fontConfig: "WenQuanYi Micro Hei"
    readonly property color magicColor: "#FFD118"
    readonly property color fontColor: "#000000"
    readonly property color textWhiteColor: "#FFFFFF"
    readonly property color grayColor: "#EDEDED"
    readonly property color grayColor1: "#cecece"
    readonly property color errorColor: "#F93D42"
    property string choiceImg: "qrc:/qml/image/page/choice.png"
    property string reChoiceImg: "qrc:/qml/image/page/choice1.png"
    property string freeNodeImg: "qrc:/qml/image/node/exemption.png"
    property string pingValueImg: "qrc:/qml/image/node/xinhao3.png"
    property string nodeUpgradeImg: "qrc:/qml/image/upgrade/upgradeVip.png"

    // --- user (login data and the account refresh) ---
    property string userName: ""
    property string userEmail: ""
    property string userExpire: ""
    property string userGradeExpire: ""
    property int userExpDay: 0
    property string userGrade: "0"          // "0" free, "1" VIP, "2" SVIP, "3" SSVIP
    property string headimgPath: ""
    property real userMoney: 0
    property int userRecharge: 0
    property real userProfitMoney: 0
    property int userId: 0
    property int userBan: 1                 // 1 normal, 2 suspended until banExpire, -1 for good
    property string banExpire: ""
    property string banRes: ""
    property bool newUser: false
    property bool charge: false
    property string system: ""
    property string short_url: ""
    property string codeUrl: ""
    property string groupUrl: ""
    property string customerServiceUrl: ""
    property string baseurl: ""
    property string baseIp: ""
    property string version: ""
    property string domainPacText: ""

    // --- login form ---
    property string dbUserEmail: ""
    property string dbUserPwd: ""
    property string userOldpwd: ""
    property string errorMsg: ""
    property bool loginstatus: false
    property bool registerStatus: false
    property bool sendstatus: false
    property bool logining: false
    property bool isClicked: false
    property bool logoutClicked: false
    property bool isLogout: false
    // a sign-out waits for the connection to come down: another one does nothing
    property bool signingOut: false
    // the program is ending (the quit dialog, the tray): it waits for the
    // sign-out, for an undo of the network told as under way, and for the
    // user to have read the undo notice
    property bool quitting: false
    property bool showBaseUrl: false
    property bool islogin: false

    // --- connection ---
    property int mode: 3                    // 0 smart, 1 browser-global, 2 global, 3 none chosen
    property bool isGlobal: true
    property bool isLinking: false
    property int linkstate: 0               // 0 idle, 1 connecting, 2 connected
    property string listenport: ""
    property string currentNode: qsTr("选择线路")
    property string currentNodes: ""
    property var currentNodeId: ""
    property var currentNodeParentid: ""
    property string currentNodeParentname: ""
    property var currentNodeGrade: ""
    property string currentNodeIp: ""
    property var currentNodePort: ""
    property string currentNodelimit: "0"
    property var currentNodeLimit: ""
    property var currentNodeStopTs: ""
    property var currentFreeNodelimitId: ""
    property bool currentNodeCollected: false
    property string currentNodeImg: ""
    property string isCollentedImg: ""
    property string currentNodeGradeImg: ""
    property string currentNodePingValueImg: ""
    property var nodeObject
    property var nodeParentObj
    property bool hasFreeNode: false
    property string stopTime: "0"
    property bool islimitHour: false
    property string islimitHourNum: ""
    property int hours: 0
    property int minutes: 0
    property int seconds: 0
    property string nodelimitTip: ""
    property bool isChooseNode: false
    property bool isShowNodeRect: false
    property bool isFreenode: false
    property bool setGlobalTips: false
    property bool isMainPage: true
    property bool isMainPage1: true
    property bool isMainPages: true
    property bool isUpdateNodeFinished: false
    property bool isSetHosts: false
    property string chooseServerName: qsTr("正在载入中")
    property string connectErrorText: ""
    // an undo of the global mode's network changes, told as under way, has
    // still to tell its outcome
    property bool restoringNetwork: false
    // the connection being made has been reported as made (useNodeFinished)
    property bool connectReported: false

    // --- shop and payment ---
    property var shopAll
    property int shopType: 0
    property int payType: 0
    property string payTurnUrl: ""
    property string payOrderId: ""
    property string currentPayMethod: ""
    property string currentMoney: ""
    property bool isPay: false
    property bool isPayed: false
    property bool isDirect: false
    property bool isDirectPayMoney: false
    property bool showPayMethod: false
    property bool showPayMethodTwo: false
    property var vipTotalMoney: 0
    property var vipDay: 0
    property int vipNum: 0
    property string currentDistcount: ""
    property var currentDistcountid: 0
    property string ownCouponCode: ""
    property string couponDesc: ""
    property string purShowImg: ""
    property string afterCustomerUrl: ""
    property string afterCustomerDesc: ""
    property string beforeCustomerUrl: ""
    property string beforeCustomerDesc: ""
    property var mobileNums
    property var pcNums

    // --- content ---
    property var annouceobj
    property bool hasNewAnnouce: false
    property var faqobj
    property var initFaqModel
    property bool isFaqClicked: false
    property var guideData
    property var guidedata
    property string agreementText: ""
    property var workOrderdata
    property bool isWorkUpdated: false
    property bool isUpdateWorkOrdered: false
    property bool isNoData: false
    property bool isCommitWorkOrder: false
    property bool isAppendWorkOrder: false
    property string inviteUrl: ""
    property var postlist
    property string popAdvImgurl: ""
    property string popAdvUrl: ""
    property bool isVipRoad: false

    // --- update ---
    property string upgradeMsg: ""
    property bool isUpgradeClicked: false
    property int percentNum: 0
    // why the last attempt failed; the dialog then also offers the browser
    property string upgradeError: ""
    signal openDownloadPage()
    signal upgradeFailed(var msg)

    // --- notices ---
    property bool isTipsShow: false
    property bool isTiped: false
    property bool isWarning: false
    property bool isBanTip: false
    property bool isExpTiped: false
    property bool isChineseBan: false
    property var clickPos
    property string nodeErrorText: ""

    // --- window signals: user actions, handled by the service side ---
    signal copyCard(var text)
    signal getBaseUrl()
    signal setBaseUrl(var baseUrl)
    signal onLoginclicked(var userEmail, var userPsd)
    signal onRegisterclicked(var userEmail, var userPsd, var inviteCode)
    signal delLocalDb()
    signal getNodeHash(var nodeid, var nodeParentid, var nodeGrade)
    signal changeNode(var couid, var nodeid, var nodeip, var nodeport, var isGlobal, var isMain, var islinking, var nodeType)
    signal sendNodelimit(var nodeid)
    signal changeGlobal(var isGlobal)
    signal stopProxy(var mode)
    signal stopPacProxy()
    signal sentCollected(var cname, var c_id, var node_id, var iscollected)
    signal changePsd(var useroldPsd, var usernewPsd)
    signal forgetpasswd(var userEmail)
    signal purchaseMeal(var mealData)
    signal toGetUserCard()
    signal updateCardRoad()
    signal headImgUpload(var headImgPath)
    signal recharge(var money)
    signal getUserInfo(var payId)
    signal getAgreement()
    signal startDownBtnClicked()
    signal commitWorkOrder(var faq, var desc)
    signal getWorkOrder(var id)
    signal commitWorkOrderReply(var content, var id, var status)
    signal getQuestions()
    signal connectCustomer()
    signal updateUserInfo()
    signal sendRechangeCard(var cardMsg)
    signal getNode()
    signal getFreeNode()
    signal loginout()
    signal getWorkOrderRelpy()
    signal resetAnnouceTs()
    signal setHosts(var isSure)
    signal togetAnnouce()
    signal getGuide()
    signal getCouponCode()
    signal useCouponCode(var couponCode)
    signal getCouponList()
    signal topay(var msg)
    signal sendCurrentNewDomianPacText(var domainPacText)
    // the system's browser, for http and https addresses only
    signal openUrl(var url)
    // tickets with pictures and a contact; a chosen picture's check
    signal commitWorkOrderWithPictures(var faq, var desc, var pictures, var contact)
    signal checkWorkOrderPicture(var url)

    // --- window signals: results from the service side ---
    signal retBaseUrl(var bseip, var bseurl)
    signal getLocalUser(var useremail, var userpwd)
    signal setBaseUrlError(var answered)
    signal dellocalFinished(var msg)
    signal initializateFinished()
    signal received(var ret, var cdata, var stoptime, var isLimithour)
    signal forceLogout(var msg)
    signal chineseBan(var isBanerrMsg)
    signal loginErrored(var ret)
    signal loginFinished(var data, var msg, var isUpgrade)
    signal registerErrored(var ret)
    signal chooseServer(var types, var numbers)
    signal reNodeHash(var nodeip, var nodeport)
    signal getNodeLimitResult(var stop_time)
    signal errorMsgTip(var msg)
    signal useNodeFinished(var ismain, var islinking, var isSucceed)
    signal regetShopCustomer(var afterData, var beforeData)
    signal receiveShop(var shop, var payMethod, var baseurl, var paytype)
    signal sendEmailFinished(var ret, var data)
    signal receiveAdverise(var ret, var baseUrl)
    signal receivePurAdverise(var ret, var baseurl)
    signal getCard(var data)
    signal getCardRoad(var ret)
    signal headImgFinished(var status, var msg)
    signal getRecharge(var data)
    signal orderFinished(var status, var msg)
    signal reAgreement(var data)
    signal upgradeVersion(var forceUpdate, var updatemsg)
    signal setPercentNum(var num)
    signal reQuestion(var data)
    signal reWorkOrder(var status, var msg)
    signal reCheckWorkOrderReply(var data)
    signal reGetWorkOrderReply(var data)
    signal rechangeCardFinished(var status, var msg)
    signal recordWarning()
    signal getPopAdverise(var data)
    signal listenPort(var port)
    signal setHostsFinished(var isSure)
    signal reGetHtml(var titleData, var data)
    signal reDeviceNums(var data)
    signal getAnnouce(var annouceData)
    signal haveNewCoupon()
    signal reCouponCode(var data)
    signal reUseCouponCode(var data)
    signal reCouponList(var data)
    signal rePayInfo(var data)
    signal rePayOrderId(var isValid, var msg)
    signal purchaseSuccessfully()
    signal changePsdFinished(var changed, var msg)
    signal connectFailed(var reason)
    signal networkNotRestored(var reason)
    signal networkRestoring(var reason)
    signal networkRestored(var reason)
    signal networkRestoringChanged(var underWay)
    signal workOrderPictureChecked(var url, var accepted, var msg)
    signal setHostsFailed(var isSure, var msg)
    signal hostsState(var switched)

    // declared for pages; nothing feeds them
    signal collectedClicked()
    signal receiveCard()
    signal testServer()
    signal sendErrorMsg()
    signal downloadFinished()

    // --- models ---
    ListModel { id: initModel; objectName: "initModel" }
    ListModel { id: cnModel; objectName: "cnModel" }
    ListModel { id: collModel; objectName: "collModel" }
    ListModel { id: mealModel; objectName: "mealModel" }
    ListModel { id: currentModel; objectName: "currentModel" }
    ListModel { id: vipModel; objectName: "vipModel" }
    ListModel { id: svipModel; objectName: "svipModel" }
    ListModel { id: ssvipModel; objectName: "ssvipModel" }
    ListModel { id: myMealModel; objectName: "myMealModel" }
    ListModel { id: payModel; objectName: "payModel" }
    ListModel { id: payimgModel; objectName: "payimgModel" }
    ListModel { id: mgpImgModel; objectName: "mgpImgModel" }
    ListModel { id: pmwImgModel; objectName: "pmwImgModel" }
    ListModel { id: compareModel; objectName: "compareModel" }
    ListModel { id: compareModel2; objectName: "compareModel2" }
    ListModel { id: imagelist; objectName: "imagelist" }
    ListModel { id: purShowImglist; objectName: "purShowImglist" }
    ListModel { id: popAdvModel; objectName: "popAdvModel" }
    ListModel { id: postModel; objectName: "postModel" }
    ListModel { id: vipRoadList; objectName: "vipRoadList" }
    ListModel { id: rechargeList; objectName: "rechargeList" }
    ListModel { id: shareBgimgList; objectName: "shareBgimgList" }
    ListModel { id: annouceModel; objectName: "annouceModel" }
    ListModel { id: faqModel; objectName: "faqModel" }
    ListModel { id: guideModel; objectName: "guideModel" }
    ListModel { id: orderModel; objectName: "orderModel" }
    ListModel { id: oneModel; objectName: "oneModel" }
    ListModel { id: couponListModel; objectName: "couponListModel" }

    Component {
        id: modelFactory
        ListModel {}
    }

    // --- the results from the service side, one concern a file ---
    AccountHandlers { id: accountHandlers; objectName: "accountHandlers" }
    ShopHandlers { id: shopHandlers }
    ContentHandlers { id: contentHandlers }
    ConnectionHandlers { id: connectionHandlers }
    UpdateHandlers { id: updateHandlers }

    // --- functions pages call ---
    function toast(text) {
        tipsToast.text = text
        isTipsShow = true
        connectionHandlers.countDown.start()
    }

    function showTab(index) {
        stackWig.currentIndex = index
        tabBar.currentIndex = index
    }

    // The overlay stack over the whole window (login) or beside the sidebar.
    function coverWindow() {
        stackView.x = 0
        stackView.width = windowW
    }
    function besideSidebar() {
        stackView.x = sidebarW
        stackView.width = contentW
    }

    // Shown at once, without the sliding of other pages: it is the first
    // thing a person waits for. It takes the place of every page of the
    // session that ended, which would otherwise still answer its signals.
    function showLoginPage() {
        coverWindow()
        stackView.replace(null, "qrc:/qml/setting/LoginPage.qml", {}, StackView.Immediate)
        stackView.visible = true
    }

    function createMode() {
        return modelFactory.createObject(window)
    }

    // The work of the handler files and of the libraries in qml/js/, under
    // the names pages and tests call.
    function getRandomNum(min, max) { return Files.getRandomNum(min, max) }
    function localFileUrl(path) { return Files.localFileUrl(path) }
    function sameNode(a, b) { return Nodes.sameNode(a, b) }
    function nodeRow(node, group) { return Nodes.nodeRow(node, group) }
    function getCurrentCounter(time) { return Nodes.getCurrentCounter(time) }
    function banTip() { accountHandlers.banTip() }
    function logoutConfig() { return accountHandlers.logoutConfig() }
    function onLoadAnnouce() { contentHandlers.loadAnnouce() }
    function onLoadFaq() { contentHandlers.loadFaq() }
    function getGuideHtml(title) { return contentHandlers.getGuideHtml(title) }
    function changeMealShow() { shopHandlers.changeMealShow() }
    function onLoadShop() { shopHandlers.loadShop() }
    function onLoadNode() { connectionHandlers.loadNode() }
    function stopConnection() { connectionHandlers.stopConnection() }
    function endLimitedConnection() { connectionHandlers.endLimitedConnection() }
    function getTimestampCounter() { connectionHandlers.getTimestampCounter() }
    function showConnecting(text) { connectionHandlers.showConnecting(text) }
    function hideConnecting() { connectionHandlers.hideConnecting() }
    function connectCurrentNode() { connectionHandlers.connectCurrentNode() }

    onClosing: {
        close.accepted = false
        quitDialog.open()
    }

    // The window shown, out of the taskbar and in front of the others.
    function showInFront() {
        if (visibility === Window.Minimized || visibility === Window.Hidden)
            showNormal()
        else
            show()
        raise()
        requestActivate()
    }

    // --- layout ---
    footer: BaseTabBar {
        id: tabBar
        visible: false
    }

    Sidebar { id: sidebar }

    StackLayout {
        id: stackWig
        objectName: "stackWig"
        x: sidebarW
        width: contentW
        height: windowH
        currentIndex: 0
        Home {}
        Purchase {}
        PageUserInfo {}
        Setting {}
        ShowDownload {}
        FaqPage {}
    }

    StackView {
        id: stackView
        objectName: "stackView"
        x: 0
        y: 0
        width: windowW
        height: windowH
        initialItem: "qrc:/qml/initialPage.qml"
        visible: true
    }

    // --- loading indicators ---
    LoginBusy { id: loading }
    BusyCover { id: nodeloading; objectName: "nodeloading" }
    ConnectingCover { id: connectNodeRect }

    // --- toasts ---
    TipsToast { id: tipsToast }
    LinkToast { id: linkToast }

    // --- dialogs ---
    QuitDialog { id: quitDialog }
    LogoutNotice { id: logoutDia }
    BanNotice { id: banDia }
    ChinaBanNotice { id: chinaBanDia }
    UpgradeDialog { id: diaUpgrade }
    MembershipNotice { id: dialogue }
    NodeErrorDialog { id: showNodeErrorDia }
    UndoNotice { id: undoNotice }
    GlobalModeNotice { id: showNetDia }
    PayCheckDialog { id: paySuccessDial }
    PayMethodDialog { id: payDial }

    // --- tray ---
    TrayIcon {}
}
