#pragma once

#include "service/globalmode.h"
#include "service/updatedownload.h"
#include "service/updatepackage.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <functional>

class NodeDetect;
class QNetworkReply;
class WindowGate;

// The bridge between the window (qrc:/qml/main.qml) and the service side.
// The window never calls the service core or the backend client itself: it
// emits its own signals, connected by signature to the slots below, and it
// gets every result as one of its own signals, to which a signal below is
// relayed. connectQmlRoot() makes those connections and starts the boot.
//
// Every asynchronous backend reply arrives in asyncFinished(), which hands it
// to the handler registered for its API path.
//
// The members are spread over source files by concern. Each concern has a
// set-up function that the constructor calls (service connections, timers,
// reply handlers) and a wiring function that connectQmlRoot() calls (the
// window's signals to its slots):
//   middlewarewidget.cpp           construction, window wiring, the relayed
//                                  signals, reply dispatch, boot, clipboard,
//                                  the backend address
//   middlewarewidget_account.cpp   login, registration, passwords, saved
//                                  login, logout, account data, device
//                                  record, head image
//   middlewarewidget_nodes.cpp     the node list for the window, node
//                                  addresses, favourites, unusual nodes,
//                                  free-node limits, the node refresh's
//                                  replies, clearing the node database
//   middlewarewidget_connection.cpp  connecting: the node probe, the local
//                                  proxy in each mode, the global mode on
//                                  its worker thread, disconnecting
//   middlewarewidget_shop.cpp      packages, purchase, payment and the
//                                  payment poller; coupons, discount codes,
//                                  card codes, the card road, invitations
//   middlewarewidget_content.cpp   advertisements and their pictures,
//                                  announcements and the new-announcement
//                                  mark, questions, terms, help pages,
//                                  customer service, the browser
//   middlewarewidget_tickets.cpp   support tickets and their pictures
//   middlewarewidget_settings.cpp  the hosts file switch, the user's own
//                                  proxied domains
//   middlewarewidget_update.cpp    the offered update: download, check,
//                                  unpacking, and the replacer's start
//
// Main thread only.
class MiddlewareWidget : public QObject
{
    Q_OBJECT
public:
    explicit MiddlewareWidget(QObject *parent = nullptr);
    ~MiddlewareWidget() override;

    // Wires the window (the QML root object) and starts the boot of the
    // service core. Called once, with the loaded window.
    void connectQmlRoot(QObject *root);

    // The wiring alone, without the boot. Every connection made by signature
    // is counted; the ones that could not be made (a signal or slot missing
    // on either side) are listed as "signal -> method" and reported on the
    // diagnostic output.
    void wireWindow(QObject *root);
    QStringList failedConnections() const { return m_failedConnections; }
    int madeConnections() const { return m_madeConnections; }
    // The window's signals among the connections made: those it emits to a
    // slot here (actions), and those a signal here is relayed to (results),
    // as normalised signatures.
    QStringList windowActions() const { return m_windowActions; }
    QStringList windowResults() const { return m_windowResults; }

    // The window's root object, once wired.
    QObject *window() const { return m_root; }

    // The reply of one API path: the raw body and the envelope's payload
    // (null when the envelope reports a failure, undefined when unreadable).
    using ReplyHandler = std::function<void(const QByteArray &body, const QJsonValue &value)>;

    // Whether the boot found a backend (login clicks are sent at once).
    bool bootFinished() const { return m_bootFinished; }
    // The device record's timer: running while signed in.
    const QTimer &recordTimer() const { return m_recordTimer; }

    // Connection state, for tests: whether the global mode is on or being
    // set up, and the timers of the connection.
    bool globalModeWanted() const { return m_globalActive; }
    // Whether a handler of the window waits for the backend (the window
    // takes no input meanwhile), and how many results wait to be told.
    bool windowWaits() const;
    int heldForWindow() const;
    // How the global mode reaches the operating system (tests hand in a
    // fake network); only while it is off. The default is the real thing.
    void useGlobalModeSystem(const GlobalMode::System &system);
    // The global mode's object, on its own thread: tests watch its signals
    // (queued to their own thread).
    const GlobalMode *globalMode() const { return m_globalMode; }
    const QTimer &bridgeWatchdogTimer() const { return m_bridgeWatchdogTimer; }
    const QTimer &nodeWeightTimer() const { return m_nodeWeightTimer; }
    // Waits until the node-list tasks that were started have ended.
    void waitForNodeListTasks();

    // The envelope reader the reply handlers use: the payload of a successful
    // reply, else null; the forced-logout codes are announced (once).
    QJsonValue parseReply(const QByteArray &res);

    // Shop state, for tests: the order id last followed, whether it is
    // still followed and how many polls it had; the package-list retries
    // pending after "Unavailable".
    QString orderId() const { return m_orderId; }
    bool orderPolling() const { return m_orderFollowing; }
    int orderPolls() const { return m_orderPolls; }
    int shopRetries() const { return m_shopRetries; }
    // Content state: the newest announcement time stamp received, and
    // whether it is newer than the one the user has seen.
    QString announcementStamp() const { return m_announcementStamp; }
    bool hasNewAnnouncement() const { return m_hasNewAnnouncement; }

signals:
    // The contract with the window. Each signal is relayed to the window's
    // signal of the same role (see kWindowRelays in middlewarewidget.cpp).
    void retBaseurl(QVariant baseIp, QVariant baseUrl);
    void getNodeLimitResult(QVariant stopTime);
    void reNodeHash(QVariant address, QVariant port);
    void errorMsgTip(QVariant code);
    void sendPayInfo(QVariant data);
    void chooseConsoleServer(QVariant types, QVariant numbers);
    void chineseBan(QVariant tip);
    void onLoginErrored(QVariant msg);
    void onRegisterErrored(QVariant msg);
    void sendNode(QVariant nodes, QVariant groups, QVariant stopTime, QVariant limitHour);
    void onLoginFinished(QVariant userData, QVariant msg, QVariant isUpgrade);
    void onGetShop(QVariant shops, QVariant payInfo, QVariant baseUrl, QVariant payType);
    void onGetShopCustomer(QVariant afterSale, QVariant preSale);
    void reAnnouce(QVariant data);
    void emailFinished(QVariant sent, QVariant msg);
    void sendAdverise(QVariant ads, QVariant baseUrl);
    void sendPurAdverise(QVariant ads, QVariant baseUrl);
    void onGetCard(QVariant data);
    void onGetCardRoad(QVariant data);
    void onRecharge(QVariant data);
    void returnUserInfo(QVariant status, QVariant userData);
    void sendDbUser(QVariant email, QVariant password);
    void headImgFinished(QVariant status, QVariant msg);
    void rechangeCardFinished(QVariant status, QVariant msg);
    void reAgreement(QVariant data);
    void useNodeFinished(QVariant isMain, QVariant islinking, QVariant isSucceed);
    void upgradeVersion(QVariant force, QVariant tips);
    void setPercentNum(QVariant percent);
    void reQuestion(QVariant data);
    void reWorkOrder(QVariant status, QVariant msg);
    void reCheckWorkOrderReply(QVariant data);
    void reGetWorkOrderReply(QVariant data);
    void reGetHtml(QVariant titles, QVariant data);
    void toSendDeviceNums(QVariant data);
    void recordWarning();
    void forceLogout(QVariant msg);
    void rePopAdverise(QVariant data);
    void initializateFinished();
    void listenPort(QVariant port);
    void setHostsFinished(QVariant isSure);
    void onBootClicked();
    void setrouteFinished();
    void dellocalFinished(QVariant done);
    void setBaseUrlError(QVariant answered);
    void sendCouponCode(QVariant data);
    void sendUseCouponCode(QVariant data);
    void sendCouponList(QVariant data);
    void sendPayOrderId(QVariant isValid, QVariant msg);
    void haveNewCoupon();
    void purchaseSuccessfully();
    // The outcome of a password change: on failure the window stays signed
    // in and shows the message.
    void changePsdFinished(QVariant changed, QVariant msg);

    // --- connection ---
    // Why a connection did not come about or ended, as the window shows it;
    // emitted before useNodeFinished(..., false) or errorMsgTip(4).
    void connectFailed(QVariant reason);
    // The global mode's tear-down, as the window's undo notice tells it.
    // Not all it changed could be undone yet: the connection is gone
    // either way, the user must hear of the network.
    void networkNotRestored(QVariant reason);
    // A wait for the tear-down ran out while it still goes on: its outcome
    // follows when it comes, once (networkRestored or networkNotRestored).
    void networkRestoring(QVariant reason);
    // Everything was undone after all, by a tear-down told as under way.
    void networkRestored(QVariant reason);
    // Whether a tear-down told as under way has still to tell its outcome:
    // true with the first, false once the last has told it.
    void networkRestoringChanged(QVariant underWay);
    // --- tickets ---
    // Whether a picture chosen for a ticket can go with it (an image by its
    // content, not too large); msg says why not.
    void workOrderPictureChecked(QVariant url, QVariant accepted, QVariant msg);

    // --- settings ---
    // The hosts switch could not be made; nothing of the user's file is lost.
    void setHostsFailed(QVariant isSure, QVariant msg);
    // Whether the minimal hosts file is in place (a backup of the user's
    // exists): told to the window when it is wired and after a failure.
    void hostsState(QVariant switched);

    // --- update (middlewarewidget_update.cpp) ---
    // The offered update could not be installed: the text the window shows.
    // The client keeps running as it is.
    void upgradeFailed(QVariant msg);

public slots:
    // --- window and boot (middlewarewidget.cpp) ---
    void setText(QVariant text);
    void getBaseUrl();
    void setBaseUrl(QVariant baseUrl);
    void onBoot();
    void onBootFinished();
    void onInitializateFinished(bool initializated);
    void asyncFinished(QNetworkReply *reply);

    // --- account (middlewarewidget_account.cpp) ---
    void onLoginClicked(QVariant userName, QVariant userPwd);
    void onRegisterClicked(QVariant userName, QVariant userPwd, QVariant inviteCode);
    void onLoginFinished(bool islogin, bool ret, QString msg);
    void getLocalUsers();
    void forgetpasswd(QVariant userEmail);
    void onChangePsd(QVariant useroldPwd, QVariant usernewPwd);
    void loginout();
    void getUserInfo();
    void getOnlineNums();
    void getRecord();
    void headImgUpload(QVariant headImgPath);

    // --- nodes (middlewarewidget_nodes.cpp) ---
    void reAllnode();
    void getNodeHash(QVariant nodeid, QVariant nodeParentid, QVariant nodeGrade);
    void nodeCollected(QVariant cname, QVariant c_id, QVariant node_id, QVariant iscollected);
    void unusualNodeid();
    void sendNodelimit(QVariant nodeid);
    void getFreeNode();
    // Removes the node database file (the next start installs the seed
    // again): dellocalFinished with 1 when it was removed, 0 when it could
    // not be; nothing when there is no file.
    void delLocalDb();

    // --- connection (middlewarewidget_connection.cpp) ---
    void changeNode(QVariant couid, QVariant nodeid, QVariant nodeip, QVariant nodeport, QVariant isGlobal,
                    QVariant isMain, QVariant islinking, QVariant nodeType);
    void NodeDetectFinished(QByteArray data, QString currentIp, int nodeid);
    void chooseNode();
    void connectServer();
    void changeGlobal_clicked(QVariant isGlobal);
    void stopPacProxy();
    void stopProxy(QVariant mode);
    void stopService();
    void onListenOn(ushort port);
    void addNodeWeights();
    void tun2socksRunning();
    // --- shop and payment (middlewarewidget_shop.cpp) ---
    // Buys a package: the window's order (JSON text) goes to the backend,
    // which completes it at once (purchaseSuccessfully) or answers with a
    // payment order (sendPayOrderId: true and the order id only for a real
    // order, else false and the backend's message).
    void onPurchaseMeal(QVariant mealData);
    // The payment address of an order or an amount ("buyid<id>pt<method>",
    // "money<amount>pt<method>"): sendPayInfo.
    void topay(QVariant msg);
    // A top-up address for an amount: onRecharge.
    void recharge(QVariant money);
    // Follows a payment order until it is paid (then the account is
    // refreshed) or until its polls run out; a new order, the logout and the
    // end of the program stop it.
    void getOrder(QVariant pay_id);

    // --- coupons, cards and invitations (middlewarewidget_shop.cpp) ---
    // The user's coupons, when there are any: sendCouponList.
    void getCoupon();
    // The user's own discount code: sendCouponCode.
    void getCouponCode();
    // Uses somebody's discount code: sendUseCouponCode with the backend's
    // message.
    void useCouponCode(QVariant couponCode);
    // The cards earned through invitations: onGetCardRoad.
    void getCardRoad();
    // The invitation poster: onGetCard, its background pictures stored
    // locally under safe names.
    void getUserCard();
    // Redeems a prepaid card code: rechangeCardFinished.
    void sendRechangeCard(QVariant cardMsg);

    // --- announcements, adverts and help content (middlewarewidget_content.cpp) ---
    // Backend rich text (announcement contents, questions and answers, the
    // terms) reaches the window already reduced to StyledText formatting
    // (richTextForWindow): show it as Text.StyledText, titles as plain text.
    void getAnnounce();
    // The user has seen the announcements: their newest time stamp is kept.
    void resetAnnTs();
    void getQuestions();
    void getUserAgreement();
    void getNewHtml();
    void getHtml();
    void connectCustomer();
    void getPopAdverise();
    // The window's one way to the system's browser (window signal
    // openUrl): http and https addresses only (openExternalUrl).
    void openUrl(QVariant url);

    // --- tickets (middlewarewidget_tickets.cpp) ---
    void checkWorkOrderRelpy();
    void commitWorkOrder(QVariant faq, QVariant desc);
    void commitWorkOrderReply(QVariant content, QVariant id, QVariant status);
    void getWorkOrder(QVariant id);
    void workOrderInfo(QByteArray res);
    // A new ticket with up to two pictures (local files or their file URLs)
    // and a contact; commitWorkOrder() is this without either.
    void commitWorkOrderWithPictures(QVariant faq, QVariant desc, QVariant pictures, QVariant contact);
    void checkWorkOrderPicture(QVariant url);

    // --- settings (middlewarewidget_settings.cpp) ---
    void setHosts(QVariant isSure);
    // The user's own proxied domains (entries separated by ",", ";" or line
    // breaks): kept in the file userBypass and served in the PAC script,
    // host names and IPv4 addresses only.
    void getCurrentNewDomianPacText(QVariant domainPacText);

    // --- update (middlewarewidget_update.cpp) ---
    void setNewVerisonInfo(bool forceupdate, QString tips, QString url, QString version, QString newVersionHash);
    void startDownload();
    void startNewMorvane();
    // The offered download address in the system's browser.
    void openDownloadPage();

    // Later concerns add their slots here, each under its own heading.

private slots:
    // A window action begins and ends (connected around each one).
    void windowActionStarts();
    void windowActionEnds();

private:
    // Connections by signature, counted and checked (see wireWindow()).
    bool link(QObject *sender, const char *signal, QObject *receiver, const char *method);
    void addReplyHandler(const QString &path, ReplyHandler handler);
    // Headers of a request made for the signed-in user.
    static QMap<QString, QString> userHeaders();

    // Set-up and wiring by concern.
    void setUpCore();
    void wireCore();
    void setUpAccount();
    void wireAccount();
    void setUpNodes();
    void wireNodes();
    void setUpConnection();
    void wireConnection();
    void setUpShop();
    void wireShop();
    void setUpContent();
    void wireContent();
    void setUpTickets();
    void wireTickets();
    void setUpSettings();
    void wireSettings();
    void setUpUpdate();
    void wireUpdate();

    // Core reply handlers.
    void onNodeLimitReply(const QJsonValue &value);

    // Account reply handlers.
    void parseUserInfo(const QJsonValue &userInfo);
    void onRecordReply(const QByteArray &body);
    void onHeadImageReply(const QByteArray &body);
    // The user data the window gets after a login.
    QJsonObject loginUserMap() const;

    // Shop: the package list (a fresh request ends any pending retry).
    void requestShop();
    void sendShopRequest();
    void onShopReply(const QByteArray &body, const QJsonValue &value);
    void retryShop();
    // Shop: one poll of the followed order, and the end of following it.
    void pollOrder();
    void stopOrderPolling();
    // Shop: the end of the session (logout) or of the program.
    void endShopSession();
    void onCouponPresenceReply(const QByteArray &body, const QJsonValue &value);
    void onInvitationReply(const QJsonValue &value);

    // Content: the announcement time stamp, asked for at each login and
    // registration click.
    void requestAnnouncementStamp();
    void onAnnouncementStampReply(const QJsonValue &value);
    void onAdvertReply(const QJsonValue &value);
    void onPurchasePictureReply(const QJsonValue &value);
    // A picture the backend names by a path below its base address, kept in
    // `folder` under a safe file name: fetched when not there yet. The local
    // path when the file is there, else empty. Without a base address the
    // path alone is fetched when `pathAloneWithoutBase`, else nothing.
    QString cachedPicture(const QString &pathText, const QString &folder, bool pathAloneWithoutBase);
    // Every element of `data` (objects) with "local_img_path" added: the
    // cached picture named by its member `key`, or "".
    QJsonArray cachePictures(const QJsonValue &data, const QString &key, const QString &folder,
                             bool pathAloneWithoutBase);
    // Whether a session is open (between a successful login and the logout).
    bool sessionOpen() const { return m_recordTimer.isActive(); }
    // A sign-out under way (it may wait for the global mode to come down):
    // loginout() does nothing else meanwhile, whoever calls it.
    bool m_signingOut = false;
    // Ticket helpers.
    QVariant ticketListForWindow(const QJsonValue &value) const;
    QVariant ticketMessagesForWindow(int ticketId, const QJsonValue &value) const;
    // Reads a picture chosen for a ticket; false with the reason the window
    // shows.
    static bool readTicketPicture(const QVariant &url, QByteArray *data, QString *type, QString *error);
    // Update steps.
    void onUpdateDownloaded(bool ok, const QString &error);
    void onUpdatePrepared();
    void updateFailed(const QString &message, const QString &detail);

    // Window
    QObject *m_root = nullptr;
    QStringList m_failedConnections;
    int m_madeConnections = 0;
    QStringList m_windowActions;
    QStringList m_windowResults;

    // Reply dispatch: API path to handler.
    QHash<QString, ReplyHandler> m_replyHandlers;

    // What the window is told, and the window's input, while a handler of
    // the window waits for the backend (ui/private/windowgate.h).
    WindowGate *m_gate = nullptr;

    // A forced logout that came while a synchronous call waited: the window
    // hears of it once the call has its answer, so that no page the session
    // took with it is destroyed under the handler that waits. It belongs to
    // the session that received it: a later session never hears of it. The
    // connection goes at once, whatever the window waits for.
    bool m_logoutHeld = false;
    QVariant m_heldLogoutMsg;
    quint64 m_heldLogoutSession = 0;
    void forceLogoutWhenIdle(const QVariant &msg);
    void tellHeldLogout();

    // Boot and deferred login: a click that came before the boot finished.
    bool m_bootFinished = false;
    bool m_loginPending = false;
    bool m_registerPending = false;
    QString m_pendingEmail;
    QString m_pendingPassword;
    QString m_pendingInvite;

    // Timers: the device record (300000 ms), the packet bridge watchdog
    // (60000 ms) and the node weights (180000 ms). Created without a period
    // and stopped; the owning concern starts them.
    QTimer m_recordTimer;
    QTimer m_bridgeWatchdogTimer;
    QTimer m_nodeWeightTimer;

    // Update offer, as the base configuration made it.
    bool m_isUpgrade = false;
    bool m_forceUpdate = false;
    QString m_upgradeTips;
    // The update under way: its download, its files, the preparation of the
    // new program (on the thread pool) and the running executable.
    QString m_downloadUrl;
    QString m_newVersion;
    QString m_newVersionHash;
    UpdatePackage::Files m_updateFiles;
    QString m_currentExecutable;
    UpdateDownload m_updateDownload;
    QFutureWatcher<UpdatePackage::Result> m_updatePreparation;
    bool m_updating = false;

    // Global mode: the next bridge start after a logout counts as a first
    // start again.
    bool m_firstBridgeRun = true;

    // Content: whether a new announcement is waiting, and the newest
    // announcement time stamp received ("0": none yet).
    bool m_hasNewAnnouncement = false;
    QString m_announcementStamp = QStringLiteral("0");

    // Shop: the order of the last purchase (the window's JSON text, sent to
    // both purchase steps), the payment order followed, its poll timer, the
    // polls made, the last status read and the run (a new run makes an
    // answer of an earlier one stale); the package list's retries after
    // "Unavailable".
    QByteArray m_purchaseText;
    QString m_orderId;
    QTimer m_orderPollTimer;
    bool m_orderFollowing = false;
    int m_orderPolls = 0;
    int m_orderStatus = 0;
    quint64 m_orderRun = 0;
    QTimer m_shopRetryTimer;
    int m_shopRetries = 0;

    // --- nodes ---
    // Starts reAllnode on the global thread pool (the boot does).
    void startNodeListTask();
    // The node list of the moment, built from a copy of the model.
    void buildNodeList(qint64 stopTime, qint64 limitHours, int userGrade, int userRecharge,
                       const QList<int> &failedIds);
    QList<QFuture<void>> m_nodeListTasks;
    // The node the last getNodeHash asked for.
    int m_hashNodeId = 0;
    int m_hashCountryId = 0;
    int m_hashGrade = 0;
    // Nodes whose probe failed (today's unusual ones included), those the
    // unusual-node record knows, and those not reported yet (comma-separated).
    QList<int> m_failedIds;
    QList<int> m_reportedIds;
    QString m_unreportedIds;

    // --- connection ---
    void startProbe(const QString &address);
    void dropProbe();
    // Sign-out and forced logout: the connect request under way is called
    // off (its probe, its relay's start, a global mode being set up) and
    // whatever came up is taken down: relay, global mode, PAC server and
    // system proxy.
    void endConnection();
    void recordFailedProbe(int nodeId);
    bool freeNodeExpired() const;
    // The relay for the current node; false (with the reason sent to the
    // window) when it does not come about.
    bool startRelay();
    void finishConnect(bool succeeded, const QString &reason);
    void startGlobalMode();
    void onGlobalStarted(quint64 request, bool ok, int failure, const QString &detail);
    void onNodeMoved(quint64 request, bool ok);
    void onBridgeLost(int failure, const QString &detail);
    void onGlobalStopped(quint64 request, bool clean, int failure);
    // Asks the global mode to go (a start under way is called off): the
    // tear-down under way from now on, its outcome told by the notice.
    void takeGlobalModeDown();
    // What a failed connect that waited for the tear-down tells beside its
    // own failure: still under way when the wait ran out (the notice tells
    // the outcome when it comes), or the outcome (GlobalMode::Failure,
    // NoFailure when everything is undone), which the notice has been told
    // when it is not NoFailure.
    struct FailedConnectTearDown
    {
        bool underWay = false;
        int failure = 0;
    };
    // A connect that failed with the global mode up takes it down and waits
    // (bounded) for the outcome, to tell it with its own report. False when
    // something came meanwhile (a stop, a sign-out, a new connect, a quit):
    // that has the last word, and a failed undo is the notice's to tell.
    bool takeGlobalModeDownForFailedConnect(FailedConnectTearDown *outcome);
    // A connect in the smart or browser-global mode first undoes what the
    // global mode left (recorded in its journal, or held while the journal
    // cannot be written), and waits for it (bounded); the notice tells a
    // failed undo. False when something newer overtook the connect
    // meanwhile (its serial moved on).
    bool takeUpGlobalLeftovers(quint64 connectSerial);
    // Remembers whether the last outcome left changes in place.
    void noteUndoOutcome(int failure);
    // The connect that waits for the tear-down has been overtaken: a failed
    // outcome it holds is told now, a later one when it comes.
    void handTearDownToNotice();
    // Whether the failed connect that waits for the tear-down tells its
    // outcome: nothing newer has come since it began to wait.
    bool connectTellsTearDown() const;
    // A wait for the tear-down ran out: the window hears that it goes on,
    // and its outcome, whatever it is, from the notice when it comes.
    void tellTearDownUnderWay();
    // The outcome of a tear-down that the notice tells: a failure always,
    // a success only when it had been told as under way.
    void tellTearDownOutcome(bool underWayTold, bool clean, int failure);
    void tellNotRestored(int failure);
    void makeGlobalMode(const GlobalMode::System &system);
    // Until the last stop of the global mode has ended (a start under way
    // called off, what came up undone), at most client/globalModeDownWaitMs;
    // the window's events are handled meanwhile. False when it still goes
    // on.
    bool waitForGlobalModeDown();
    void stopGlobalMode();
    // The last changeNode's node and values.
    QString m_nodeAddress;
    int m_nodePort = 0;
    int m_nodeId = 0;
    int m_countryId = 0;
    QVariant m_mode;
    QVariant m_isMain;
    QVariant m_islinking;
    // The probe of the current request; a newer request drops it.
    QPointer<NodeDetect> m_probe;
    quint64 m_probeRequest = 0;
    quint16 m_socksPort = 0;
    bool m_relayStarted = false;
    // Moved on by every start of the relay for a connection and by every
    // stop. The window takes input while the relay starts: a start that
    // finds another number afterwards has been overtaken (by a stop, a
    // sign-out or a newer connection, which took over what it began).
    quint64 m_connectSerial = 0;
    // The global mode: its worker thread and object, whether it is wanted
    // (set up or being set up), the node its host route leads to, and the
    // request its results must answer to be current.
    QThread m_globalThread;
    GlobalMode *m_globalMode = nullptr;
    bool m_globalActive = false;
    bool m_globalReportPending = false;
    QString m_globalNodeAddress;
    quint64 m_globalRequest = 0;
    // The tear-down of the global mode: the last stop asked for, whether its
    // outcome is still to come and what it was, and who tells a failed undo:
    // the window's notice, the failed connect that waits for it (as long as
    // the connection's numbers below stay as they were when it began to
    // wait: anything newer has taken over), or nobody, once it is told.
    struct GlobalTearDown
    {
        enum class Teller { Notice, Connect, Told };
        quint64 request = 0;
        bool pending = false;
        // the window was told that it goes on: its outcome is told either way
        bool underWayTold = false;
        int failure = 0; // GlobalMode::Failure, NoFailure when all is undone
        Teller teller = Teller::Notice;
        quint64 connectSerial = 0;
        quint64 globalRequest = 0;
        quint64 probeRequest = 0;
    };
    GlobalTearDown m_tearDown;
    // Stops replaced by a newer one before their outcome came, by request:
    // each still tells its outcome, as its record says, once.
    QHash<quint64, GlobalTearDown> m_overtakenTearDowns;
    // Tear-downs told as under way whose outcome is still to be told.
    int m_tearDownsUnderWay = 0;
    // The last start, stop or loss of the global mode left changes in place
    // (recorded, or held in memory while its journal cannot be written).
    bool m_globalLeftovers = false;

    // The state of the later concerns follows here, concern by concern.

    // Settings: the hosts file's folder.
    QString m_hostsDir;
};
