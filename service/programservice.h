#pragma once

#include "crypto/stringcipher.h"
#include "net/pacserver.h"
#include "service/baseconfig.h"
#include "service/localuser.h"
#include "service/replyenvelope.h"
#include "service/userinfo.h"
#include "service/workpaths.h"
#include "socks/client/socksserver.h"
#include "socks/streampreamble.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <memory>

class CandidateList;
class CommandRunner;

// The client's service core: one object that owns the work folders and data
// files, the device identity, the helper programs copied out of the
// resources, the seed node database, the saved logins, the reply envelope
// with its forced logout, and the handles of the local proxy (the relay
// program and the PAC server). Everything the window does goes through it.
//
// Construction prepares the folders and files and repairs a default route
// left behind by an earlier global mode; the boot (backend discovery) starts
// later. Main thread only, except where a member says otherwise.
//
// Its members are spread over source files by concern:
//   programservice.cpp           construction, destruction, folders, identity,
//                                helper copies, seed database
//   programservice_route.cpp     default-route check and repair
//   programservice_envelope.cpp  reply envelope and forced logout
//   programservice_logins.cpp    saved logins
//   programservice_relay.cpp     the signed-in identity and the relay handle
//   programservice_discovery.cpp backend discovery: stored address, DNS over
//                                TLS and HTTPS, picture-carried addresses
//   programservice_pictureaddresses.cpp  the picture that carries addresses
//   programservice_baseconfig.cpp  the base configuration
//   programservice_login.cpp     login, registration, account refresh, logout
class ProgramService : public QObject
{
    Q_OBJECT
public:
    // How the service reaches the operating system. Left empty, the real
    // commands and /sys/class/net; tests hand in a recording runner (owned
    // by the caller, living longer than the service) and a sysfs fixture.
    struct SystemAccess
    {
        CommandRunner *commandRunner = nullptr;
        QString sysfsRoot;
    };

    // The one service of the program, built on first use. It is destroyed
    // while the application object is (a QCoreApplication must exist).
    static ProgramService *instance();

    ProgramService();
    explicit ProgramService(const SystemAccess &system);
    ~ProgramService() override;

    // --- Identity and keys -------------------------------------------------
    // The registry values "ver" (the data version) and "uuid" (the device
    // identifier); a missing identifier is made now and kept.
    void loadDeviceSettings();
    QString deviceId() const { return m_deviceId; }
    int accountValue() const { return m_accountValue; }
    QString dohBase() const { return m_dohBase; }
    QByteArray nodeHashKey() const { return m_nodeHashKey; }
    QByteArray nodeHashIv() const { return m_nodeHashIv; }
    QByteArray imageKey() const { return m_imageKey; }
    QString helpUrl() const { return m_helpUrl; }
    int freeCountryId() const { return m_freeCountryId; }
    bool directMode() const { return m_directMode; }
    // The node database's field cipher (main thread).
    StringCipher &dbCipher() { return m_dbCipher; }
    // The user's own proxied domains, as read at start.
    QByteArray userBypassText() const { return m_userBypassText; }

    // --- Work paths ----------------------------------------------------------
    const WorkPaths &paths() const { return m_paths; }

    // --- Backend address -----------------------------------------------------
    // The base address requests go to (any thread). Backend discovery sets it.
    QString baseUrl() const;

    // --- Backend requests ----------------------------------------------------
    static QByteArray postJsonRequest(const QString &path, const QJsonObject &params,
                                      const QMap<QString, QString> &headers);

    // --- Reply envelope and forced logout -----------------------------------
    // The payload of a successful reply, else null; codes 1001 and 1002 force
    // the logout. An empty or unreadable body gives an undefined value: use
    // readReply() where success must be told apart. Any thread.
    QJsonValue parseResponseData(const QByteArray &res);
    // The whole envelope, with the forced-logout rule applied. Any thread.
    ReplyEnvelope readReply(const QByteArray &res);
    // A new session has begun: the next forced-logout code is announced
    // again. Until then, further ones are not.
    void armForcedLogout();

    // --- Saved logins --------------------------------------------------------
    void loadLocalUsers();
    void saveLocalUsers();
    // The saved logins, the one to offer first at the front.
    QList<LocalUser> &localUsers() { return m_localUsers; }

    // --- Signed-in identity and the relay handle ------------------------------
    // The signed-in user's values that streams to nodes carry and the relay
    // is started with.
    void setSessionIdentity(int userId, const QString &tokenText);
    NodeIdentity nodeIdentity() const;
    QByteArray sessionTokenBytes() const { return m_sessionTokenBytes; }
    SocksServer &socksServer() { return m_socksServer; }
    PacServer &pacServer() { return m_pacServer; }

    // --- Backend discovery -----------------------------------------------------
    // The address part of the base address (or the text the user gave).
    QString baseIp() const { return m_baseIp; }
    // Tries a base address that the user gave. It is used from now on only
    // when it answers as the backend; setBaseUrlError tells the outcome
    // (true: it answered).
    void setBaseUrl(const QString &url);
    // base plus a pseudo-random value from 0 to range - 1 (range above 0).
    static int randomInt(int base, int range);
    // One DNS-over-HTTPS query for the A records of a name: the raw JSON
    // answer, empty on failure. Any thread.
    QByteArray dohQuery(const QString &name) const;
    // The two addresses carried by the stored picture (logoFile), read by
    // remoteIpList().
    QStringList remoteIps() const { return m_remoteIps; }
    void remoteIpList();
    // Sends a backend request and returns the reply body (empty on failure).
    QByteArray sendApiRequest(const QString &path, const QByteArray &body, const QMap<QString, QString> &headers);
    // Every whole match of a regular expression, left to right.
    static QStringList regexCaptures(const QString &text, const QString &pattern);
    // True while a discovery pass runs (passes never nest).
    bool discoveryRunning() const { return m_passRunning; }
    // Milliseconds until the next retry while no backend answers; 0: none
    // scheduled.
    int discoveryRetryMs() const { return m_retryTimer.isActive() ? m_retryTimer.interval() : 0; }

    // --- Base configuration ---------------------------------------------------
    // Applies a base-configuration reply: the first call after onBoot() also
    // announces that the backend was found (onBootFinished).
    void applyBaseConfig(const QByteArray &reply);
    // What the last valid base configuration said.
    const BaseConfig &baseConfig() const { return m_baseConfig; }
    // The backend domains in use: node-database id to host.
    QMap<int, QString> domainMap() const { return m_domainMap; }

    // --- Login state ------------------------------------------------------------
    // The signed-in account (as last seen; stale after logout).
    const UserInfo &userInfo() const { return m_userInfo; }
    // Starts a login ("/api/login") or a registration ("/api/register"). The
    // reply reaches loginConfig() through the window's reply dispatch.
    void requestLogin(const QString &path, const QString &email, const QString &password, const QString &inviteCode);
    // Reads the reply of a login or registration; the result comes as
    // loginFinished.
    void loginConfig(const QByteArray &res);
    // Stops every timer of the session and forgets its token.
    void logout();
    // The headers of a request made for the signed-in user.
    QMap<QString, QString> userRequestHeaders() const;
    // The timers of the session (read-only, for the window and tests).
    const QTimer &nodeTimer() const { return m_nodeTimer; }
    const QTimer &userInfoTimer() const { return m_userInfoTimer; }
    const QTimer &updateTimer() const { return m_updateTimer; }

    // Later groups join here, each under its own heading and in its own
    // source file (programservice_<concern>.cpp): the node database and
    // model, node synchronisation, ping and weights, downloads, local proxy
    // control. Their slots go into the "public slots:" section below.

signals:
    // relayed from the relay handle: the local SOCKS port
    void listenOn(ushort port);
    void forceLogout(QVariant msg);

    // Backend discovery
    void initializated(bool ready);
    void setBaseUrlError(QVariant answered);
    // The direct channel moved to another server (types "dir", nums: the
    // count of failures so far).
    void chooseConsoleServer(QVariant types, QVariant nums);

    // Base configuration
    void onBootFinished(bool found);
    void initializateFinished(bool valid);
    void upGradeVersion(bool forceUpdate, QString tips, QString downloadUrl, QString newVersion,
                        QString newVersionHash);

    // Login state
    void loginFinished(bool islogin, bool issucced, QString msg);

public slots:
    // Backend discovery
    void onBoot();
    void onCheckUpdate();
    void toDnsParse();
    QString dnsNewServer(QString domain, QString dnsname);
    void toPicReload();

    // Base configuration
    void onBaseConfig(QJsonValue data);

    // Login state
    void onUpdateUserInfo();
    void onLogin(QByteArray res);
    void onUserGetUserInfo(QByteArray res);
    void userInfoConfig(QByteArray res);

private:
    void prepareFolders();
    void installHelpers();
    void installRuntimeHelpers();
    void installSeedDatabase();
    void checkDefaultRoute();
    void connectServices();

    // Backend discovery
    void setBackend(const QString &address, const QString &url);
    void loadBackendAddresses();
    QByteArray requestBaseConfig(const QString &baseUrl) const;
    QByteArray tryAddresses(const QStringList &addresses);
    void startDnsOverHttps();
    void waitForDnsOverHttps();
    void scheduleRetry();

    // Identity and keys
    int m_accountValue = 1;
    QString m_dohBase;
    QByteArray m_nodeHashIv;
    QByteArray m_nodeHashKey;
    QByteArray m_imageKey;
    QString m_deviceId;
    QString m_helpUrl;
    int m_freeCountryId = 1001;
    bool m_directMode = false;
    QByteArray m_userBypassText;

    // Work paths
    WorkPaths m_paths;

    // How the operating system is reached
    SystemAccess m_system;

    // Backend address (written under the lock)
    mutable QMutex m_baseUrlLock;
    QString m_baseUrl;

    // Signed-in identity
    int m_sessionUserId = 0;
    QString m_sessionTokenText;
    QByteArray m_sessionTokenBytes;

    // Saved logins
    QList<LocalUser> m_localUsers;

    // Envelope: set once a forced logout has been announced
    QAtomicInt m_forcedLogoutAnnounced{0};

    // Owned objects, in construction order
    PacServer m_pacServer;
    SocksServer m_socksServer;
    StringCipher m_dbCipher;

    // Timers: started at login, stopped at logout.
    QTimer m_nodeTimer;
    QTimer m_nodeTimer2;
    QTimer m_userInfoTimer;
    QTimer m_updateTimer;

    // Backend discovery
    QString m_baseIp;
    QMap<int, QString> m_domainMap;
    QStringList m_dnsServers;
    QStringList m_failedDnsServers;
    QStringList m_picDomains;
    QStringList m_remoteIps;
    // this pass's addresses from the DNS lookups, shared with its
    // DNS-over-HTTPS task
    std::shared_ptr<CandidateList> m_candidates;
    // DNS-over-HTTPS tasks that may still run, this pass's one, and their
    // stop flag
    QList<QFuture<void>> m_dohTasks;
    QFuture<void> m_passDohTask;
    std::shared_ptr<QAtomicInt> m_dohStop;
    bool m_bootPending = false;
    bool m_passRunning = false;
    QTimer m_retryTimer;

    // Base configuration
    BaseConfig m_baseConfig;

    // Login state
    UserInfo m_userInfo;
    QString m_loginPath;
    QString m_loginEmail;
    QString m_loginPassword;
    QString m_loginInvite;
    // counts sign-ins and sign-outs: a reply that waited across one is stale
    quint64 m_sessionGeneration = 0;
};
