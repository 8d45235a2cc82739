#include "socks/client/socksserver.h"

#include "core/appsettings.h"
#include "core/programexit.h"
#include "core/tlsconfig.h"
#include "core/truststore.h"
#include "core/processfunctions.h"
#include "platform/processtable.h"
#include "socks/hextobytes.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QSaveFile>
#include <QSslCertificate>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr int kPollMs = 50;
constexpr int kDefaultStartTimeoutMs = 5000;

int startTimeoutSetting()
{
    bool ok = false;
    const int ms = AppSettings::instance().integer(QStringLiteral("client/relayStartTimeoutMs"), &ok);
    return ok && ms > 0 ? ms : kDefaultStartTimeoutMs;
}

// Lets the event loop run for a moment (the window's input included) without
// returning to the caller. False when the program is ending.
bool pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    return ProgramExit::wait(loop);
}

} // namespace

SocksServer::SocksServer(QObject *parent) : QTcpServer(parent), m_startTimeoutMs(startTimeoutSetting())
{
    m_idleTimer.setInterval(kIdleCheckMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &SocksServer::checkIdle);
}

SocksServer::~SocksServer() = default;

void SocksServer::setToolPath(const QString &path)
{
    m_toolPath = path;
}

void SocksServer::setAuth(int accountValue, int userId, const QString &tokenText)
{
    m_accountValue = accountValue;
    m_userId = userId;
    m_tokenText = tokenText;
    m_udpRelay.setAuth(accountValue, userId, hexToBytes(tokenText));
}

void SocksServer::setRemote(const QHostAddress &address, quint16 port)
{
    m_nodeAddress = address;
    m_nodePort = port;
    m_udpRelay.setRemote(address, port);
}

void SocksServer::startListening()
{
    m_listenPort = kListenPort;
    m_idleTimer.start();
    emit listenOn(m_listenPort);
}

void SocksServer::clearRemote()
{
    m_nodeAddress = QHostAddress();
    m_nodePort = 0;
    emit shutdownSession();
}

void SocksServer::shutdown()
{
    emit shutdownSession();
    m_idleTimer.stop();
    m_udpRelay.close();
    close();
}

QString SocksServer::toolImageName() const
{
    return QFileInfo(m_toolPath).fileName();
}

QString SocksServer::toolLogPath() const
{
    const QFileInfo tool(m_toolPath);
    return tool.absolutePath() + QLatin1Char('/') + tool.completeBaseName() + QStringLiteral(".log");
}

QString SocksServer::toolCaBundlePath() const
{
    const QFileInfo tool(m_toolPath);
    return tool.absolutePath() + QLatin1Char('/') + tool.completeBaseName() + QStringLiteral(".ca.pem");
}

// Gives the relay the client's extra trust anchors, all of them in one file,
// in place of whatever the client's environment names: the client's own
// streams count that file among their anchors already.
bool SocksServer::shareTrustAnchors(QProcessEnvironment *environment) const
{
    environment->remove(QLatin1String(kCaFileVariable));
    const QString path = toolCaBundlePath();
    QByteArray pem;
    for (const QSslCertificate &c : TrustStore::eachOnce(caBundleCertificates()))
        pem += c.toPem();
    if (pem.isEmpty()) {
        QFile::remove(path);
        return true;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pem) != pem.size() || !file.commit()) {
        qWarning().noquote() << "relay: cannot write its CA bundle" << path << ":" << file.errorString();
        return false;
    }
    environment->insert(QLatin1String(kCaFileVariable), path);
    return true;
}

bool SocksServer::stopTool()
{
    // A start that still waits for its relay is called off.
    ++m_launchSerial;
    return stopRunningTools();
}

bool SocksServer::stopRunningTools()
{
    const QString image = toolImageName();
    if (image.isEmpty())
        return true;
    killAllProcesses(image);
    m_toolPid = 0;
    if (isProcessRunning(image)) {
        qWarning().noquote() << "relay: an earlier" << image << "is still running";
        return false;
    }
    return true;
}

// Whether a relay could bind the listen port now: something already
// listening there would take the connections meant for the relay.
bool SocksServer::listenPortFree() const
{
    QTcpServer probe;
    const bool free = probe.listen(QHostAddress::LocalHost, m_listenPort);
    probe.close();
    return free;
}

bool SocksServer::toolRunning(qint64 pid) const
{
    QVector<ProcessEntry> processes;
    if (!ProcessTable().snapshot(&processes))
        return true; // cannot tell: let the time limit decide
    for (const ProcessEntry &p : processes) {
        if (p.pid == pid)
            return p.imageName == toolImageName();
    }
    return false;
}

bool SocksServer::accepting() const
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, m_listenPort);
    const bool connected = socket.waitForConnected(kPollMs);
    socket.abort();
    return connected;
}

// The relay's last line on standard error, without the token.
QString SocksServer::toolReason() const
{
    QFile log(toolLogPath());
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("no message");
    QString reason;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            reason = QString::fromLocal8Bit(line.trimmed());
    }
    if (!m_tokenText.isEmpty())
        reason.replace(m_tokenText, QStringLiteral("<token>"), Qt::CaseInsensitive);
    return reason.isEmpty() ? QStringLiteral("no message") : reason;
}

bool SocksServer::launchTool()
{
    qDebug() << "listport:" << m_listenPort;
    // The wait below takes the window's input: a start or a stop made
    // meanwhile takes this start's place, and this one gives up.
    const quint64 launch = ++m_launchSerial;

    m_toolArguments = QStringList{QString::number(m_accountValue),
                                  QString::number(m_userId),
                                  m_tokenText,
                                  m_nodeAddress.toString(),
                                  QString::number(m_nodePort),
                                  QString::number(m_listenPort)};
    m_toolPid = 0;
    if (m_toolPath.isEmpty() || !QFileInfo(m_toolPath).isExecutable()) {
        qWarning().noquote() << "relay: no relay program at" << m_toolPath;
        return false;
    }
    if (!stopRunningTools())
        return false;
    if (!listenPortFree()) {
        qWarning().noquote() << "relay: 127.0.0.1 port" << m_listenPort << "is taken by another program";
        return false;
    }

    QProcess process;
    process.setProgram(m_toolPath);
    process.setArguments(m_toolArguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(toolLogPath(), QIODevice::Truncate);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!shareTrustAnchors(&environment))
        return false;
    process.setProcessEnvironment(environment);
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        qWarning().noquote() << "relay:" << m_toolPath << "does not start:" << process.errorString();
        return false;
    }
    qDebug().noquote() << "relay: started" << toolImageName() << "pid" << pid << "for node"
                       << m_nodeAddress.toString() << "port" << m_nodePort;

    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (launch != m_launchSerial) {
            // whoever called it off has stopped every relay of its name
            qDebug() << "relay: the start was called off";
            return false;
        }
        if (!toolRunning(pid)) {
            qWarning().noquote() << "relay:" << toolImageName() << "ended at start:" << toolReason();
            return false;
        }
        if (accepting()) {
            // Listening, and still the relay that was started: nothing else
            // held the port when it began.
            if (toolRunning(pid)) {
                m_toolPid = pid;
                qDebug().noquote() << "relay: listening on 127.0.0.1 port" << m_listenPort;
                return true;
            }
            continue;
        }
        if (clock.elapsed() >= m_startTimeoutMs)
            break;
        if (!pause(kPollMs)) {
            qDebug() << "relay: the program is ending";
            ProcessTable::terminate(pid, toolImageName(), 1000);
            return false;
        }
    }
    qWarning().noquote() << "relay:" << toolImageName() << "did not accept connections within" << m_startTimeoutMs
                         << "ms:" << toolReason();
    ProcessTable::terminate(pid, toolImageName(), 1000);
    return false;
}
