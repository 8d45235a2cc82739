#pragma once

#include "crypto/stringcipher.h"
#include "net/pacserver.h"
#include "service/localuser.h"
#include "service/replyenvelope.h"
#include "service/workpaths.h"
#include "socks/client/socksserver.h"
#include "socks/streampreamble.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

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

    // Later groups join here, each under its own heading and in its own
    // source file (programservice_<concern>.cpp): backend discovery and base
    // configuration, the login state, the node database and model, node
    // synchronisation, ping and weights, downloads, local proxy control.
    // Their slots go into a "public slots:" section below the signals.

signals:
    // relayed from the relay handle: the local SOCKS port
    void listenOn(ushort port);
    void forceLogout(QVariant msg);

private:
    void prepareFolders();
    void installHelpers();
    void installRuntimeHelpers();
    void installSeedDatabase();
    void checkDefaultRoute();
    void connectServices();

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

    // Timers: started at login, stopped at logout; their slots come with the
    // login and node synchronisation.
    QTimer m_nodeTimer;
    QTimer m_nodeTimer2;
    QTimer m_userInfoTimer;
    QTimer m_updateTimer;

    // The state of the later groups follows here, group by group.
};
