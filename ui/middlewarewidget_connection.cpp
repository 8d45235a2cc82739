#include "ui/middlewarewidget.h"

#include "core/appsettings.h"
#include "core/programexit.h"
#include "net/nodedetect.h"
#include "service/globalmode.h"
#include "service/programservice.h"
#include "service/proxymode.h"

#include <QDate>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtDebug>

#include <limits>

namespace {

constexpr int kBridgeWatchdogMs = 60000;
constexpr int kNodeWeightMs = 180000;
// How long a sign-out or a failed connect waits for the global mode to be
// taken down (the setting client/globalModeDownWaitMs).
int globalModeDownWaitMs()
{
    return qMax(0, AppSettings::instance().integer(QStringLiteral("client/globalModeDownWaitMs")));
}

// Texts the window shows when a connection does not come about.
QString globalModeFailureText(int failure)
{
    switch (failure) {
    case GlobalMode::NoRights:
        return QStringLiteral("全局模式需要网络管理权限(root或CAP_NET_ADMIN),网络设置未做任何更改");
    case GlobalMode::NodeNotIpv4:
        return QStringLiteral("全局模式只支持IPv4节点,请切换其他节点");
    case GlobalMode::NoGateway:
        return QStringLiteral("未找到默认网关,全局模式无法启动,网络设置未做任何更改");
    case GlobalMode::NoDnsServers:
        return QStringLiteral("未设置全局模式的DNS服务器,全局模式无法启动,网络设置未做任何更改");
    case GlobalMode::DeviceUnusable:
        return QStringLiteral("无法使用虚拟网卡ZRTAP,全局模式无法启动,网络设置未做任何更改");
    case GlobalMode::NoBridgeProgram:
    case GlobalMode::BridgeNotStarted:
        return QStringLiteral("全局模式组件启动失败,网络已恢复原状");
    case GlobalMode::NotUndone:
        return QStringLiteral("全局模式网络设置失败,部分网络设置尚未恢复,将在下次连接或启动时恢复");
    case GlobalMode::JournalUnreadable:
        return QStringLiteral("无法读取全局模式以前的网络更改记录,全局模式无法启动,网络设置未做任何更改");
    case GlobalMode::NotUndoneUnrecorded:
        return QStringLiteral("全局模式网络设置失败,部分网络设置尚未恢复,且无法写入网络更改记录"
                              "(请检查程序数据文件夹的写入权限),将在下次连接或退出程序时再次尝试恢复");
    case GlobalMode::JournalUnwritable:
        return QStringLiteral("无法写入全局模式的网络更改记录(请检查程序数据文件夹的写入权限),"
                              "全局模式无法使用,网络已恢复原状");
    default:
        return QStringLiteral("全局模式网络设置失败,网络已恢复原状");
    }
}

// What the window's notice says when a tear-down did not undo everything.
QString notRestoredText(int failure)
{
    switch (failure) {
    case GlobalMode::JournalUnreadable:
        return QStringLiteral("无法读取全局模式的网络更改记录,部分网络设置可能尚未恢复,请检查网络设置");
    case GlobalMode::JournalUnwritable:
        return QStringLiteral("网络已恢复原状,但无法写入全局模式的网络更改记录,"
                              "请检查程序数据文件夹的写入权限,否则无法再次使用全局模式");
    case GlobalMode::NotUndoneUnrecorded:
        return globalModeFailureText(GlobalMode::NotUndoneUnrecorded);
    default:
        return globalModeFailureText(GlobalMode::NotUndone);
    }
}

// What the notice says while a tear-down still goes on, and once it has
// undone everything after all.
QString underWayText()
{
    return QStringLiteral("全局模式的网络设置仍在恢复中,请稍候。恢复完成后将在此告知结果。");
}

QString restoredText()
{
    return QStringLiteral("全局模式的网络设置已全部恢复原状");
}

// Whether a tear-down's outcome leaves something for the undo notice to
// tell: not everything undone, or a journal that cannot be written or read.
bool toldByNotice(int failure)
{
    return failure == GlobalMode::NotUndone || failure == GlobalMode::NotUndoneUnrecorded
        || failure == GlobalMode::JournalUnwritable || failure == GlobalMode::JournalUnreadable;
}

// A failed connect's report says what became of the network only when all
// is as it was; else the undo notice beside it says it, in its own words.
QString relayFailureText(int undoOutcome = GlobalMode::NoFailure)
{
    return toldByNotice(undoOutcome)
        ? QStringLiteral("本地代理启动失败(127.0.0.1:1080可能被其他程序占用)")
        : QStringLiteral("本地代理启动失败(127.0.0.1:1080可能被其他程序占用),网络已恢复原状");
}

QString moveFailureText(int undoOutcome)
{
    return toldByNotice(undoOutcome) ? QStringLiteral("全局模式网络设置失败")
                                     : globalModeFailureText(GlobalMode::ChangeRefused);
}

QString startFailureText(int failure)
{
    if (failure == GlobalMode::NotUndone || failure == GlobalMode::NotUndoneUnrecorded)
        return QStringLiteral("全局模式启动失败");
    return globalModeFailureText(failure);
}

QString bridgeLostText(int failure)
{
    return toldByNotice(failure) ? QStringLiteral("全局模式组件意外退出,全局模式已停止")
                                 : globalModeFailureText(failure);
}

// A failed connect's report when the tear-down it waited for still goes on.
QString relayFailureUnderWayText()
{
    return QStringLiteral("本地代理启动失败(127.0.0.1:1080可能被其他程序占用),网络设置仍在恢复中");
}

QString moveFailureUnderWayText()
{
    return QStringLiteral("全局模式网络设置失败,网络设置仍在恢复中");
}

QString systemProxyFailureText()
{
    return QStringLiteral("系统代理设置失败,请检查桌面的代理设置");
}

// The unusual nodes of today shared by every connect request of the run.
QList<int> &sharedUnusualNodes()
{
    static QList<int> ids;
    return ids;
}

bool g_unusualNodesLoaded = false;

} // namespace

void MiddlewareWidget::setUpConnection()
{
    ProgramService *service = ProgramService::instance();
    connect(service, &ProgramService::listenOn, this, &MiddlewareWidget::onListenOn);
    m_bridgeWatchdogTimer.setInterval(kBridgeWatchdogMs);
    m_nodeWeightTimer.setInterval(kNodeWeightMs);
    connect(&m_bridgeWatchdogTimer, &QTimer::timeout, this, &MiddlewareWidget::tun2socksRunning);
    connect(&m_nodeWeightTimer, &QTimer::timeout, this, &MiddlewareWidget::addNodeWeights);
    connect(this, &MiddlewareWidget::setrouteFinished, this, &MiddlewareWidget::connectServer);
    // A forced logout takes the connection down before the window (whose
    // relay is connected later) shows its login page.
    connect(this, &MiddlewareWidget::forceLogout, this, [this] { endConnection(); });

    // The global mode's set-up and tear-down wait for commands and for the
    // bridge: they run on a thread of their own, one after the other.
    m_globalThread.setObjectName(QStringLiteral("global mode"));
    makeGlobalMode(GlobalMode::System());
    m_globalThread.start();
}

void MiddlewareWidget::makeGlobalMode(const GlobalMode::System &system)
{
    m_globalMode = new GlobalMode(ProgramService::instance()->paths().globalModeJournalFile, system);
    m_globalMode->moveToThread(&m_globalThread);
    connect(&m_globalThread, &QThread::finished, m_globalMode, &QObject::deleteLater);
    connect(m_globalMode, &GlobalMode::started, this, &MiddlewareWidget::onGlobalStarted);
    connect(m_globalMode, &GlobalMode::nodeMoved, this, &MiddlewareWidget::onNodeMoved);
    connect(m_globalMode, &GlobalMode::bridgeLost, this, &MiddlewareWidget::onBridgeLost);
    connect(m_globalMode, &GlobalMode::stopped, this, &MiddlewareWidget::onGlobalStopped);
}

void MiddlewareWidget::useGlobalModeSystem(const GlobalMode::System &system)
{
    if (m_globalActive || m_tearDown.pending) {
        qWarning("global mode: its system is not replaced while it runs");
        return;
    }
    GlobalMode *old = m_globalMode;
    old->disconnect(this);
    QMetaObject::invokeMethod(old, [old] { delete old; }, Qt::BlockingQueuedConnection);
    makeGlobalMode(system);
}

void MiddlewareWidget::wireConnection()
{
    QObject *root = m_root;
    link(root, SIGNAL(changeNode(QVariant,QVariant,QVariant,QVariant,QVariant,QVariant,QVariant,QVariant)), this,
         SLOT(changeNode(QVariant,QVariant,QVariant,QVariant,QVariant,QVariant,QVariant,QVariant)));
    link(root, SIGNAL(changeGlobal(QVariant)), this, SLOT(changeGlobal_clicked(QVariant)));
    link(root, SIGNAL(stopProxy(QVariant)), this, SLOT(stopProxy(QVariant)));
    link(root, SIGNAL(stopPacProxy()), this, SLOT(stopPacProxy()));
    link(this, SIGNAL(connectFailed(QVariant)), root, SIGNAL(connectFailed(QVariant)));
    link(this, SIGNAL(networkNotRestored(QVariant)), root, SIGNAL(networkNotRestored(QVariant)));
    link(this, SIGNAL(networkRestoring(QVariant)), root, SIGNAL(networkRestoring(QVariant)));
    link(this, SIGNAL(networkRestored(QVariant)), root, SIGNAL(networkRestored(QVariant)));
    link(this, SIGNAL(networkRestoringChanged(QVariant)), root, SIGNAL(networkRestoringChanged(QVariant)));
}

// Called by the destructor: nothing the global mode changed outlives the
// client.
void MiddlewareWidget::stopGlobalMode()
{
    if (!m_globalMode)
        return;
    GlobalMode *mode = m_globalMode;
    // a start under way ends at its next step
    mode->callOff(std::numeric_limits<quint64>::max());
    // The last word on the network: no window hears it any more, so it is
    // told here.
    int failure = GlobalMode::NoFailure;
    QMetaObject::invokeMethod(
        mode,
        [mode, &failure] {
            const QMetaObject::Connection outcome = connect(
                mode, &GlobalMode::stopped, mode, [&failure](quint64, bool, int f) { failure = f; },
                Qt::DirectConnection);
            mode->stop(0);
            disconnect(outcome);
        },
        Qt::BlockingQueuedConnection);
    if (failure == GlobalMode::NotUndone)
        qWarning() << "global mode: the client ends with network changes it could not undo;"
                      " they stay recorded for the next start";
    else if (failure == GlobalMode::NotUndoneUnrecorded)
        qWarning() << "global mode: the client ends with network changes it could not undo,"
                      " and its journal cannot be written to list them: nothing will undo them";
    else if (failure == GlobalMode::JournalUnwritable)
        qWarning() << "global mode: the client ends with a journal it cannot write; the network is as it was";
    else if (failure != GlobalMode::NoFailure)
        qWarning() << "global mode: the client ends with a journal it cannot read; what else it lists may be in place";
    m_globalThread.quit();
    m_globalThread.wait();
    m_globalMode = nullptr;
}

void MiddlewareWidget::changeNode(QVariant couid, QVariant nodeid, QVariant nodeip, QVariant nodeport,
                                  QVariant isGlobal, QVariant isMain, QVariant islinking, QVariant nodeType)
{
    qDebug().noquote() << QString(44, QLatin1Char('/'));
    qDebug() << "mode" << isGlobal.toInt() << "node" << nodeid.toInt() << "port" << nodeport.toInt() << "type"
             << nodeType.toString();
    m_nodePort = nodeport.toInt();
    m_countryId = couid.toInt();
    m_nodeId = nodeid.toInt();
    m_nodeAddress = nodeip.toString();
    // A newer request replaces the probe of an older one.
    dropProbe();
    ++m_probeRequest;
    if (m_nodeAddress.isEmpty() || m_nodeId == 0 || m_nodePort <= 0 || m_nodePort > 65535) {
        emit errorMsgTip(3);
        return;
    }
    if (ProgramService::instance()->crowdedNodeClasses().contains(nodeType.toString())) {
        emit errorMsgTip(1);
        return;
    }
    m_mode = isGlobal;
    m_isMain = isMain;
    m_islinking = islinking;

    const QHostAddress numeric(m_nodeAddress);
    if (!numeric.isNull()) {
        startProbe(numeric.toString());
        return;
    }
    // A name is looked up without holding the window up.
    const quint64 request = m_probeRequest;
    QHostInfo::lookupHost(m_nodeAddress, this, [this, request](const QHostInfo &info) {
        if (request != m_probeRequest)
            return;
        if (info.addresses().isEmpty()) {
            qWarning().noquote() << "node: no address for" << info.hostName();
            emit errorMsgTip(1);
            return;
        }
        m_nodeAddress = info.addresses().first().toString();
        startProbe(m_nodeAddress);
    });
}

void MiddlewareWidget::startProbe(const QString &address)
{
    m_probe = new NodeDetect(this);
    connect(m_probe, &NodeDetect::NodeDetectFinished, this, &MiddlewareWidget::NodeDetectFinished);
    m_probe->setIdentity(ProgramService::instance()->nodeIdentity());
    m_probe->setTarget(QHostAddress(address), quint16(m_nodePort), m_nodeId);
    m_probe->startDetect(ProgramService::randomInt(20, 280));
}

void MiddlewareWidget::endConnection()
{
    dropProbe();
    // a name lookup still under way finds its request gone
    ++m_probeRequest;
    stopPacProxy();
}

void MiddlewareWidget::dropProbe()
{
    if (!m_probe)
        return;
    m_probe->disconnect(this);
    m_probe->close();
    m_probe->deleteLater();
    m_probe = nullptr;
}

bool MiddlewareWidget::freeNodeExpired() const
{
    ProgramService *service = ProgramService::instance();
    if (m_countryId != service->freeCountryId())
        return false;
    QMutexLocker lock(&service->modelLock());
    const Country *free = service->findCountry(m_countryId);
    const Node *node = free ? free->findNode(m_nodeId) : nullptr;
    // A stop value of 0 means the node has none.
    return node && node->stop_ts > 0 && QDateTime::currentSecsSinceEpoch() > node->stop_ts;
}

void MiddlewareWidget::NodeDetectFinished(QByteArray data, QString currentIp, int nodeid)
{
    // Only the probe of the current request counts.
    if (sender() && sender() != m_probe)
        return;
    dropProbe();
    qDebug().noquote() << "MiddlewareWidget: " << data.left(64) << currentIp << m_nodeAddress;
    const bool current = QHostAddress(currentIp) == QHostAddress(m_nodeAddress);
    if (freeNodeExpired()) {
        qDebug() << "node is expired";
        emit errorMsgTip(1);
        return;
    }
    if (data.contains("NotAuthorized")) {
        if (current)
            emit errorMsgTip(0);
    } else if (data.contains("HelloWorld")) {
        if (current)
            chooseNode();
    } else {
        recordFailedProbe(nodeid);
        if (current)
            emit errorMsgTip(1);
    }
}

void MiddlewareWidget::recordFailedProbe(int nodeId)
{
    ProgramService *service = ProgramService::instance();
    QList<int> &shared = sharedUnusualNodes();
    if (!g_unusualNodesLoaded) {
        shared = service->readUnusualNodes();
        g_unusualNodesLoaded = true;
    }
    if (m_failedIds.isEmpty())
        m_failedIds = shared;
    if (m_reportedIds.isEmpty())
        m_reportedIds = shared;
    if (!m_failedIds.contains(nodeId))
        m_failedIds.append(nodeId);
    if (!m_reportedIds.contains(nodeId)) {
        m_reportedIds.append(nodeId);
        if (!m_unreportedIds.isEmpty())
            m_unreportedIds += QLatin1Char(',');
        m_unreportedIds += QString::number(nodeId);
    }
    QString text = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(':') + m_unreportedIds;
    for (int id : qAsConst(shared))
        text += QLatin1Char(',') + QString::number(id);
    QSaveFile file(service->paths().unusualNodeFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        qWarning().noquote() << "node:" << service->paths().unusualNodeFile << "cannot be written";
}

void MiddlewareWidget::chooseNode()
{
    qDebug().noquote() << "remoteip: " << m_nodeAddress << "port: " << m_nodePort;
    ProgramService *service = ProgramService::instance();
    const bool linking = m_islinking.toBool();
    const int mode = m_mode.toInt();
    if (linking) {
        if (m_nodeAddress.isEmpty() || m_nodePort == 0) {
            emit errorMsgTip(3);
            return;
        }
        service->setGlobalMode(mode == ProxyMode::Global);
        service->startLocalProxy(m_nodeAddress, quint16(m_nodePort));
        m_nodeWeightTimer.start();
    } else {
        m_nodeWeightTimer.stop();
    }

    if (mode == ProxyMode::Global) {
        if (!linking) {
            stopService();
            emit useNodeFinished(m_isMain, m_islinking, true);
        } else if (m_globalActive) {
            // Another node while the global mode is on: only the host route
            // moves, then the relay starts again for the new node.
            m_globalReportPending = true;
            const quint64 request = ++m_globalRequest;
            const QString node = m_nodeAddress;
            QMetaObject::invokeMethod(m_globalMode, [mode = m_globalMode, request, node] { mode->moveNode(request, node); },
                                      Qt::QueuedConnection);
        } else {
            startGlobalMode();
        }
        return;
    }

    if (linking) {
        // The global mode gives way to the proxy of the other modes.
        if (m_globalActive)
            stopService();
        service->setGlobalMode(false);
        service->startLocalProxy(m_nodeAddress, quint16(m_nodePort));
        const quint64 request = ++m_connectSerial;
        if (!takeUpGlobalLeftovers(request)) {
            qDebug() << "connect: overtaken while the global mode's leftovers were undone";
            return;
        }
        const bool relayUp = startRelay();
        if (request != m_connectSerial) {
            qDebug() << "connect: overtaken while the relay started";
            return;
        }
        if (!relayUp) {
            service->stopLocalProxy(true);
            finishConnect(false, relayFailureText());
            return;
        }
        if (!service->applyProxyMode(mode == ProxyMode::BrowserGlobal ? ProxyMode::BrowserGlobal : ProxyMode::Smart)) {
            service->stopLocalProxy(true);
            service->stopServerProcess();
            finishConnect(false, systemProxyFailureText());
            return;
        }
    }
    finishConnect(true, QString());
}

void MiddlewareWidget::finishConnect(bool succeeded, const QString &reason)
{
    if (!succeeded) {
        m_nodeWeightTimer.stop();
        emit connectFailed(reason);
    }
    emit useNodeFinished(m_isMain, m_islinking, succeeded);
}

void MiddlewareWidget::startGlobalMode()
{
    ProgramService *service = ProgramService::instance();
    m_globalActive = true;
    m_globalReportPending = true;
    m_globalNodeAddress = m_nodeAddress;
    const quint64 request = ++m_globalRequest;
    const QString bridge = service->paths().bridgeExePath;
    const QString node = m_nodeAddress;
    const quint16 port = m_socksPort ? m_socksPort : SocksServer::kListenPort;
    QMetaObject::invokeMethod(
        m_globalMode, [mode = m_globalMode, request, bridge, node, port] { mode->start(request, bridge, node, port); },
        Qt::QueuedConnection);
    m_bridgeWatchdogTimer.start();
}

void MiddlewareWidget::onGlobalStarted(quint64 request, bool ok, int failure, const QString &detail)
{
    // A stop or a newer request came meanwhile: that one decides.
    if (request != m_globalRequest || !m_globalActive)
        return;
    if (!ok) {
        qWarning().noquote() << "global mode:" << detail;
        m_globalActive = false;
        m_bridgeWatchdogTimer.stop();
        ProgramService *service = ProgramService::instance();
        service->setGlobalMode(false);
        service->stopLocalProxy(false);
        m_globalReportPending = false;
        noteUndoOutcome(failure);
        // what the undo of the failed start left, in the notice
        if (toldByNotice(failure))
            tellNotRestored(failure);
        finishConnect(false, startFailureText(failure));
        return;
    }
    noteUndoOutcome(GlobalMode::NoFailure);
    // The routes are in place: the relay goes next (connectServer).
    emit setrouteFinished();
}

void MiddlewareWidget::onNodeMoved(quint64 request, bool ok)
{
    if (request != m_globalRequest || !m_globalActive)
        return;
    m_globalNodeAddress = m_nodeAddress;
    if (!ok) {
        FailedConnectTearDown down;
        if (!takeGlobalModeDownForFailedConnect(&down))
            return;
        finishConnect(false, down.underWay ? moveFailureUnderWayText() : moveFailureText(down.failure));
        return;
    }
    connectServer();
}

void MiddlewareWidget::onBridgeLost(int failure, const QString &detail)
{
    if (!m_globalActive)
        return;
    qWarning().noquote() << "global mode lost:" << detail;
    // It took itself down; what it could not undo stays recorded for the
    // next connect or start, as the notice tells.
    m_globalActive = false;
    stopService();
    noteUndoOutcome(failure);
    if (toldByNotice(failure))
        tellNotRestored(failure);
    emit connectFailed(bridgeLostText(failure));
    emit errorMsgTip(4);
}

bool MiddlewareWidget::connectTellsTearDown() const
{
    return m_tearDown.teller == GlobalTearDown::Teller::Connect && m_tearDown.connectSerial == m_connectSerial
        && m_tearDown.globalRequest == m_globalRequest && m_tearDown.probeRequest == m_probeRequest
        && !ProgramExit::requested();
}

void MiddlewareWidget::takeGlobalModeDown()
{
    if (!m_globalMode)
        return;
    // a connect that still waits for an earlier tear-down is overtaken
    handTearDownToNotice();
    // an earlier stop still under way tells its outcome when it comes
    if (m_tearDown.pending)
        m_overtakenTearDowns.insert(m_tearDown.request, m_tearDown);
    const quint64 request = m_globalRequest;
    // A start under way stops at its next step rather than finish first.
    m_globalMode->callOff(request);
    m_tearDown = GlobalTearDown();
    m_tearDown.request = request;
    m_tearDown.pending = true;
    QMetaObject::invokeMethod(m_globalMode, [mode = m_globalMode, request] { mode->stop(request); },
                              Qt::QueuedConnection);
}

bool MiddlewareWidget::takeGlobalModeDownForFailedConnect(FailedConnectTearDown *outcome)
{
    *outcome = FailedConnectTearDown();
    stopService();
    if (!m_tearDown.pending)
        return true;
    // told as under way already: the notice tells its outcome
    if (m_tearDown.underWayTold) {
        outcome->underWay = true;
        return true;
    }
    const quint64 stop = m_tearDown.request;
    m_tearDown.teller = GlobalTearDown::Teller::Connect;
    m_tearDown.connectSerial = m_connectSerial;
    m_tearDown.globalRequest = m_globalRequest;
    m_tearDown.probeRequest = m_probeRequest;
    waitForGlobalModeDown();
    if (stop != m_tearDown.request)
        return false; // the newer tear-down handed this one to the notice
    if (!connectTellsTearDown()) {
        handTearDownToNotice();
        return false;
    }
    if (m_tearDown.pending) {
        // The wait ran out: the report says that the undo goes on, and the
        // notice tells its outcome when it comes.
        tellTearDownUnderWay();
        outcome->underWay = true;
        return true;
    }
    // Told now, and then not again: what the undo left by the notice, in
    // its own words; the connect's report beside it.
    m_tearDown.teller = GlobalTearDown::Teller::Told;
    outcome->failure = m_tearDown.failure;
    if (outcome->failure != GlobalMode::NoFailure)
        tellNotRestored(outcome->failure);
    return true;
}

void MiddlewareWidget::handTearDownToNotice()
{
    if (m_tearDown.teller != GlobalTearDown::Teller::Connect)
        return;
    if (m_tearDown.pending) {
        m_tearDown.teller = GlobalTearDown::Teller::Notice;
        return;
    }
    m_tearDown.teller = GlobalTearDown::Teller::Told;
    if (m_tearDown.failure != GlobalMode::NoFailure)
        tellNotRestored(m_tearDown.failure);
}

void MiddlewareWidget::tellTearDownUnderWay()
{
    if (!m_tearDown.pending)
        return;
    m_tearDown.teller = GlobalTearDown::Teller::Notice;
    if (m_tearDown.underWayTold)
        return;
    m_tearDown.underWayTold = true;
    if (++m_tearDownsUnderWay == 1)
        emit networkRestoringChanged(true);
    emit networkRestoring(underWayText());
}

void MiddlewareWidget::tellTearDownOutcome(bool underWayTold, bool clean, int failure)
{
    if (underWayTold) {
        --m_tearDownsUnderWay;
        if (clean)
            emit networkRestored(restoredText());
        else
            tellNotRestored(failure);
        if (m_tearDownsUnderWay == 0)
            emit networkRestoringChanged(false);
        return;
    }
    if (!clean)
        tellNotRestored(failure);
}

void MiddlewareWidget::tellNotRestored(int failure)
{
    emit networkNotRestored(notRestoredText(failure));
}

void MiddlewareWidget::onGlobalStopped(quint64 request, bool clean, int failure)
{
    // 0: a stop of the global mode's own (at a start, at the client's end),
    // told where it is made
    if (request == 0)
        return;
    if (!clean)
        qWarning() << "global mode: not everything it changed could be undone, or its journal cannot be read";
    noteUndoOutcome(clean ? int(GlobalMode::NoFailure) : failure);
    if (request != m_tearDown.request) {
        // an earlier stop, replaced by a newer one while it went on: told
        // as its own record says, once
        const auto overtaken = m_overtakenTearDowns.constFind(request);
        if (overtaken == m_overtakenTearDowns.constEnd()) {
            if (!clean)
                tellNotRestored(failure);
            return;
        }
        const GlobalTearDown earlier = *overtaken;
        m_overtakenTearDowns.erase(overtaken);
        if (earlier.teller != GlobalTearDown::Teller::Told)
            tellTearDownOutcome(earlier.underWayTold, clean, failure);
        return;
    }
    m_tearDown.pending = false;
    m_tearDown.failure = clean ? int(GlobalMode::NoFailure) : failure;
    if (m_tearDown.teller == GlobalTearDown::Teller::Told || connectTellsTearDown())
        return;
    m_tearDown.teller = GlobalTearDown::Teller::Told;
    tellTearDownOutcome(m_tearDown.underWayTold, clean, failure);
}

void MiddlewareWidget::noteUndoOutcome(int failure)
{
    m_globalLeftovers = failure == GlobalMode::NotUndone || failure == GlobalMode::NotUndoneUnrecorded;
}

bool MiddlewareWidget::takeUpGlobalLeftovers(quint64 connectSerial)
{
    // A global mode on, or a stop under way, takes them up itself.
    if (!m_globalMode || m_globalActive || m_tearDown.pending)
        return true;
    if (!m_globalLeftovers && !QFileInfo::exists(ProgramService::instance()->paths().globalModeJournalFile))
        return true;
    qDebug() << "connect: undoing what the global mode left first";
    ++m_globalRequest;
    takeGlobalModeDown();
    if (!waitForGlobalModeDown() && !ProgramExit::requested())
        tellTearDownUnderWay();
    return connectSerial == m_connectSerial;
}

bool MiddlewareWidget::waitForGlobalModeDown()
{
    if (!m_tearDown.pending || !m_globalMode)
        return true;
    qDebug() << "global mode: waiting until it is taken down";
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Queued after onGlobalStopped, which takes the outcome in.
    connect(m_globalMode, &GlobalMode::stopped, &loop, [this, &loop] {
        if (!m_tearDown.pending)
            loop.quit();
    }, Qt::QueuedConnection);
    limit.start(globalModeDownWaitMs());
    // A quit does not sit out the limit: the window's end takes the global
    // mode down itself (stopGlobalMode).
    ProgramExit::wait(loop);
    if (m_tearDown.pending) {
        qWarning() << "global mode: still being taken down; going on";
        return false;
    }
    qDebug() << "global mode: taken down";
    return true;
}

bool MiddlewareWidget::startRelay()
{
    const bool started = ProgramService::instance()->launchServerProcess();
    if (!started)
        qWarning() << "relay: not started";
    return started;
}

void MiddlewareWidget::connectServer()
{
    const quint64 request = ++m_connectSerial;
    m_relayStarted = startRelay();
    if (request != m_connectSerial) {
        qDebug() << "connect: overtaken while the relay started";
        return;
    }
    if (!m_globalActive)
        return;
    ProgramService *service = ProgramService::instance();
    if (!m_relayStarted) {
        // Routes into a bridge without a relay would take the machine
        // offline: the global mode goes.
        const bool reportPending = m_globalReportPending;
        FailedConnectTearDown down;
        if (!takeGlobalModeDownForFailedConnect(&down))
            return;
        const QString reason = down.underWay ? relayFailureUnderWayText() : relayFailureText(down.failure);
        if (reportPending) {
            finishConnect(false, reason);
        } else {
            emit connectFailed(reason);
            emit errorMsgTip(4);
        }
        return;
    }
    const qint64 pid = service->socksServer().toolProcessId();
    const QString image = QFileInfo(service->socksServer().toolPath()).fileName();
    QMetaObject::invokeMethod(m_globalMode, [mode = m_globalMode, pid, image] { mode->recordProcess(pid, image); },
                              Qt::QueuedConnection);
    if (m_globalReportPending) {
        m_globalReportPending = false;
        finishConnect(true, QString());
    }
}

void MiddlewareWidget::changeGlobal_clicked(QVariant isGlobal)
{
    const int mode = isGlobal.toInt();
    ProgramService *service = ProgramService::instance();
    service->setGlobalMode(mode == ProxyMode::Global);
    if (mode == ProxyMode::Global)
        return;
    stopService();
    if (m_nodeAddress.isEmpty() || m_nodePort == 0)
        return;
    if (!takeUpGlobalLeftovers(++m_connectSerial))
        return;
    service->startLocalProxy(m_nodeAddress, quint16(m_nodePort));
    service->applyProxyMode(ProxyMode::Smart);
    startRelay();
}

void MiddlewareWidget::stopPacProxy()
{
    ++m_connectSerial;
    if (m_globalActive)
        stopService();
    ProgramService *service = ProgramService::instance();
    service->stopLocalProxy(true);
    service->setGlobalMode(false);
    service->stopServerProcess();
    m_nodeWeightTimer.stop();
}

void MiddlewareWidget::stopProxy(QVariant mode)
{
    // Whatever mode the window names, a global mode that is on goes too:
    // its routes would otherwise lead into a bridge without a relay.
    if (mode.toInt() == ProxyMode::Global || m_globalActive)
        stopService();
    else
        stopPacProxy();
}

void MiddlewareWidget::stopService()
{
    ++m_connectSerial;
    ++m_globalRequest;
    m_bridgeWatchdogTimer.stop();
    m_nodeWeightTimer.stop();
    // Only a global mode that is on or being set up is taken down: one that
    // is down already (a stop under way, a stop or start that failed, whose
    // leftovers stay recorded for the next start) is not stopped twice.
    const bool wanted = m_globalActive;
    m_globalActive = false;
    m_globalReportPending = false;
    if (wanted)
        takeGlobalModeDown();
    ProgramService *service = ProgramService::instance();
    service->setGlobalMode(false);
    service->stopServerProcess();
    service->stopLocalProxy(false);
}

void MiddlewareWidget::onListenOn(ushort port)
{
    m_socksPort = port;
    emit listenPort(QString::number(port));
}

void MiddlewareWidget::addNodeWeights()
{
    m_nodeWeightTimer.stop();
    if (!m_unreportedIds.isEmpty())
        unusualNodeid();
    ProgramService::instance()->addNodeWeight(m_nodeId);
}

void MiddlewareWidget::tun2socksRunning()
{
    if (m_globalActive)
        QMetaObject::invokeMethod(m_globalMode, [mode = m_globalMode] { mode->checkBridge(); }, Qt::QueuedConnection);
}
