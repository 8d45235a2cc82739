#pragma once

#include "crypto/stringcipher.h"
#include "net/pacserver.h"
#include "service/baseconfig.h"
#include "service/country.h"
#include "service/localuser.h"
#include "service/nodeaddress.h"
#include "service/proxymode.h"
#include "service/replyenvelope.h"
#include "service/userinfo.h"
#include "service/workpaths.h"
#include "socks/client/socksserver.h"
#include "socks/streampreamble.h"

#include <QAtomicInt>
#include <QAtomicInteger>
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

#include <functional>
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
//   programservice_nodes.cpp     the node model and its lock
//   programservice_nodedb.cpp    the node database
//   programservice_downloads.cpp the downloaded PAC script and pictures, the
//                                user's own proxied domains
//   programservice_localproxy.cpp local proxy control (PAC server, relay,
//                                system proxy) in each proxy mode
//   programservice_discovery.cpp backend discovery: stored address, DNS over
//                                TLS and HTTPS, picture-carried addresses
//   programservice_baseconfig.cpp  the base configuration
//   programservice_login.cpp     login, registration, account refresh, logout
//   programservice_nodesync.cpp  node synchronisation and the node workers
//   programservice_dynamicnodes.cpp  dynamic node data (the free nodes) and
//                                node hashes
//   programservice_recommended.cpp  the recommended nodes
//   programservice_nodeuse.cpp   favourites, unusual nodes, node-limit
//                                notice, ping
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
    // Changes with every sign-in and every sign-out: what belongs to one
    // session is told from what belongs to a later one. Main thread.
    quint64 sessionGeneration() const { return m_sessionGeneration; }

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

    // --- Node model and its lock ----------------------------------------------
    // Countries with their nodes, in creation order, plus the pseudo-countries
    // of the free (1001) and the recommended (1000) nodes.
    //
    // One lock guards the whole model (the containers below and every Country
    // and Node) for every reader and writer on any thread; hold it across a
    // whole update or a whole read, and copy values out while holding it. The
    // operations of this group expect the caller to hold it, except where a
    // comment says otherwise. A thread that also writes the node database
    // takes the model lock first.
    //
    // A worker that computes a change without the lock notes modelGeneration()
    // when it starts and applies its result only when the generation is still
    // the same once it holds the lock: clearModel() (the logout) moves it on,
    // so that a late result never refills an emptied model.
    static constexpr int recommendedCountryId = 1000;
    QMutex &modelLock() { return m_modelLock; }
    quint64 modelGeneration() const { return m_modelGeneration.loadAcquire(); }
    // Empties the model (countries, their nodes, the weights and first
    // countries of nodes) and moves the generation on. Takes the lock itself.
    void clearModel();

    // The country of that id; a new one (given values, appended) when there
    // is none. An existing country keeps its values.
    Country *getOrCreateCountry(int id, int sort, const QString &name, const QString &icon);
    Country *findCountry(int id) const;
    // Destroys the country and its nodes; nothing for an unknown id.
    void removeCountry(int id);
    // The free-node pseudo-country, created (sort 0, "free") when missing.
    Country *freeCountry();
    // Records that the node now belongs to `countryId`: a copy left in the
    // country it was known in before is hidden (not effected), and the
    // node's country follows.
    void moveNode(int nodeId, int countryId);
    // Chooses a node for the direct channel, at random, that has not been
    // tried before (at most five draws); true when one was chosen. Its
    // address and port then are directServerAddress() and directServerPort().
    bool pickRandomNode();

    const QList<int> &countryIds() const { return m_countryIds; }
    const QList<Country *> &countries() const { return m_countries; }
    const QMap<int, Country *> &countryMap() const { return m_countryMap; }
    // node id -> weight, for weights above 0
    QMap<int, int> &nodeWeights() { return m_nodeWeights; }
    // node id -> the country the node was first seen in
    QMap<int, int> &nodeCountryIds() { return m_nodeCountryIds; }
    QStringList triedDirectHosts() const { return m_triedDirectHosts; }
    QString directServerAddress() const { return m_directServerAddress; }
    quint16 directServerPort() const { return m_directServerPort; }
    // Nodes take the Chinese texts when set, the English ones otherwise
    // (set at boot, before the node database is loaded).
    bool chineseNames() const { return m_chineseNames; }
    void setChineseNames(bool chinese) { m_chineseNames = chinese; }

    // --- Node database ---------------------------------------------------------
    // dat/runtime1.0.7.dat through Qt's SQLite driver; see NodeDatabase for
    // connections, bound values and change sets. The writers below are
    // change sets of their own and return whether they were kept.

    // Fills the model and the stored backend data from the file: countries
    // and their nodes, the backend domains, the stored base address, the DNS
    // servers, the picture URLs and the time stamp of the last node
    // synchronisation. Main thread; takes the model lock itself, for the
    // model's part only. False when the file could not be read (what was read
    // is applied all the same).
    bool loadNodeDatabase();
    // Closes the kept connection (before the file is removed, for example).
    void closeRuntimeDatabase();

    // Adds 1 to the node's weight in the file and notes the sum in
    // nodeWeights(). Takes the model lock itself.
    bool addNodeWeight(int nodeId);
    // The favourite mark of the rows of that id whose name (Chinese or
    // English, as chineseNames() says) is `name`. countryId is not used.
    bool updateNodeCollected(const QString &name, int countryId, int nodeId, bool collected);
    // The node's address, port and grade, enciphered.
    bool saveNodeAddress(int nodeId, const QString &ip, int port, int grade);
    // The last working backend address and the picture URLs (row 1 of t_ip
    // and of t_picurl), enciphered.
    bool saveBaseIp(const QString &ip);
    bool savePicDomain(const QString &domain);
    bool updateNodePing(int nodeId, int ping);

    // What loadNodeDatabase() read besides the model.
    QString baseIp() const { return m_baseIp; }
    QMap<int, QString> domainMap() const { return m_domainMap; }
    QStringList dnsServers() const { return m_dnsServers; }
    QStringList picDomains() const { return m_picDomains; }
    qint64 lastNodeTimestamp() const { return m_lastNodeTimestamp; }
    int timestampRowId() const { return m_timestampRowId; }

    // A whole dotted IPv4 address, every part 0 to 255.
    static bool isIP(const QString &text);
    // A backend domain as stored: "scheme://host[:port]" gives host; a text
    // without "//" is cut at its first ":".
    static QString stripHost(const QString &text);

    // --- Downloads ---------------------------------------------------------------
    // Files fetched over HTTP(S) into the work folder. Every transfer has a
    // time limit (client/downloadTimeoutMs) and a size limit
    // (client/downloadMaxBytes); files are replaced as a whole.

    // The base configuration's "pac_version": when it differs from the
    // version stored with the last PAC script ("pacVersion"), fetches
    // <base address>/pac.pac. The script is kept, served from then on and its
    // version stored only when it arrived whole and is a PAC script; else
    // the old script and version stay, and the next announcement tries
    // again. True when the script of that version is in place. A call made
    // while a fetch is under way (from the window, during that fetch's wait)
    // fetches nothing and returns false.
    bool updatePacFile(const QString &serverVersion);
    // The version stored with the PAC script in use ("1" until one came).
    QString pacVersion() const;

    // The two backend addresses carried in the last 20 bytes of the stored
    // picture (logoFile), read by remoteIpList(). toPicReload() fetches the
    // picture first; discovery empties the list before it does.
    QStringList remoteIps() const { return m_remoteIps; }
    void clearRemoteIps() { m_remoteIps.clear(); }
    void remoteIpList();
    // The addresses in a picture's bytes: the first 8 of its last 20 bytes
    // are two IPv4 addresses. None for a picture shorter than that.
    static QStringList addressesFromPicture(const QByteArray &picture);

    // Where a picture named by the backend goes: `folder` + "/" + the part of
    // `pathText` after its last "/", kept to the characters [A-Za-z0-9._-].
    // A name that lost characters gets a short hash of the whole path, so
    // that no two pictures share a file. Empty when the path names no file
    // (it ends in "/", ".", "..", or is empty).
    static QString downloadPath(const QString &folder, const QString &pathText);

    // The user's own proxied domains: commas become semicolons, the text
    // replaces the file userBypass, then setDomainPacText().
    bool saveUserDomains(const QString &text);
    // The entries (separated by ";" or line breaks) as members of the PAC
    // script's proxied-domain object: IPv4 addresses as they are, host names
    // shortened to their last two labels. Anything else is left out.
    void setDomainPacText(const QString &text);
    static QString domainPacMembers(const QString &text);

    // --- Local proxy control -----------------------------------------------------
    // The local proxy for a chosen node: the relay (vexaloserver on
    // 127.0.0.1:1080), the PAC server and the system proxy, for the proxy
    // modes of ProxyMode. Each operation returns false, with the reason in the
    // log, when its part did not come about.
    //
    // Modes 0 and 1: startLocalProxy, launchServerProcess, applyProxyMode.
    // Mode 2: setGlobalMode(true), startLocalProxy, then the global mode's
    // set-up, whose end starts the relay.
    bool globalMode() const { return m_globalMode; }
    void setGlobalMode(bool global) { m_globalMode = global; }
    // Hands the node (a numeric address) to the relay handle, announces the
    // SOCKS port and, unless in global mode, starts the PAC server.
    bool startLocalProxy(const QString &nodeAddress, quint16 nodePort);
    // Points the system proxy at the PAC server's script for the mode (0 or
    // 1), starting the PAC server when it does not listen; any other mode
    // leaves the system proxy off.
    bool applyProxyMode(int mode);
    // Starts the relay for the node (stopping any running one first); true
    // once 127.0.0.1 accepts on the relay's port.
    bool launchServerProcess();
    bool stopServerProcess();
    // Turns the system proxy off (when asked), forgets the node and closes
    // the PAC server. False when the system proxy could not be turned off.
    bool stopLocalProxy(bool clearProxy);
    QString nodeAddress() const { return m_nodeAddress; }
    quint16 nodePort() const { return m_nodePort; }
    // The PAC URL of a mode for the PAC server's port; empty for mode 2.
    static QString pacUrl(int mode, quint16 pacPort);

    // --- Backend discovery -----------------------------------------------------
    // The stored base address, the backend domains, the DNS-over-TLS
    // resolvers and the picture URLs come from the node database
    // (loadNodeDatabase); the picture's addresses from the downloads.
    // Tries a base address that the user gave. It is used from now on only
    // when it answers as the backend; setBaseUrlError tells the outcome
    // (true: it answered).
    void setBaseUrl(const QString &url);
    // base plus a pseudo-random value from 0 to range - 1 (range above 0).
    static int randomInt(int base, int range);
    // One DNS-over-HTTPS query for the A records of a name: the raw JSON
    // answer, empty on failure. Any thread.
    QByteArray dohQuery(const QString &name) const;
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

    // --- Node refresh --------------------------------------------------------
    // At login and on the node timer the node list is brought up to date in
    // three steps, each started by the end of the one before, also after a
    // failed reply:
    //   onTimeToUpdateNode: the node changes since the last synchronisation;
    //     the reply goes to nodeModifyNodeDataConfig, whose pool worker
    //     applies it and ends in updatePingValueFinished;
    //   getDynamicNodeData: the free nodes and the free service's limits;
    //     the reply goes to dynamicNodeDataConfig, whose worker ends in
    //     toGetRecommendNodes;
    //   getRecommendNodes: the backend's ranking; the reply goes to
    //     recommendnodeConfig, whose worker builds the recommended group and
    //     ends in updateNode, on which the window rebuilds its node list.
    // The window's reply dispatch hands the three replies to the *Config
    // slots (and the direct channel's to the on* slots). A worker computes
    // without the model lock and applies its result under it in one go;
    // results that come after the logout are dropped and end the chain, and
    // a result older than one already applied is dropped. A worker's
    // scalar results reach the service's members on the main thread.

    // Opens a node hash: Base64, then AES-128-CBC under the node-hash key and
    // vector (the ASCII bytes of client/nodeHashKey and client/nodeHashIv).
    // The plaintext still carries its padding; empty when it does not open.
    // Any thread.
    QByteArray decryptNodeHash(const QString &hash) const;
    // The address a node hash carries; empty when it carries none. Any thread.
    NodeAddress nodeAddressFromHash(const QString &hash) const;

    // The free service's limits from the last dynamic node data: the stop
    // time (seconds since the epoch, 0: none), the hours of use when there
    // is no stop time, and the node classes counted as crowded.
    qint64 freeStopTime() const { return m_freeStopTime; }
    qint64 freeLimitHour() const { return m_freeLimitHour; }
    QStringList crowdedNodeClasses() const { return m_crowdedNodeClasses; }
    // Set once a recommended-node reply was taken (kept until exit).
    bool recommendedReceived() const { return m_recommendedReceived; }
    // How often in a row the recommended-node request was asked again after
    // "Unavailable" or no answer; 0 when no retry is pending.
    int recommendRetries() const { return m_recommendRetries; }

    // Waits until every node worker that was started has ended.
    void waitForNodeTasks();

    // Asks the backend for the address of a node (on a pool thread). The
    // reply is applied to that node by nodeHashConfig() on the main thread,
    // which ends in nodeHashFinished; replies that come out of order land on
    // the node each was asked for.
    void getNodeHash(int nodeId, int countryId, int grade);
    // Applies a node-hash reply to the node it was asked for: a valid address
    // is stored (the node database, unless it is a free node) and set on
    // every copy of the node in the model; anything else changes nothing.
    // Returns the address the reply gave (empty when none) and emits
    // nodeHashFinished with it. Main thread.
    NodeAddress nodeHashConfig(int nodeId, int countryId, int grade, const QByteArray &res);

    // --- Node use ---------------------------------------------------------------
    // The user's favourite mark on the node in that country (model, when
    // both exist) and in the node database (by updateNodeCollected); false
    // when the database could not be written.
    bool nodeCollected(const QString &name, int countryId, int nodeId, bool collected);
    // Today's unusual nodes, as the unusual-node file lists them: the ids
    // after "yyyy-MM-dd:" when the date is today's, each once. A file of
    // another day is deleted. The content read last is kept, so a file that
    // disappears later in the day still counts.
    QList<int> readUnusualNodes();
    // Reports the unusual nodes (ids joined by ",") to the backend; the
    // reply is waited for and not read.
    void reportUnusualNodes(const QString &nodeIds);
    // Tells the backend that a free node reached its limit; the reply comes
    // through the window's reply dispatch.
    void notifyNodeLimit(int nodeId);
    // Round-trip time in milliseconds to an IPv4 address through the system
    // ping command (at most about 1 s); 999 when there is none.
    int pingHost(const QString &host);

signals:
    // Node refresh: the three steps' ends.
    void updatePingValueFinished();
    void toGetRecommendNodes();
    void updateNode();
    // A node-hash reply, applied to the node it was asked for.
    void nodeHashFinished(int nodeId, int countryId, QString ip, int port);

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
    // Node database: one t_node row more, or fewer.
    bool addDbNode(int id, QString name, QString ip, int port, int grade, int ping, int c_id, QString info,
                   int country_sort, int sort, bool isCollected, QString name_en, QString info_en,
                   int onlyRechargeShowInt);
    bool deleteDbNode(int cid, int nodeid);

    // Downloads: fetches `url` into `imglastPath` (inside the work folder);
    // false, with the file left as it was, on any failure.
    bool saveImage(QString url, QString imglastPath);
    // Fetches the first picture URL into logoFile, then reads the addresses
    // it carries when none are known yet.
    void toPicReload();

    // Backend discovery
    void onBoot();
    void onCheckUpdate();
    // The DNS-over-TLS lookups of every backend host, waited for; their
    // addresses join the pass's candidates.
    void toDnsParse();
    QString dnsNewServer(QString domain, QString dnsname);

    // Base configuration
    void onBaseConfig(QJsonValue data);

    // Login state
    void onUpdateUserInfo();
    void onLogin(QByteArray res);
    void onUserGetUserInfo(QByteArray res);
    void userInfoConfig(QByteArray res);

    // Node refresh. The do* slots apply one reply on the calling thread.
    void onTimeToUpdateNode();
    void nodeModifyNodeDataConfig(QByteArray res);
    void onNodeModifyNodeData(QByteArray res);
    void doNodeModifyNodeDataConfig(QByteArray res);
    void getDynamicNodeData();
    void dynamicNodeDataConfig(QByteArray res);
    void onDynamicNodeData(QByteArray res);
    void dodynamicNodeDataConfig(QByteArray res);
    void getRecommendNodes();
    void recommendnodeConfig(QByteArray res);
    void onGetrecommendnode(QByteArray res);
    void doRecommendnodeConfig(QByteArray res);

    // Node use: measures every node with pingHost() and stores the times in
    // the node database (nothing connects it).
    void onAsyncUpdatePing();

private:
    // What a node worker takes along from the main thread.
    struct NodeTask
    {
        quint64 generation = 0; // the model's, when the reply came
        quint64 sequence = 0;   // arrival order among replies of its kind
        bool chineseNames = false;
        qint64 lastNodeTimestamp = 0;
        int userGrade = 0;
    };
    NodeTask nodeTask(quint64 sequence) const;
    // A reply may start a worker only while a session is open.
    bool signedIn() const { return !m_sessionTokenText.isEmpty(); }
    void startNodeTask(std::function<void()> work);
    // Runs `work` on the main thread: now when called there, else queued.
    void onMainThread(std::function<void()> work);
    ReplyEnvelope readReplyAs(const QByteArray &res, bool directMode);

    // The workers' bodies and their ends on the main thread.
    void applyNodeChanges(const QByteArray &res, const NodeTask &task);
    void applyDynamicNodeData(const QByteArray &res, const NodeTask &task);
    void applyRecommendedNodes(const QByteArray &res, const NodeTask &task);
    void sendRecommendRequest();
    void retryRecommendNodes();

    void prepareFolders();
    void installHelpers();
    void installRuntimeHelpers();
    void installSeedDatabase();
    void checkDefaultRoute();
    void connectServices();

    // Backend discovery
    void setBackend(const QString &address, const QString &url);
    QByteArray requestBaseConfig(const QString &baseUrl) const;
    QByteArray tryAddresses(const QStringList &addresses);
    // The backend hosts to look up, each once, in the domains' order.
    QStringList dotHosts() const;
    void startDnsOverHttps();
    void waitForDnsOverHttps();
    void scheduleRetry();

    // Base configuration
    bool storeBaseConfig(const BaseConfig &config);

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

    // Node model (under m_modelLock)
    QMutex m_modelLock;
    QAtomicInteger<quint64> m_modelGeneration{0};
    QList<int> m_countryIds;
    QList<Country *> m_countries;
    QMap<int, Country *> m_countryMap;
    QMap<int, int> m_nodeWeights;
    QMap<int, int> m_nodeCountryIds;
    QStringList m_triedDirectHosts;
    QString m_directServerAddress;
    quint16 m_directServerPort = 0;
    bool m_chineseNames = false;

    // Node database
    QString m_baseIp;
    QMap<int, QString> m_domainMap;
    QStringList m_dnsServers;
    QStringList m_picDomains;
    qint64 m_lastNodeTimestamp = 0;
    const int m_timestampRowId = 1;

    // Downloads: the addresses of the stored picture; set while a PAC script
    // is being fetched (the window takes input meanwhile)
    QStringList m_remoteIps;
    bool m_pacFetching = false;

    // Local proxy control
    bool m_globalMode = false;
    QString m_nodeAddress;
    quint16 m_nodePort = 0;

    // Backend discovery
    QStringList m_failedDnsServers;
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

    // Node refresh
    QList<QFuture<void>> m_nodeTasks;
    // set while the service is destroyed: workers hand nothing over
    QAtomicInt m_closing{0};
    // one synchronisation at a time, from its first statement to its last
    // model change
    QMutex m_syncLock;
    quint64 m_dynamicReplies = 0;   // main thread
    quint64 m_recommendReplies = 0; // main thread
    quint64 m_dynamicApplied = 0;   // under m_modelLock
    quint64 m_recommendApplied = 0; // under m_modelLock
    qint64 m_freeStopTime = 0;
    qint64 m_freeLimitHour = 0;
    QStringList m_crowdedNodeClasses;
    bool m_recommendedReceived = false;
    int m_recommendRetries = 0;
    QTimer m_recommendRetryTimer;

    // Node use: the unusual-node file's content as read last
    QByteArray m_unusualNodeContent;

    // Login state
    UserInfo m_userInfo;
    QString m_loginPath;
    QString m_loginEmail;
    QString m_loginPassword;
    QString m_loginInvite;
    // counts sign-ins and sign-outs: a reply that waited across one is stale
    quint64 m_sessionGeneration = 0;
};
