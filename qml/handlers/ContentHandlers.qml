import QtQuick 2.15
import "../js/files.js" as Files

// Tickets and content: the announcements, the help entries, the guide's
// links, the agreement, the home page's pictures and the tickets with
// their replies.
//
// The handlers sit in a Connections of their own, not at the root: the
// handlers of a root Connections run in the context of the file that
// creates it, where this file's imports are unknown.
QtObject {
    objectName: "contentHandlers"

    property Connections connections: Connections {
        target: window

        function onGetAnnouce(annouceData) {
            annouceobj = annouceData
        }

        function onReQuestion(data) {
            faqobj = data
            onLoadFaq()
        }

        function onReGetHtml(titleData, data) {
            guideData = titleData
            guideModel.clear()
            var groups = titleData || []
            for (var i = 0; i < groups.length; ++i)
                if (groups[i].cname)
                    guideModel.append({ title: groups[i].cname, webcount: (groups[i].nav || []).length })
        }

        function onReAgreement(data) {
            if (data)
                agreementText = data.tos || ""
        }

        function onReceiveAdverise(ret, baseUrl) {
            if (!ret)
                return
            imagelist.clear()
            for (var i = 0; i < ret.length; ++i)
                if (ret[i].local_img_path)
                    imagelist.append({ img: Files.localFileUrl(ret[i].local_img_path), id: ret[i].id, url: ret[i].url,
                                       sort: ret[i].sort, datetime: ret[i].datetime })
        }

        function onReWorkOrder(status, msg) {
            if (status === true) {
                toast(qsTr("提交工单成功"))
                hasNewAnnouce = false
                onLoadAnnouce()
            } else {
                toast(msg)
            }
            isClicked = false
        }

        function onReGetWorkOrderReply(data) {
            oneModel.clear()
            isWorkUpdated = false
            isUpdateWorkOrdered = false
            if (!data || data.length === 0) {
                isNoData = true
                return
            }
            isNoData = false
            // texts come safe to show; pictures come as files of their own
            for (var i = 0; i < data.length; ++i)
                oneModel.append({ id: data[i].id, userid: data[i].userid, title: data[i].title,
                                  content: data[i].content,
                                  imgcontent: data[i].imgcontent ? Files.localFileUrl(data[i].imgcontent) : "",
                                  imgcontent1: data[i].imgcontent1 ? Files.localFileUrl(data[i].imgcontent1) : "",
                                  datetime: String(data[i].datetime), contact: data[i].contact || "" })
        }

        function onReCheckWorkOrderReply(data) {
            workOrderdata = data
            orderModel.clear()
            var tickets = data && data.tickets ? data.tickets : []
            for (var i = 0; i < tickets.length; ++i)
                orderModel.append({ id: tickets[i].id, userid: tickets[i].userid, title: tickets[i].title,
                                    content: tickets[i].content, datetime: tickets[i].datetime,
                                    status: tickets[i].status })
        }
    }

    // --- what the user wrote on the ticket page and could not send ---
    // A session that ends on its own (a forced logout) takes the ticket page
    // with it; what was written there is kept here, for the account that
    // wrote it, and the ticket page takes it back when that account opens
    // the tickets again. Another account never sees it: it is dropped when
    // someone else signs in. Nothing is kept for an account whose login data
    // carries no id: it could not be told from another such account. Held
    // in memory only.
    property var unsentTicket: null

    // The signed-in account, as the login data names it; empty when it has
    // no id.
    function accountKey() {
        return userId !== 0 ? String(userId) + "\n" + String(userEmail) : ""
    }

    // `draft`: {account, view, ticketId, title, description, contact,
    // pictures, replies}; replies maps a ticket's id to its unsent answer.
    function keepUnsentTicket(draft) {
        if (draft.account !== "")
            unsentTicket = draft
    }

    // The draft of the signed-in account, once; null when there is none.
    function takeUnsentTicket() {
        var draft = unsentTicket
        unsentTicket = null
        return draft !== null && draft.account !== "" && draft.account === accountKey() ? draft : null
    }

    // Called when an account has signed in.
    function dropUnsentTicketOfOthers() {
        if (unsentTicket !== null && unsentTicket.account !== accountKey())
            unsentTicket = null
    }

    function loadAnnouce() {
        if (!annouceobj) {
            togetAnnouce()
            return
        }
        annouceModel.clear()
        for (var i = 0; i < annouceobj.length; ++i) {
            var item = annouceobj[i]
            annouceModel.append({ title: item.title, content: item.content, model: [{ content: item.content }] })
        }
    }

    function loadFaq() {
        faqModel.clear()
        var groups = faqobj || []
        var first
        for (var i = 0; i < groups.length; ++i) {
            var questions = groups[i].faq || []
            if (questions.length === 0)
                continue
            var rows = []
            for (var j = 0; j < questions.length; ++j) {
                var q = questions[j]
                rows.push({ qsort: q.sort, qid: q.id, qtitle: q.title, question: q.question, answer: q.answer })
            }
            faqModel.append({ id: groups[i].id, title: groups[i].title, sort: groups[i].sort, model: rows })
            if (first === undefined)
                first = rows
        }
        initFaqModel = first
    }

    function getGuideHtml(title) {
        var result = createMode()
        var groups = guideData || []
        for (var i = 0; i < groups.length; ++i) {
            if (groups[i].cname !== title)
                continue
            var nav = groups[i].nav || []
            for (var j = 0; j < nav.length; ++j)
                result.append({ webType: groups[i].cname, webName: nav[j].title, webUrl: nav[j].link,
                                webImg: nav[j].icon, webDesc: "" })
        }
        return result
    }

    // --- the advertisement's one-second ticker ---
    property Timer advTimer: Timer {
        property int counter: 300
        interval: 1000; repeat: true; triggeredOnStart: true
        onTriggered: {
            if (--counter >= 0)
                return
            stop()
            counter = 300
        }
    }
}
