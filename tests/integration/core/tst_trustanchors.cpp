#include <QtTest>

#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

#include "core/appsettings.h"
#include "dns/mydnslookup.h"
#include "fakes/backend/fakebackend.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "net/apiservice.h"
#include "net/directdatatunnel.h"
#include "net/nodedetect.h"
#include "socks/hextobytes.h"
#include "support/sanitizer/stopchild.h"

// Extra trust anchors add to the system store, never replace it: for every
// TLS connection of the client and for the relay, a peer whose certificate
// comes from a CA of the system store and one from a CA of the extra bundle
// are both accepted, and one from neither is refused.
//
// The system store is a temporary one, named by SSL_CERT_FILE for this
// process and by SSL_CERT_DIR (a hashed folder) for the relay, which runs as
// a child process; both are set before the first TLS connection, since the
// store is read once per process. The relay is also run with neither
// variable, in a mount namespace of its own whose /etc/ssl/certs is the
// temporary store: the system's own folders as Qt reads them.
class TestTrustAnchors : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void peers_data();
    void peers();

private:
    // Each returns "" when the peer was accepted and the exchange went
    // through, else what happened instead.
    QString throughRelay(const QString &cert, bool systemFolders);
    QString backend(const QString &cert);
    QString dnsOverTls(const QString &cert);
    QString probe(const QString &cert);
    QString directChannel(const QString &cert);

    QString certPath(const QString &name, const char *suffix) const
    {
        return FakeNodeProcess::caDir() + QLatin1Char('/') + name + QLatin1String(suffix);
    }
    static QProcess *startUntilLine(QProcess *p, const QString &program, const QStringList &args,
                                    const QByteArray &line);

    QTemporaryDir m_dir;
    QProcess m_echo;
    quint16 m_echoPort = 0;
};

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
const qint32 kUser = 7;

QString buildPath(const QString &relative)
{
    return qEnvironmentVariable("VEXALO_BUILD_DIR") + QLatin1Char('/') + relative;
}

quint16 freePort()
{
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

// Runs the event loop until the condition holds or a minute has passed.
void waitFor(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(60000);
    while (!condition() && !deadline.hasExpired())
        QTest::qWait(20);
}

} // namespace

QProcess *TestTrustAnchors::startUntilLine(QProcess *p, const QString &program, const QStringList &args,
                                           const QByteArray &line)
{
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program, args);
    if (!p->waitForStarted(60000))
        return nullptr;
    QByteArray out;
    QDeadlineTimer deadline(60000);
    while (!out.contains(line)) {
        if (deadline.hasExpired() || p->state() != QProcess::Running)
            return nullptr;
        p->waitForReadyRead(200);
        out += p->readAllStandardOutput();
    }
    return p;
}

void TestTrustAnchors::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());

    // CA A ("ca", leaf "server") and CA B ("other-ca", leaf "other"), and an
    // unrelated CA C (leaf "third/server").
    QString err = FakeNodeProcess::prepare();
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QCOMPARE(QProcess::execute(qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/tools/make-test-ca",
                               {FakeNodeProcess::caDir() + "/third", "127.0.0.1"}),
             0);

    // The system store: a bundle file for this process, a hashed folder for
    // the relay; each holds CA A only.
    QVERIFY(QDir(m_dir.path()).mkpath("hashed"));
    QVERIFY(QFile::copy(certPath("ca", ".pem"), m_dir.filePath("system.pem")));
    QVERIFY(QFile::copy(certPath("ca", ".pem"), m_dir.filePath("hashed/5f2e9a01.0")));
    // ... and a folder laid out as /etc/ssl/certs: the certificate and its
    // hash link.
    QVERIFY(QDir(m_dir.path()).mkpath("certs"));
    QVERIFY(QFile::copy(certPath("ca", ".pem"), m_dir.filePath("certs/vexalo-test-ca.pem")));
    QProcess hash;
    hash.start("openssl", {"x509", "-hash", "-noout", "-in", certPath("ca", ".pem")});
    QVERIFY(hash.waitForFinished(60000) && hash.exitCode() == 0);
    const QString link = QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + ".0";
    QVERIFY(QFile::link("vexalo-test-ca.pem", m_dir.filePath("certs/" + link)));
    qputenv("SSL_CERT_FILE", QFile::encodeName(m_dir.filePath("system.pem")));
    qunsetenv("SSL_CERT_DIR");

    // The extra bundle: CA B only.
    const QString settings = m_dir.filePath("settings.ini");
    QFile f(settings);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[tls]\ncaBundle=" + QFile::encodeName(certPath("other-ca", ".pem")) + "\n"
            "[client]\nrequestTimeoutMs=10000\n");
    f.close();
    qputenv(AppSettings::kEnvVar, QFile::encodeName(settings));
    QVERIFY2(AppSettings::initialize(&err), qPrintable(err));

    m_echoPort = freePort();
    QVERIFY(startUntilLine(&m_echo, buildPath("tests/fakes/echo/fake-echo"),
                           {"--tcp", QStringLiteral("127.0.0.1:%1").arg(m_echoPort)}, "ready"));
}

void TestTrustAnchors::cleanupTestCase()
{
    stopChild(m_echo);
}

void TestTrustAnchors::peers_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<bool>("accepted");
    const struct
    {
        const char *name;
        const char *cert;
        bool accepted;
    } signers[] = {{"CA of the system store", "server", true},
                   {"CA of the extra bundle", "other", true},
                   {"CA of neither", "third/server", false}};
    for (const char *user :
         {"relay", "relay with the system folders", "backend", "dns-over-tls", "probe", "direct channel"}) {
        for (const auto &s : signers)
            QTest::addRow("%s, %s", user, s.name) << QString::fromLatin1(user) << QString::fromLatin1(s.cert)
                                                  << s.accepted;
    }
}

void TestTrustAnchors::peers()
{
    QFETCH(QString, user);
    QFETCH(QString, cert);
    QFETCH(bool, accepted);
    QString outcome;
    if (user.startsWith("relay"))
        outcome = throughRelay(cert, user != "relay");
    else if (user == "backend")
        outcome = backend(cert);
    else if (user == "dns-over-tls")
        outcome = dnsOverTls(cert);
    else if (user == "probe")
        outcome = probe(cert);
    else
        outcome = directChannel(cert);
    if (QTest::currentTestFailed())
        return;
    if (accepted)
        QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
    else
        QVERIFY2(!outcome.isEmpty(), "a peer signed by an unknown CA was accepted");
    qDebug().noquote() << (outcome.isEmpty() ? QStringLiteral("accepted") : outcome);
}

QString TestTrustAnchors::throughRelay(const QString &cert, bool systemFolders)
{
    FakeNodeProcess node;
    const QString err = node.start({"--dest", QStringLiteral("192.0.2.7:7=127.0.0.1:%1").arg(m_echoPort)}, kUser, 1,
                                   kToken, cert);
    if (!err.isEmpty()) {
        QTest::qFail(qPrintable(err), __FILE__, __LINE__);
        return err;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("SSL_CERT_FILE");
    env.insert("VEXALO_CA_FILE", certPath("other-ca", ".pem"));
    const quint16 listenPort = freePort();
    const QStringList args{buildPath("server/vexaloserver"), "1", QString::number(kUser), kToken, "127.0.0.1",
                           QString::number(node.port()), QString::number(listenPort)};
    QProcess relay;
    relay.setProcessChannelMode(QProcess::ForwardedChannels);
    if (systemFolders) {
        // unshare keeps the mount private to the relay's namespace.
        relay.setProcessEnvironment(env);
        relay.start("unshare", QStringList{"--mount", "--propagation", "private", "sh", "-c",
                                           "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                           m_dir.filePath("certs")}
                                   + args);
    } else {
        env.insert("SSL_CERT_DIR", m_dir.filePath("hashed"));
        relay.setProcessEnvironment(env);
        relay.start(args.first(), args.mid(1));
    }
    QTcpSocket client;
    QDeadlineTimer deadline(60000);
    for (;;) {
        client.connectToHost(QHostAddress::LocalHost, listenPort);
        if (client.waitForConnected(200))
            break;
        client.abort();
        if (deadline.hasExpired() || relay.state() == QProcess::NotRunning) {
            QTest::qFail("the relay did not start", __FILE__, __LINE__);
            return QStringLiteral("no relay");
        }
        QTest::qWait(50);
    }

    // SOCKS5: no authentication, CONNECT 192.0.2.7:7, then a line to echo.
    const QByteArray line("trust me\n");
    QSignalSpy closed(&client, &QTcpSocket::disconnected);
    client.write(QByteArray::fromHex("050100" "050100" "01c0000207" "0007") + line);
    QByteArray got;
    QDeadlineTimer answerDeadline(60000);
    while (!got.endsWith(line) && closed.isEmpty() && !answerDeadline.hasExpired()) {
        client.waitForReadyRead(100);
        got += client.readAll();
    }
    stopChild(relay);
    if (got.endsWith(line))
        return QString();
    return QStringLiteral("no echo through the relay (%1 bytes back, connection %2)")
        .arg(got.size())
        .arg(closed.isEmpty() ? "still open" : "closed by the relay");
}

QString TestTrustAnchors::backend(const QString &cert)
{
    FakeBackend server;
    if (!server.start(QJsonObject{{"GET /ping", QJsonObject{{"json", "pong"}}}}, certPath(cert, ".pem"),
                      certPath(cert, ".key"))) {
        QTest::qFail("the fake backend did not start", __FILE__, __LINE__);
        return QStringLiteral("no backend");
    }
    const QByteArray body = ApiService::instance()->get(server.baseUrl() + QStringLiteral("/ping"));
    if (body == "\"pong\"")
        return QString();
    if (!server.requests().isEmpty())
        QTest::qFail("a request reached a backend that was refused", __FILE__, __LINE__);
    return QStringLiteral("no answer: \"%1\"").arg(QString::fromUtf8(body));
}

QString TestTrustAnchors::dnsOverTls(const QString &cert)
{
    // Port 853 as the lookup uses it, on the namespace's own loopback.
    QProcess resolver;
    if (!startUntilLine(&resolver, QStringLiteral("/usr/bin/python3"),
                        {qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/fakes/dot/fake_dot.py", "--cert",
                         certPath(cert, ".pem"), "--key", certPath(cert, ".key"), "127.0.0.1=a2"},
                        "READY")) {
        QTest::qFail("the fake resolver did not start", __FILE__, __LINE__);
        return QStringLiteral("no resolver");
    }
    MyDnsLookup lookup(QStringLiteral("www.example.test"), QStringLiteral("127.0.0.1"));
    QSignalSpy finished(&lookup, &MyDnsLookup::finished);
    lookup.lookup();
    if (finished.isEmpty())
        finished.wait(60000);
    resolver.kill();
    resolver.waitForFinished(60000);
    QStringList addresses;
    for (const QHostAddress &a : lookup.addresses())
        addresses << a.toString();
    if (lookup.errorString().isEmpty() && addresses == QStringList{"192.0.2.1", "192.0.2.2"})
        return QString();
    return QStringLiteral("lookup failed: %1 %2").arg(lookup.errorString(), addresses.join(' '));
}

QString TestTrustAnchors::probe(const QString &cert)
{
    FakeNodeProcess node;
    const QString err = node.start({}, kUser, 1, kToken, cert);
    if (!err.isEmpty()) {
        QTest::qFail(qPrintable(err), __FILE__, __LINE__);
        return err;
    }
    NodeDetect detect;
    NodeIdentity identity;
    identity.userId = kUser;
    identity.accountValue = 1;
    identity.token = hexToBytes(kToken);
    detect.setIdentity(identity);
    detect.setTarget(QHostAddress::LocalHost, node.port(), 1);
    QSignalSpy report(&detect, &NodeDetect::NodeDetectFinished);
    detect.startDetect(20);
    report.wait(60000);
    const QByteArray data = report.isEmpty() ? QByteArray("no report") : report.at(0).at(0).toByteArray();
    return data == "HelloWorld" ? QString() : QStringLiteral("probe reported \"%1\"").arg(QString::fromUtf8(data));
}

QString TestTrustAnchors::directChannel(const QString &cert)
{
    FakeNodeProcess node;
    const QString err = node.start({}, kUser, 1, kToken, cert);
    if (!err.isEmpty()) {
        QTest::qFail(qPrintable(err), __FILE__, __LINE__);
        return err;
    }
    DirectDataTunnel tunnel;
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    tunnel.setServer(QHostAddress::LocalHost, node.port());
    tunnel.requestJson(QStringLiteral("/api/ping"), QJsonObject(), QMap<QString, QString>());
    // A refused certificate ends the handshake, which the node logs.
    waitFor([&] { return !data.isEmpty() || !node.log(QStringLiteral("tls-error")).isEmpty(); });
    if (!data.isEmpty() && data.at(0).at(0).toString() == QLatin1String("/api/ping"))
        return QString();
    return QStringLiteral("no reply on the direct channel (%1 requests at the node)")
        .arg(node.log(QStringLiteral("direct-request")).size());
}

QTEST_GUILESS_MAIN(TestTrustAnchors)
#include "tst_trustanchors.moc"
