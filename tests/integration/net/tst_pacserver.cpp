#include <QtTest>

#include <QTcpSocket>

#include "net/pacserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// The HTTP side of the PAC server, driven by raw socket clients that compare
// the answer byte for byte.
class TestPacServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requests_data();
    void requests();
    void requestHeadInPieces();
    void clientThatNeverReadsBlocksNothing();
    void cacheFollowsSocksPortAndRebuild();
    void emptyWithoutSocksPort();
    void domainBlockKeepsOnlyHostNames();

private:
    static QByteArray generated(const char *name);
    QByteArray exchange(const QByteArray &request, bool *closed);
    // A whole request on a connection of its own, answered in full: the
    // server has read whatever reached it on other connections before.
    bool fence();
    void writeDownloaded(const QByteArray &content);

    QTemporaryDir m_dir;
    QString m_downloaded;
    PacServer *m_server = nullptr;
    int m_socksPort = 1080;
};

QByteArray TestPacServer::generated(const char *name)
{
    // The generator's own output in the build tree, read apart from the
    // server's resources.
    QFile f(qEnvironmentVariable("VEXALO_BUILD_DIR") + QStringLiteral("/net/pac/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read generated %s", name);
    return f.readAll();
}

void TestPacServer::init()
{
    m_downloaded = m_dir.filePath(QStringLiteral("gfwpac"));
    QFile::remove(m_downloaded);
    PacServer::setDownloadedPacFile(m_downloaded);
    m_socksPort = 1080;
    m_server = new PacServer;
    m_server->setSocksPortSource([this] { return m_socksPort; });
    m_server->listen();
    QVERIFY(m_server->serverPort() != 0);
    PacServer::rebuildPacScript();
}

void TestPacServer::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

void TestPacServer::writeDownloaded(const QByteArray &content)
{
    QFile f(m_downloaded);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray TestPacServer::exchange(const QByteArray &request, bool *closed)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    if (!client.waitForConnected(30000))
        return "connect failed";
    client.write(request);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (client.state() == QAbstractSocket::ConnectedState && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        got += client.readAll();
    }
    got += client.readAll();
    *closed = client.state() != QAbstractSocket::ConnectedState;
    return got;
}

bool TestPacServer::fence()
{
    bool closed = false;
    const QByteArray got = exchange("GET /browserGlobal HTTP/1.1\r\nHost: 127.0.0.1:"
                                        + QByteArray::number(m_server->serverPort()) + "\r\n\r\n",
                                    &closed);
    return closed && got.startsWith("HTTP/1.1 200 OK\r\n");
}

void TestPacServer::requests_data()
{
    QTest::addColumn<QByteArray>("request"); // %P = the server's port
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<QByteArray>("body");    // "smart", "global", "file" or "" (no answer)

    const QByteArray head = " HTTP/1.1\r\nHost: 127.0.0.1:%P\r\nAccept: */*\r\n\r\n";
    QTest::newRow("pac") << "GET /pac" + head << false << QByteArray("smart");
    QTest::newRow("pac.pac") << "GET /pac.pac" + head << false << QByteArray("smart");
    QTest::newRow("downloaded file replaces pac") << "GET /pac" + head << true << QByteArray("file");
    QTest::newRow("browserGlobal") << "GET /browserGlobal" + head << false << QByteArray("global");
    QTest::newRow("browserGlobal while a file exists") << "GET /browserGlobal" + head << true << QByteArray("global");
    QTest::newRow("host localhost") << QByteArray("GET /pac HTTP/1.1\r\nHost: localhost:%P\r\n\r\n") << false << QByteArray();
    QTest::newRow("another port") << QByteArray("GET /pac HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n") << false << QByteArray();
    QTest::newRow("port with a digit more") << QByteArray("GET /pac HTTP/1.1\r\nHost: 127.0.0.1:%P7\r\n\r\n") << false << QByteArray();
    QTest::newRow("post") << "POST /pac" + head << false << QByteArray();
    QTest::newRow("other path") << "GET /index.html" + head << false << QByteArray();
    QTest::newRow("no host") << QByteArray("GET /pac HTTP/1.0\r\n\r\n") << false << QByteArray();
}

void TestPacServer::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, downloaded);
    QFETCH(QByteArray, body);

    const QByteArray fileContent = "function FindProxyForURL(url, host) { return \"DIRECT\"; } // downloaded\n";
    if (downloaded)
        writeDownloaded(fileContent);
    PacServer::rebuildPacScript();

    request.replace("%P", QByteArray::number(m_server->serverPort()));
    bool closed = false;
    const QByteArray got = exchange(request, &closed);
    QVERIFY2(closed, "the server keeps the connection open");

    if (body.isEmpty()) {
        QCOMPARE(got, QByteArray());
        return;
    }
    QByteArray expectedBody;
    if (body == "smart")
        expectedBody = generated("pac.js");
    else if (body == "global")
        expectedBody = generated("browserGlobal.js");
    else
        expectedBody = fileContent;
    QVERIFY(!expectedBody.isEmpty());
    const QByteArray expected = "HTTP/1.1 200 OK\r\n"
                                "Server: PACServer\r\n"
                                "Content-Type: application/x-ns-proxy-autoconfig\r\n"
                                "Connection: Close\r\n"
                                "Content-Length: "
        + QByteArray::number(expectedBody.size()) + "\r\n\r\n" + expectedBody;
    QCOMPARE(got, expected);
}

void TestPacServer::requestHeadInPieces()
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(client.waitForConnected(30000));
    client.write("GET /browserGl");
    QVERIFY(client.waitForBytesWritten(30000));
    // each piece is read on its own before the next one is sent
    QVERIFY(fence());
    client.write("obal HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->serverPort()) + "\r\n");
    QVERIFY(client.waitForBytesWritten(30000));
    QVERIFY(fence());
    // no answer to a head that has not ended
    QVERIFY(!client.waitForReadyRead(0));
    QCOMPARE(client.bytesAvailable(), 0);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write("\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.state() != QAbstractSocket::ConnectedState, 60000);
    const QByteArray got = client.readAll();
    QVERIFY2(got.startsWith("HTTP/1.1 200 OK\r\n"), got.left(40).constData());
    QVERIFY(got.endsWith(generated("browserGlobal.js")));
}

// A browser that connects and never reads must hold up neither the other
// connections nor the main thread, and is dropped after the time limit.
void TestPacServer::clientThatNeverReadsBlocksNothing()
{
    // A script too big to fit in the socket buffers of a client that does not
    // read.
    QByteArray big(8 * 1024 * 1024, 'x');
    writeDownloaded(big);
    PacServer::rebuildPacScript();
    m_server->setConnectionLimit(1500);

    char probe = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_server->serverPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const QByteArray request = "GET /pac HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->serverPort()) + "\r\n\r\n";
    QCOMPARE(::send(fd, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));
    // the server takes the request and starts writing
    QTRY_VERIFY_WITH_TIMEOUT(::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1, 60000);

    // Meanwhile another browser is served in full.
    bool closed = false;
    const QByteArray global = exchange("GET /browserGlobal HTTP/1.1\r\nHost: 127.0.0.1:"
                                           + QByteArray::number(m_server->serverPort()) + "\r\n\r\n",
                                       &closed);
    QVERIFY(closed);
    QVERIFY(global.endsWith(generated("browserGlobal.js")));

    // After its time limit the server drops the connection (no socket of
    // it is left) and the answer it had not handed to the system yet:
    // reading now ends before the whole answer has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->findChildren<QTcpSocket *>().isEmpty(), m_server->connectionLimit() + 60000);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    qint64 received = 0;
    bool ended = false;
    QElapsedTimer t;
    t.start();
    char buf[65536];
    while (!ended && t.elapsed() < 60000) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            received += n;
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            ended = true;
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ::close(fd);
    QVERIFY2(ended, "a client that never reads is never dropped");
    QVERIFY2(received < big.size(), qPrintable(QString::number(received)));
}

void TestPacServer::cacheFollowsSocksPortAndRebuild()
{
    writeDownloaded("first");
    PacServer::rebuildPacScript();
    QCOMPARE(PacServer::pacScript(1080), QByteArray("first"));
    writeDownloaded("second");
    // same port: still the cached script
    QCOMPARE(PacServer::pacScript(1080), QByteArray("first"));
    // a new SOCKS port reloads
    QCOMPARE(PacServer::pacScript(1081), QByteArray("second"));
    writeDownloaded("third");
    QCOMPARE(PacServer::pacScript(1081), QByteArray("second"));
    PacServer::rebuildPacScript();
    QCOMPARE(PacServer::pacScript(1081), QByteArray("third"));
    // the served script follows the same cache
    m_socksPort = 1081;
    bool closed = false;
    QVERIFY(exchange("GET /pac HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->serverPort()) + "\r\n\r\n", &closed)
                .endsWith("\r\n\r\nthird"));
    // without the file the built-in script returns
    QVERIFY(QFile::remove(m_downloaded));
    PacServer::rebuildPacScript();
    QCOMPARE(PacServer::pacScript(1081), generated("pac.js"));
}

void TestPacServer::emptyWithoutSocksPort()
{
    // An empty template leaves the cache empty; port 0 then rebuilds nothing.
    writeDownloaded(QByteArray());
    QCOMPARE(PacServer::pacScript(1), QByteArray());
    m_socksPort = 0;
    bool closed = false;
    const QByteArray got = exchange("GET /pac HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->serverPort()) + "\r\n\r\n", &closed);
    QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(got.endsWith("Content-Length: 0\r\n\r\n"));
}

void TestPacServer::domainBlockKeepsOnlyHostNames()
{
    const QString userText = QStringLiteral("\"example.org\": 1,\n"
                                            "\"10.0.0.1\": 1,\n"
                                            "\" spaced.example\": 1,\n"
                                            "\"evil\\\"};alert(1);//\": 1,\n"
                                            "\"a b\": 1,\n"
                                            "\"tab\tname\": 1,\n"
                                            "\"\": 1,\n");
    PacServer::buildDomainsUsingProxy(userText);
    const QByteArray expected = "var domainsUsingProxy = {\r\n"
                                "\"example.org\": 1,\n"
                                "\"10.0.0.1\": 1,\n"
                                "\"spaced.example\": 1,\n"
        + generated("bypass") + "\r\n}\r\n";
    QCOMPARE(PacServer::domainsUsingProxy(), expected);

    // An empty user text gives the built-in list alone.
    PacServer::buildDomainsUsingProxy(QString());
    QCOMPARE(PacServer::domainsUsingProxy(), "var domainsUsingProxy = {\r\n" + generated("bypass") + "\r\n}\r\n");
}

QTEST_GUILESS_MAIN(TestPacServer)
#include "tst_pacserver.moc"
