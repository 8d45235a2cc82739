/*
 * Builds the program's one service object and takes it apart again. Construction reads the keys
 * from the settings, loads or makes the device identifier, derives the work paths, then creates
 * folders, copies helpers and the seed node database, clears the system proxy, checks the default
 * route, reads saved logins and the bypass file, and wires the signals last. Paths must exist
 * before any folder or file step. The destructor raises the stop flags, waits for background
 * tasks, stops timers and servers, empties the model and detaches the backend client's callbacks,
 * so that they never reach a destroyed object.
 */
#include "service/programservice.h"

#include "core/appconstants.h"
#include "core/appsettings.h"
#include "core/folderfunctions.h"
#include "net/apiservice.h"
#include "net/systemproxy.h"
#include "service/nodedatabase.h"
#include "service/private/candidatelist.h"
#include "service/private/helpercopy.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include <memory>

namespace {

// The node database needs owner read and write; kOwnerAll adds execute for the helper programs
// copied out of the resources.
constexpr QFileDevice::Permissions kOwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerAll = kOwnerReadWrite | QFileDevice::ExeOwner;

const QString kCarried = QStringLiteral(":/assets/");
const QString kSeedDatabase = QStringLiteral(":/assets/node.db");

// Set once by instance(); destroyService() deletes it and sets it to null, so instance() returns
// null after the application object is gone.
ProgramService *g_service = nullptr;

void destroyService()
{
    // Runs as a Qt post routine, while the application object is destroyed.
    delete g_service;
    g_service = nullptr;
}

QString setting(const char *key)
{
    return AppSettings::instance().string(QString::fromLatin1(key));
}

// mkpath also creates missing parent folders and succeeds when the folder already exists; a
// failure is only logged and construction goes on.
void makePath(const QString &path)
{
    if (!QDir().mkpath(path))
        qWarning().noquote() << "folders:" << path << "cannot be created";
}

} // namespace

// The static initialiser runs once, thread-safely, so only one service is ever built; every later
// call just reads g_service.
ProgramService *ProgramService::instance()
{
    static ProgramService *const service = [] {
        Q_ASSERT_X(QCoreApplication::instance(), "ProgramService::instance",
                   "the service lives as long as the application object");
        g_service = new ProgramService;
        qAddPostRoutine(destroyService);
        return g_service;
    }();
    Q_UNUSED(service)
    return g_service;
}

ProgramService::ProgramService() : ProgramService(SystemAccess()) {}

// An empty sysfsRoot falls back to the real /sys/class/net, so a default SystemAccess reaches the
// live system.
ProgramService::ProgramService(const SystemAccess &system)
    : m_system(system), m_candidates(std::make_shared<CandidateList>()), m_dohStop(std::make_shared<QAtomicInt>(0))
{
    if (m_system.sysfsRoot.isEmpty())
        m_system.sysfsRoot = QStringLiteral("/sys/class/net");

    // The keys are taken as their Latin-1 bytes; a missing setting gives empty keys.
    m_dohBase = setting("client/dohBase");
    m_nodeHashIv = setting("client/nodeHashIv").toLatin1();
    m_nodeHashKey = setting("client/nodeHashKey").toLatin1();
    m_imageKey = setting("client/imageKey").toLatin1();
    m_helpUrl = setting("client/helpUrl");
    m_dbCipher.setKey(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    m_userInfo.setToken(setting("client/signedOutToken"));

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    loadDeviceSettings();
    // The runtime location of this platform is the home folder: it must
    // survive a restart, since network.config repairs a route after one.
    m_paths = WorkPaths::derive(WorkPaths::workFolder(appData, QCoreApplication::applicationName()),
                                WorkPaths::runtimeFolder(QDir::homePath()));
    qDebug().noquote() << "work folder:" << m_paths.workDir;

    // The folders come first, because the helper copies and the seed database are written into
    // them.
    prepareFolders();
    installHelpers();
    installSeedDatabase();
    makePath(m_paths.downloadDir);

    clearSystemProxy();

    // mkdir fails on a folder that already exists, so the warning is given only when the path is
    // still not a directory afterwards.
    if (!QDir().mkdir(m_paths.runtimeDir) && !QFileInfo(m_paths.runtimeDir).isDir())
        qWarning().noquote() << "folders:" << m_paths.runtimeDir << "cannot be created";
    checkDefaultRoute();
    installRuntimeHelpers();

    loadLocalUsers();
    // A missing bypass file leaves m_userBypassText empty.
    QFile bypass(m_paths.userBypassFile);
    if (bypass.open(QIODevice::ReadOnly))
        m_userBypassText = bypass.readAll();

    // Runs last, so the relay handle and the PAC file receive the paths as they were finally
    // derived.
    connectServices();
}

ProgramService::~ProgramService()
{
    // DNS-over-HTTPS tasks end after their current query at most.
    m_closing.storeRelease(1);
    // The stop flag is raised before the wait, so each DNS-over-HTTPS task ends after its current
    // query instead of running on.
    m_dohStop->storeRelease(1);
    for (QFuture<void> &task : m_dohTasks)
        task.waitForFinished();
    waitForNodeTasks();
    m_retryTimer.stop();
    m_recommendRetryTimer.stop();
    m_nodeTimer.stop();
    m_nodeTimer2.stop();
    m_updateTimer.stop();
    m_userInfoTimer.stop();
    // Done again here, so the system is not left pointing at a local proxy that is about to close.
    clearSystemProxy();
    m_socksServer.clearRemote();
    m_pacServer.close();
    m_socksServer.shutdown();
    // clearModel() also moves the model generation on, so a late worker result is not applied to
    // the emptied model.
    clearModel();
    NodeDatabase::removeKept();

    // The backend client outlives the service: it must not call back into it.
    ApiService *api = ApiService::instance();
    api->setBaseUrlSource(nullptr);
    api->setDeviceIdSource(nullptr);
}

void ProgramService::loadDeviceSettings()
{
    QSettings registry(QSettings::NativeFormat, QSettings::UserScope, AppConstants::productDirName,
                       QStringLiteral("R"));
    // The version is written only when it differs, which avoids a needless write at each start.
    if (registry.value(QStringLiteral("ver")).toString() != WorkPaths::dataVersion)
        registry.setValue(QStringLiteral("ver"), WorkPaths::dataVersion);
    const QString uuid = registry.value(QStringLiteral("uuid")).toString();
    if (!uuid.isEmpty()) {
        m_deviceId = uuid;
    } else {
        m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        registry.setValue(QStringLiteral("uuid"), m_deviceId);
    }
    // sync() flushes the writes; status() is checked afterwards, so a registry that cannot be
    // written is logged and not silently ignored.
    registry.sync();
    if (registry.status() != QSettings::NoError)
        qWarning().noquote() << "device settings cannot be written to" << registry.fileName();
}

void ProgramService::prepareFolders()
{
    makePath(m_paths.workDir);
    makePath(m_paths.helperDir);
    makePath(m_paths.resourceDir);
    makePath(m_paths.advDir);
    makePath(m_paths.tempDir);
    makePath(m_paths.datDir);
}

// Helpers are copied whenever the carried program differs from the copy, so
// that an updated client never keeps running old helpers.
void ProgramService::installHelpers()
{
    HelperCopy::install(kCarried + AppConstants::sidetoolExeName, m_paths.sidetoolPath, kOwnerAll);
    HelperCopy::install(kCarried + AppConstants::serverExeName, m_paths.serverExePath, kOwnerAll);
}

void ProgramService::installRuntimeHelpers()
{
    HelperCopy::install(kCarried + AppConstants::bridgeExeName, m_paths.bridgeExePath, kOwnerAll);

    // 7-Zip is the system's own program (the setting systemTools/sevenZip);
    // the client's archive-tool path points at it.
    const QString sevenZip = setting("systemTools/sevenZip");
    // A bare program name is looked up on PATH; an absolute path is used as it stands.
    const QString program = QFileInfo(sevenZip).isAbsolute() ? sevenZip : QStandardPaths::findExecutable(sevenZip);
    if (program.isEmpty())
        qWarning().noquote() << "helpers: the archive program" << sevenZip << "is not installed";
    else
        HelperCopy::link(program, m_paths.sevenZipPath);
}

// The carried seed replaces the node database only when that is missing or
// smaller (a damaged copy); the folder holds nothing else.
void ProgramService::installSeedDatabase()
{
    // For example, with a seed of 200 KB and a node database of 150 KB, the folder is emptied and
    // the seed is copied in. A file of 200 KB or more is kept.
    const qint64 seedSize = QFileInfo(kSeedDatabase).size();
    const QFileInfo current(m_paths.nodeDbPath);
    if (!current.exists() || current.size() < seedSize) {
        // QFile::copy does not overwrite an existing file, so the folder is emptied first to let
        // the copy succeed.
        emptyDirectory(m_paths.datDir);
        if (!QFile::copy(kSeedDatabase, m_paths.nodeDbPath))
            qWarning().noquote() << "node database: the seed cannot be copied to" << m_paths.nodeDbPath;
    }
    // Files copied out of Qt resources are read-only, so write permission is set here to let
    // SQLite change the database.
    QFile::setPermissions(m_paths.nodeDbPath, kOwnerReadWrite);
}

void ProgramService::connectServices()
{
    // Registering the type lets Country* travel through queued signal connections.
    qRegisterMetaType<Country *>("Country*");
    connect(&m_socksServer, &SocksServer::listenOn, this, &ProgramService::listenOn);
    connect(&m_nodeTimer, &QTimer::timeout, this, &ProgramService::onTimeToUpdateNode);
    // Both node timers start the same node synchronisation.
    connect(&m_nodeTimer2, &QTimer::timeout, this, &ProgramService::onTimeToUpdateNode);
    connect(&m_userInfoTimer, &QTimer::timeout, this, &ProgramService::onUpdateUserInfo);
    connect(&m_updateTimer, &QTimer::timeout, this, &ProgramService::onCheckUpdate);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &ProgramService::onCheckUpdate);
    // The refresh chain: each step's end starts the next one.
    connect(this, &ProgramService::updatePingValueFinished, this, &ProgramService::getDynamicNodeData);
    connect(this, &ProgramService::toGetRecommendNodes, this, &ProgramService::getRecommendNodes);
    m_recommendRetryTimer.setSingleShot(true);
    connect(&m_recommendRetryTimer, &QTimer::timeout, this, &ProgramService::sendRecommendRequest);
    m_socksServer.setToolPath(m_paths.serverExePath);
    m_socksServer.setAuth(m_accountValue, m_sessionUserId, m_sessionTokenText);
    // The PAC server asks for the relay's port each time it needs it, so a later change of port is
    // still picked up.
    m_pacServer.setSocksPortSource([this] { return int(m_socksServer.listenPort()); });
    PacServer::setDownloadedPacFile(m_paths.gfwPacFile);

    ApiService *api = ApiService::instance();
    // These lambdas capture this; the destructor sets both sources back to null.
    api->setBaseUrlSource([this] { return baseUrl(); });
    api->setDeviceIdSource([this] { return m_deviceId; });
    connect(api, &ApiService::onBaseConfig, this, &ProgramService::onBaseConfig);
    connect(api, &ApiService::onLogin, this, &ProgramService::onLogin);
    connect(api, &ApiService::onUserGetUserInfo, this, &ProgramService::onUserGetUserInfo);
    connect(api, &ApiService::onNodeModifyNodeData, this, &ProgramService::onNodeModifyNodeData);
    connect(api, &ApiService::onDynamicNodeData, this, &ProgramService::onDynamicNodeData);
    connect(api, &ApiService::onGetrecommendnode, this, &ProgramService::onGetrecommendnode);
}

QString ProgramService::baseUrl() const
{
    // The lock is needed because baseUrl() may be read from any thread while discovery sets the
    // address.
    QMutexLocker lock(&m_baseUrlLock);
    return m_baseUrl;
}

QByteArray ProgramService::postJsonRequest(const QString &path, const QJsonObject &params,
                                           const QMap<QString, QString> &headers)
{
    return ApiService::instance()->postJson(path, params, headers);
}
