#pragma once

#include "service/updatedownload.h"
#include "service/updatepackage.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>

class QNetworkReply;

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
//   middlewarewidget_update.cpp    the offered update: download, check,
//                                  unpacking, and the replacer's start
// Later concerns (nodes, connection, update, shop, content, tickets) join in
// files of their own: middlewarewidget_<concern>.cpp.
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

    // The window's root object, once wired.
    QObject *window() const { return m_root; }

    // The reply of one API path: the raw body and the envelope's payload
    // (null when the envelope reports a failure, undefined when unreadable).
    using ReplyHandler = std::function<void(const QByteArray &body, const QJsonValue &value)>;

    // Whether the boot found a backend (login clicks are sent at once).
    bool bootFinished() const { return m_bootFinished; }
    // The device record's timer: running while signed in.
    const QTimer &recordTimer() const { return m_recordTimer; }

    // The envelope reader the reply handlers use: the payload of a successful
    // reply, else null; the forced-logout codes are announced (once).
    QJsonValue parseReply(const QByteArray &res);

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

    // --- update (middlewarewidget_update.cpp) ---
    void setNewVerisonInfo(bool forceupdate, QString tips, QString url, QString version, QString newVersionHash);
    void startDownload();
    void startNewMorvane();
    // The offered download address in the system's browser.
    void openDownloadPage();

    // Later concerns add their slots here, each under its own heading.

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

    // Update steps.
    void onUpdateDownloaded(bool ok, const QString &error);
    void onUpdatePrepared();
    void updateFailed(const QString &message, const QString &detail);

    // Window
    QObject *m_root = nullptr;
    QStringList m_failedConnections;
    int m_madeConnections = 0;

    // Reply dispatch: API path to handler.
    QHash<QString, ReplyHandler> m_replyHandlers;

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

    // Content: whether a new announcement is waiting.
    bool m_hasNewAnnouncement = false;

    // The state of the later concerns follows here, concern by concern.
};
