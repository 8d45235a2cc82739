#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "fakebackend.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "service/programservice.h"
#include "support/platform/processesnamed.h"
#include "support/platform/recordingrunner.h"
#include "support/service/tempprofile.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

// Local proxy control in each proxy mode, with the real relay copied out of
// the resources, the fake node, a local page behind it, and the desktop's
// proxy setting (gsettings on the key-file back end of the test's profile),
// inside private network and PID namespaces. Headless Chromium, following
// that proxy setting alone, loads the page in the smart mode.
class TestLocalProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void browserModes_data();
    void browserModes();
    void globalMode();
    void stopKeepsSystemProxyWhenAsked();
    void unusableNode();
    void pacServerCannotListen();
    void relayDoesNotStart();
    void chromiumInSmartMode();

private:
    static QString gsettings(const QString &key);
    static bool accepting(quint16 port);
    // Runs a program to its end while this thread keeps serving (the PAC
    // server and the page live on it).
    static QByteArray runServing(QProcess &process, const QString &program, const QStringList &args, int limitMs);
    bool relayRunning(qint64 pid) const;
    // The relay processes of this test's PID namespace (by program name),
    // "name pid" each.
    QStringList relaysRunning() const;

    std::unique_ptr<TempProfile> m_profile;
    RecordingRunner m_runner;
    std::unique_ptr<ProgramService> m_service;
    FakeNodeProcess m_node;
    FakeBackend m_backend;
    QTcpServer m_page;
};

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
constexpr qint32 kUserId = 52013;
const QByteArray kMarker = "served-through-the-node";
const QByteArray kPage = "<html><body><p id=\"marker\">" + kMarker + "</p></body></html>\n";
// The smart-mode script the backend hands out: the test page through the
// local SOCKS port, everything else direct.
const QByteArray kSmartPac = "var proxy = \"SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080; DIRECT;\";\n"
                             "function FindProxyForURL(url, host) {\n"
                             "  if (host == \"page.test\") return proxy;\n"
                             "  return \"DIRECT\";\n"
                             "}\n";

} // namespace

void TestLocalProxy::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_OUTER_PIDNS"), "runs inside pidns-run only");
    const QString error = FakeNodeProcess::prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_profile = std::make_unique<TempProfile>("[client]\nrelayStartTimeoutMs=60000\n");
    QVERIFY(m_profile->isValid());
    qputenv("VEXALO_CA_FILE", QFile::encodeName(FakeNodeProcess::caDir() + QStringLiteral("/ca.pem")));
    QString settingsError;
    QVERIFY2(AppSettings::initialize(&settingsError), qPrintable(settingsError));
    initResourceBundle();

    QVERIFY(m_page.listen(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    connect(&m_page, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_page.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [s] {
                if (!s->peek(8192).contains("\r\n\r\n"))
                    return;
                s->readAll();
                s->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                         + QByteArray::number(kPage.size()) + "\r\n\r\n" + kPage);
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    const QString started =
        m_node.start({QStringLiteral("--dest"), QStringLiteral("page.test:80=127.0.0.3:%1").arg(m_page.serverPort())},
                     kUserId, 1, kToken);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(m_backend.start(QJsonObject{{"GET /pac.pac", QJsonObject{{"body", QString::fromLatin1(kSmartPac)}}}}));

    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    m_service->setSessionIdentity(kUserId, kToken);
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
}

void TestLocalProxy::init()
{
    QVERIFY(m_service->stopServerProcess());
    QVERIFY(m_service->stopLocalProxy(true));
    m_service->setGlobalMode(false);
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
}

void TestLocalProxy::cleanupTestCase()
{
    if (m_service) {
        QVERIFY(m_service->stopServerProcess());
        m_service.reset();
    }
    // the service leaves the desktop without a proxy
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
    m_backend.stop();
}

QString TestLocalProxy::gsettings(const QString &key)
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), key});
    if (!p.waitForFinished(60000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool TestLocalProxy::accepting(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(60000);
}

QByteArray TestLocalProxy::runServing(QProcess &process, const QString &program, const QStringList &args,
                                      int limitMs)
{
    process.start(program, args);
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning && clock.elapsed() < limitMs)
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(60000);
        return QByteArray("<no end>");
    }
    return process.readAllStandardOutput();
}

bool TestLocalProxy::relayRunning(qint64 pid) const
{
    const QFileInfo exe(QStringLiteral("/proc/%1/exe").arg(pid));
    return exe.exists() && exe.symLinkTarget() == m_service->paths().serverExePath;
}

QStringList TestLocalProxy::relaysRunning() const
{
    return processesNamed(QFileInfo(m_service->paths().serverExePath).fileName());
}

void TestLocalProxy::browserModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("scriptHas");
    QTest::newRow("smart") << int(ProxyMode::Smart) << "/pac" << QByteArray("function FindProxyForURL");
    QTest::newRow("browser-global") << int(ProxyMode::BrowserGlobal) << "/browserGlobal"
                                    << QByteArray("SOCKS5 127.0.0.1:1080");
}

// The order the window follows in modes 0 and 1: the node, the relay, the
// system proxy; then the stop.
void TestLocalProxy::browserModes()
{
    QFETCH(int, mode);
    QFETCH(QString, path);
    QFETCH(QByteArray, scriptHas);
    QSignalSpy listenOn(m_service.get(), &ProgramService::listenOn);

    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QCOMPARE(listenOn.size(), 1);
    QCOMPARE(listenOn.first().first().value<ushort>(), ushort(1080));
    const quint16 pacPort = m_service->pacServer().serverPort();
    QVERIFY(pacPort != 0);
    QVERIFY(m_service->launchServerProcess());
    QCOMPARE(m_service->socksServer().toolArguments(),
             (QStringList{"1", QString::number(kUserId), kToken, "127.0.0.1", QString::number(m_node.port()), "1080"}));
    QVERIFY(relayRunning(m_service->socksServer().toolProcessId()));
    QVERIFY(m_service->applyProxyMode(mode));

    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(pacPort).arg(path);
    QCOMPARE(m_service->pacUrl(mode, pacPort), url);
    QCOMPARE(gsettings("mode"), QStringLiteral("'auto'"));
    QCOMPARE(gsettings("autoconfig-url"), "'" + url + "'");

    // what a browser gets: the script at that URL, then the page through
    // the relay and the node
    QProcess curl;
    QVERIFY(runServing(curl, "curl", {"-sS", "--noproxy", "*", url}, 20000).contains(scriptHas));
    QProcess viaRelay;
    QCOMPARE(runServing(viaRelay, "curl", {"-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:1080",
                                           "http://page.test/"}, 30000),
             kPage);

    QVERIFY(m_service->stopLocalProxy(true));
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
    QCOMPARE(m_service->pacServer().serverPort(), quint16(0));
    QVERIFY(!accepting(pacPort));
    QVERIFY(m_service->socksServer().remoteAddress().isNull());
    QCOMPARE(m_service->socksServer().remotePort(), quint16(0));
    const qint64 relay = m_service->socksServer().toolProcessId();
    QVERIFY(m_service->stopServerProcess());
    QVERIFY(!relayRunning(relay));
    QVERIFY(!accepting(1080));
}

// Global mode: no PAC server until the mode is applied, and no system proxy
// at all.
void TestLocalProxy::globalMode()
{
    m_service->setGlobalMode(true);
    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QCOMPARE(m_service->pacServer().serverPort(), quint16(0));
    QCOMPARE(m_service->socksServer().remotePort(), m_node.port());
    QVERIFY(m_service->launchServerProcess());
    QVERIFY(m_service->applyProxyMode(ProxyMode::Global));
    QVERIFY(m_service->pacServer().serverPort() != 0);
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
    QVERIFY(m_service->pacUrl(ProxyMode::Global, 1234).isEmpty());
    QVERIFY(accepting(1080));
}

void TestLocalProxy::stopKeepsSystemProxyWhenAsked()
{
    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QVERIFY(m_service->applyProxyMode(ProxyMode::Smart));
    const QString url = gsettings("autoconfig-url");
    QVERIFY(m_service->stopLocalProxy(false));
    QCOMPARE(gsettings("mode"), QStringLiteral("'auto'"));
    QCOMPARE(gsettings("autoconfig-url"), url);
    QCOMPARE(m_service->pacServer().serverPort(), quint16(0));
    QVERIFY(m_service->stopLocalProxy(true));
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));
}

void TestLocalProxy::unusableNode()
{
    QVERIFY(!m_service->startLocalProxy(QStringLiteral("node.example.test"), 443));
    QVERIFY(!m_service->startLocalProxy(QStringLiteral("127.0.0.1"), 0));
    QCOMPARE(m_service->pacServer().serverPort(), quint16(0));
}

// No free port for the PAC server (this namespace has one local port, and
// it is taken): the start and the mode report failure, and the system proxy
// is never pointed at a script that nobody serves.
void TestLocalProxy::pacServerCannotListen()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    const QString rangeFile = QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range");
    QFile range(rangeFile);
    QVERIFY(range.open(QIODevice::ReadOnly));
    const QByteArray saved = range.readAll();
    range.close();
    const auto setRange = [&rangeFile](const QByteArray &value) {
        QFile f(rangeFile);
        return f.open(QIODevice::WriteOnly) && f.write(value) == value.size();
    };
    const QByteArray port = QByteArray::number(squatter.serverPort());
    QVERIFY(setRange(port + ' ' + port));
    QTcpServer probe;
    const bool nothingFree = !probe.listen(QHostAddress::LocalHost, 0);

    const bool started = m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port());
    const bool applied = m_service->applyProxyMode(ProxyMode::Smart);
    const quint16 pacPort = m_service->pacServer().serverPort();
    QVERIFY(setRange(saved));
    QVERIFY(nothingFree);

    QVERIFY(!started);
    QVERIFY(!applied);
    QCOMPARE(pacPort, quint16(0));
    QCOMPARE(gsettings("mode"), QStringLiteral("'none'"));

    // with ports to be had again, the same steps work
    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QVERIFY(m_service->applyProxyMode(ProxyMode::Smart));
    QCOMPARE(gsettings("mode"), QStringLiteral("'auto'"));
}

void TestLocalProxy::relayDoesNotStart()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 1080));
    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QVERIFY(!m_service->launchServerProcess());
    QCOMPARE(m_service->socksServer().toolProcessId(), qint64(0));
    QCOMPARE(relaysRunning(), QStringList());
    squatter.close();

    // with the port free again, the same steps work
    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QVERIFY(m_service->launchServerProcess());
}

// The whole smart mode as a browser sees it: the backend's PAC script comes
// down with its version, the desktop's proxy setting points at it, and
// Chromium (given no proxy option of its own) loads the page through the
// relay and the node.
void TestLocalProxy::chromiumInSmartMode()
{
    QVERIFY(m_service->saveBaseIp(m_backend.baseUrl()));
    QVERIFY(m_service->loadNodeDatabase());
    QVERIFY(m_service->updatePacFile(QStringLiteral("7")));
    QCOMPARE(m_service->pacVersion(), QStringLiteral("7"));

    QVERIFY(m_service->startLocalProxy(QStringLiteral("127.0.0.1"), m_node.port()));
    QVERIFY(m_service->launchServerProcess());
    QVERIFY(m_service->applyProxyMode(ProxyMode::Smart));
    const int opensBefore = m_node.log(QStringLiteral("open")).size();

    const QString profile = m_profile->path("chromium");
    QProcess chromium;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CURRENT_DESKTOP", "GNOME"); // Chromium then reads GNOME's proxy settings
    chromium.setProcessEnvironment(env);
    const QByteArray dom = runServing(chromium, "chromium",
                                      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                       "--disable-component-update", "--disable-sync", "--no-first-run",
                                       "--user-data-dir=" + profile, "--dump-dom", "http://page.test/"},
                                      90000);
    QVERIFY2(dom.contains(kMarker), dom.constData());
    const QList<QJsonObject> opens = m_node.log(QStringLiteral("open")).mid(opensBefore);
    QVERIFY(!opens.isEmpty());
    bool pageThroughNode = false;
    for (const QJsonObject &entry : m_node.log())
        pageThroughNode = pageThroughNode || entry.value("dest").toString() == QLatin1String("page.test:80");
    QVERIFY(pageThroughNode);
}

QTEST_GUILESS_MAIN(TestLocalProxy)
#include "tst_localproxy.moc"
