import QtQuick 2.15
import QtQuick.Controls 2.15
import "../js/account.js" as Account
import "../js/files.js" as Files
import "../js/shop.js" as Shop

// The account: the login server, signing in and registering, the stored
// login, the mail code, the account refresh, bans, a forced logout, the
// picture, the invitation card and its rewards; signing out.
//
// The handlers sit in a Connections of their own, not at the root: the
// handlers of a root Connections run in the context of the file that
// creates it, where this file's imports are unknown.
QtObject {
    property Connections connections: Connections {
        target: window

        function onInitializateFinished() {
            showLoginPage()
        }

        function onGetLocalUser(useremail, userpwd) {
            dbUserEmail = useremail
            dbUserPwd = userpwd
        }

        function onChooseServer(types, numbers) {
            chooseServerName = qsTr("正在切换登录服务器") + numbers + "..."
        }

        function onRetBaseUrl(bseip, bseurl) {
            baseIp = bseip
            baseurl = bseurl
        }

        function onLoginFinished(data, msg, isUpgrade) {
            showBaseUrl = false
            loginDownTimer.stop()
            isLogout = false
            isGlobal = true
            mode = 2
            logoutClicked = false
            loginstatus = false
            registerStatus = false
            isClicked = false
            logining = false
            onloginFinished(data)
            if (isUpgrade !== true) {
                if (msg !== "")
                    toast(msg)
                if (userBan !== 1)
                    banTip()
            }
        }

        function onLoginErrored(ret) {
            isClicked = false
            logining = false
            loginDownTimer.stop()
            loginstatus = true
            errorMsg = ret !== "" ? ret : qsTr("登录异常，请重试")
            userOldpwd = ""
        }

        function onRegisterErrored(ret) {
            isClicked = false
            logining = false
            loginDownTimer.stop()
            errorMsg = ret !== "" ? ret : qsTr("注册异常，请重试")
            registerStatus = true
        }

        function onSendEmailFinished(ret, data) {
            sendstatus = ret
            errorMsg = data
        }

        function onForceLogout(msg) {
            // A session that has ended already, or whose sign-out is under
            // way, has nothing left to end: nothing is closed (the sign-out
            // closed what waited on the session; what it told since stays).
            if (logoutClicked || isLogout || signingOut)
                return
            if (!logoutConfig())
                return
            showLoginPage()
            logoutDia.text = msg
            logoutDia.open()
        }

        function onOrderFinished(status, msg) {
            if (status !== true)
                return
            isPayed = false
            var user = JSON.parse(msg)
            userName = user.name
            userEmail = user.email
            userBan = user.userBan
            banExpire = user.banExpire
            banRes = user.banRes
            if (user.grade !== userGrade || user.userExpire !== userGradeExpire)
                userinfoDownTimer.stop()
            userGrade = user.grade
            shopType = Shop.shopTypeFor(userGrade)
            userExpire = user.expire
            userGradeExpire = user.userExpire
            if (user.expDay)
                userExpDay = user.expDay
            headimgPath = user.headimg
            userMoney = user.money
            userRecharge = user.recharge
            userProfitMoney = user.profit
            newUser = user.bought === true
            onLoadShop()
            if (userBan === 1) {
                if (!userinfoDownTimer.running)
                    toast(qsTr("刷新成功"))
            } else {
                banTip()
            }
        }

        function onSigningOutChanged() {
            quitWhenSettled()
        }

        function onChineseBan(isBanerrMsg) {
            isChineseBan = true
            chinaBanDia.text = isBanerrMsg
            chinaBanDia.open()
        }

        function onHeadImgFinished(status, msg) {
            if (status === true) {
                headimgPath = baseurl + "/" + msg
                toast(qsTr("头像上传成功"))
            } else {
                toast(msg)
            }
        }

        function onGetCard(data) {
            postModel.clear()
            if (!data)
                return
            var backgrounds = data.inviteBgList || []
            for (var i = 0; i < backgrounds.length; ++i)
                postModel.append({ modelimg: Files.localFileUrl(backgrounds[i]), modelCode: data.inviteUrl,
                                   modelCopy: data.invitation })
        }

        function onGetCardRoad(ret) {
            vipRoadList.clear()
            vipDay = ret && ret.totalMonth ? ret.totalMonth : 0
            vipTotalMoney = ret ? ret.totalMoney : 0
            var cards = ret && ret.cards ? ret.cards : []
            vipNum = cards.length
            for (var i = 0; i < cards.length; ++i)
                if (cards[i].id !== 0)
                    // the shown values as texts: a model keeps the type a role
                    // first had, and the backend sends numbers or texts
                    vipRoadList.append({ datetime: Account.textOf(cards[i].datetime), id: cards[i].id,
                                         invite_id: cards[i].invite_id, invite_name: Account.textOf(cards[i].invite_name),
                                         money: Account.textOf(cards[i].money), user_id: cards[i].user_id })
        }
    }

    function onloginFinished(data) {
        var user = JSON.parse(data)
        userName = user.name
        userEmail = user.email
        userExpire = user.expire
        userExpDay = user.expDay
        userGrade = user.grade
        headimgPath = user.headimg
        userGradeExpire = user.userExpire
        domainPacText = user.domainProxy
        userMoney = user.money
        baseurl = user.baseUrl
        customerServiceUrl = user.customerUrl
        version = user.version
        groupUrl = user.groupUrl
        userId = user.userid
        userRecharge = user.recharge
        userBan = user.userBan
        banExpire = user.banExpire
        banRes = user.banRes
        charge = user.charge
        system = user.system
        short_url = user.short_url
        hasNewAnnouce = user.newannouce
        codeUrl = user.codeUrl
        newUser = user.bought === true
        isPayed = false
        if (system === "mac") {
            setGlobalTips = true
            isGlobal = true
            mode = 2
        } else {
            setGlobalTips = false
            isGlobal = false
            mode = 0
        }
        changeMealShow()
        logining = false
        // what an ended session left unsent stays only for its own account
        contentHandlers.dropUnsentTicketOfOthers()
        besideSidebar()
        // The pages of an earlier session and the login page go: a page
        // opened now starts afresh, and takes back what its account left
        // unsent.
        stackView.pop(null, StackView.Immediate)
        stackView.visible = false
        showTab(0)
    }

    function banTip() {
        if (userBan === 2 && !isBanTip) {
            isBanTip = true
            banDia.text = qsTr("账户被停用!\n") + (banRes !== "" ? banRes + "\n" : "") + qsTr("解封时间:") + banExpire
            banDia.open()
        } else if (userBan === -1 && !isBanTip) {
            isBanTip = true
            banDia.text = qsTr("账户被永久停用!\n") + banRes
            banDia.open()
        }
    }

    function modelClear() {
        cnModel.clear()
        collModel.clear()
        mealModel.clear()
        myMealModel.clear()
        orderModel.clear()
        oneModel.clear()
        couponListModel.clear()
    }

    // The end of a session takes down everything that waits on it: the
    // loading overlays, whose mouse areas would swallow every click on the
    // login page, and the dialogs of its purchases, payments and
    // connections. (The pages close their own dialogs on isLogout.) The
    // undo notice is no session's: it stays until the user has read it.
    function endSessionWaits() {
        nodeloading.visible = false
        hideConnecting()
        isShowNodeRect = false
        linkToast.visible = false
        isUpdateWorkOrdered = false
        isWorkUpdated = false
        // a sign-in under way keeps its own state
        if (!logining)
            isClicked = false
        var dialogs = [payDial, paySuccessDial, dialogue, showNodeErrorDia, showNetDia, banDia]
        for (var i = 0; i < dialogs.length; ++i)
            dialogs[i].close()
    }

    // Signs out: false, doing nothing, while another sign-out still waits
    // for the connection to come down (the window answers meanwhile).
    function logoutConfig() {
        if (signingOut)
            return false
        signingOut = true
        try {
            endSession()
        } finally {
            signingOut = false
        }
        return true
    }

    function endSession() {
        endSessionWaits()
        setGlobalTips = true
        userinfoDownTimer.stop()
        if (isLinking && currentNodeId !== "")
            stopProxy(mode)
        isGlobal = false
        mode = 0
        currentNodes = ""
        currentNodeParentname = ""
        currentNodeParentid = ""
        currentNodeId = ""
        currentNodeIp = ""
        currentNodePort = ""
        currentDistcount = ""
        // no coupon: 0, as an order without one carries it
        currentDistcountid = 0
        isLinking = false
        linkstate = 0
        isLogout = true
        // after isLogout: the ticket page keeps what it has unsent with the
        // view it was written in, which an emptied ticket list would turn
        // into the new ticket's form
        modelClear()
        connectionHandlers.counterDownTimer.counter = 60
        connectionHandlers.counterDownTimer.stop()
        loginout()
        isWarning = false
        isExpTiped = false
        isBanTip = false
    }

    // Ends the program: the connection and the session go first. The quit
    // dialog stops the proxy in any case, the tray menu a connection that
    // runs. A second quit does nothing.
    function quitClient(fromTray) {
        if (quitting)
            return
        quitting = true
        quitGraceOver = false
        if (!fromTray) {
            stopProxy(mode)
        } else if (isLinking) {
            if (currentNodeId !== "")
                stopProxy(mode)
            linkstate = 0
        }
        loginout()
        logoutTimer.start()
    }

    // The quit's second has passed: the program ends, unless a sign-out is
    // still under way, an undo of the network told as under way has still
    // to tell its outcome, or the undo notice is unread. Called again when
    // any of them changes.
    property bool quitGraceOver: false
    function quitWhenSettled() {
        if (!quitting || !quitGraceOver)
            return
        if (signingOut)
            return
        if (restoringNetwork || undoNotice.visible) {
            // What the quit waits for, in view: the window (minimised, or
            // behind others when the quit came from the tray) comes to the
            // front with it.
            if (!undoNotice.visible)
                undoNotice.open()
            window.showInFront()
            return
        }
        Qt.quit()
    }

    // --- the account's one-second tickers; each counts its own counter down ---
    property Timer userinfoDownTimer: Timer {
        objectName: "userinfoDownTimer"
        property int counter: 10
        property int total: 0
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (total >= 300) {
                counter = 10
                total = 0
                stop()
                return
            }
            if (--counter >= 0)
                return
            counter = 10
            total += 10
            updateUserInfo()
        }
    }

    property Timer loginDownTimer: Timer {
        property int counter: 20
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            counter = 20
            logining = false
            isClicked = false
            stop()
        }
    }

    property Timer logoutTimer: Timer {
        property int counter: 1
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            counter = 1
            stop()
            quitGraceOver = true
            quitWhenSettled()
        }
    }
}
