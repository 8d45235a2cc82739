#include <QtTest>

#include "core/appsettings.h"
#include "dns/mydnslookup.h"

// Lookups against the fake DNS-over-TLS resolver (tests/fakes/dot), one
// listener per scenario on its own loopback address inside this test's
// network namespace.
class TestMyDnsLookup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void queryBytes();
    void answers_data();
    void answers();
    void silentServerTimesOut();
    void defaultTimeLimit();
    void finishesOnceAfterAnAnswer();
    void unbuildableQuery_data();
    void unbuildableQuery();

private:
    // What one lookup left behind: its addresses as text, its error string, how often finished was
    // emitted, and the wall-clock milliseconds until that signal first came.
    struct Result
    {
        QStringList addresses;
        QString error;
        // Number of finished emissions; every test expects exactly 1.
        int finished = 0;
        qint64 elapsedMs = 0;
    };
    Result run(const QString &name, const QString &server, QByteArray *query = nullptr, bool fenced = true);
    QStringList fakeLines(const QString &kind, const QString &address) const;

    // Holds the generated CA, the server key pair and settings.ini for the whole run;
    // QTemporaryDir removes it when the test object goes away.
    QTemporaryDir m_dir;
    // The fake resolver process; its standard output feeds m_lines.
    QProcess m_fake;
    // Every trimmed stdout line of the fake in arrival order, such as READY or "QUERY <address>
    // <hex>" and "CHECK <address> ok".
    QStringList m_lines;
};

namespace {

// Scenario of each listener; the certificate covers 127.0.0.11-.40 only.
const char *const kListeners[] = {
    "127.0.0.11=a2",         "127.0.0.12=aaaa-first",  "127.0.0.13=cname",      "127.0.0.14=zero",
    "127.0.0.15=onebyte-a2", "127.0.0.16=trailing-a2", "127.0.0.17=silent",     "127.0.0.18=close",
    "127.0.0.19=badid",      "127.0.0.20=noqr",        "127.0.0.21=badptr",     "127.0.0.22=truncrdata",
    "127.0.0.23=cname-a",    "127.0.0.25=a2",          "127.0.0.99=a2",
};
// Served with a certificate from another CA (the @ path in its listener argument), so certificate
// verification must fail.
const char kForeignCa[] = "127.0.0.24";
// A resolver that only the unbuildable-query rows use.
const char kUnbuildable[] = "127.0.0.25";
// Covered by the certificate but given no listener, so connecting to it fails with a socket error.
const char kNobody[] = "127.0.0.30";

} // namespace

void TestMyDnsLookup::initTestCase()
{
    // The listeners bind many loopback addresses; the variable marks that the test was started
    // through the namespace wrapper.
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        QFAIL("runs only inside its own network namespace (scripts/netns-run)");
    QVERIFY(m_dir.isValid());
    const QString source = qEnvironmentVariable("VEXALO_SOURCE_DIR");
    QVERIFY(!source.isEmpty());

    // One certificate for all 30 addresses from .11 to .40; make-test-ca writes ca.pem, server.pem
    // and server.key into m_dir, which the settings and the fake then read.
    QStringList ips;
    for (int i = 11; i <= 40; ++i)
        ips << QStringLiteral("127.0.0.%1").arg(i);
    QCOMPARE(QProcess::execute(source + "/tests/tools/make-test-ca", QStringList{m_dir.path()} + ips), 0);

    // A settings file whose only entry is the CA bundle, found through AppSettings' environment
    // variable; it must exist before initialize() and before any lookup checks a certificate.
    const QString settings = m_dir.filePath("settings.ini");
    QFile f(settings);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[tls]\ncaBundle=" + m_dir.filePath("ca.pem").toUtf8() + "\n");
    f.close();
    qputenv(AppSettings::kEnvVar, settings.toUtf8());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));

    QStringList args{source + "/tests/fakes/dot/fake_dot.py", "--cert", m_dir.filePath("server.pem"), "--key",
                     m_dir.filePath("server.key")};
    for (const char *l : kListeners)
        args << QString::fromLatin1(l);
    args << QStringLiteral("%1=a2@%2").arg(kForeignCa, m_dir.filePath("other"));
    // Output can arrive split across reads; canReadLine leaves a partial line buffered until it is
    // complete.
    connect(&m_fake, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_fake.canReadLine())
            m_lines << QString::fromUtf8(m_fake.readLine()).trimmed();
    });
    // The fake's stderr goes straight to the test's stderr, so only stdout is parsed for lines.
    m_fake.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_fake.start("/usr/bin/python3", args);
    QVERIFY(m_fake.waitForStarted(60000));
    // Waits for READY or for the process to exit, so a fake that crashes fails the test at once
    // instead of after the full 60 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_lines.contains("READY") || m_fake.state() == QProcess::NotRunning, 60000);
    QVERIFY2(m_lines.contains("READY"), "fake DNS-over-TLS server did not start");
}

void TestMyDnsLookup::cleanupTestCase()
{
    // Kills the fake only if it is still running, then waits up to 5 seconds so that it does not
    // outlive the test.
    if (m_fake.state() != QProcess::NotRunning) {
        m_fake.kill();
        m_fake.waitForFinished(5000);
    }
}

// Builds the lookup, optionally copies its query bytes out before starting it, waits up to 60
// seconds for finished, and measures the time until then. The signal count, the addresses and the
// error are read only after the fence, so a late second finished or a late error still shows up in
// the result.
TestMyDnsLookup::Result TestMyDnsLookup::run(const QString &name, const QString &server, QByteArray *query, bool fenced)
{
    Result r;
    MyDnsLookup lookup(name, server);
    // query() is read before lookup(), so the caller sees exactly the bytes built for this name.
    if (query)
        *query = lookup.query();
    QSignalSpy spy(&lookup, &MyDnsLookup::finished);
    QElapsedTimer clock;
    clock.start();
    lookup.lookup();
    // The wait's result is not checked; if no signal came, that shows up as finished == 0 in the
    // caller's comparison.
    QTest::qWaitFor([&] { return !spy.isEmpty(); }, 60000);
    r.elapsedMs = clock.elapsed();
    // Nothing may end the lookup a second time: a whole lookup at another
    // resolver afterwards gives whatever its peer still had to say (a
    // close, an error) the time to arrive.
    if (fenced) {
        // fenced=false keeps the fence lookup from starting a fence of its own.
        const Result fence = run(QStringLiteral("fence.example.test"), QStringLiteral("127.0.0.11"), nullptr, false);
        if (fence.finished != 1 || !fence.error.isEmpty())
            qWarning().noquote() << "the fence lookup failed:" << fence.error;
    }
    r.finished = spy.count();
    for (const QHostAddress &a : lookup.addresses())
        r.addresses << a.toString();
    r.error = lookup.errorString();
    return r;
}

QStringList TestMyDnsLookup::fakeLines(const QString &kind, const QString &address) const
{
    QStringList out;
    const QString prefix = kind + ' ' + address + ' ';
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix))
            out << line.mid(prefix.size());
        else if (line == prefix.trimmed()) // an empty message
            out << QString();
    }
    return out;
}

void TestMyDnsLookup::queryBytes()
{
    QByteArray query;
    const Result r = run("Host.Example.test", "127.0.0.11", &query);
    QCOMPARE(r.error, QString());
    QCOMPARE(r.finished, 1);
    QVERIFY(query.size() >= 2);
    // The ID is free to vary; the only rule checked is that its top bit is clear, which keeps it
    // within 0 to 0x7FFF.
    const int id = quint8(query[0]) << 8 | quint8(query[1]);
    QVERIFY(id <= 0x7FFF);
    // After the two ID bytes, the query must match this fixed byte table exactly for the name
    // passed above.
    const QByteArray expected = query.left(2)
        + QByteArray::fromHex("0100 0001 0000 0000 0001"
                              "04 486f7374 07 4578616d706c65 04 74657374 00 0001 0001"
                              "00 0029 0fa0 00 00 0000 0000");
    QCOMPARE(query.toHex(' '), expected.toHex(' '));
    // What the resolver received, and its own check of the bytes.
    QTRY_COMPARE_WITH_TIMEOUT(fakeLines("QUERY", "127.0.0.11").value(0), QString::fromLatin1(expected.toHex()), 30000);
    // CHECK is the fake's own verdict on the bytes it received; "ok" means it accepted them.
    QCOMPARE(fakeLines("CHECK", "127.0.0.11").value(0), QStringLiteral("ok"));
}

void TestMyDnsLookup::answers_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("error"); // ending in "'" : only the prefix is fixed

    const QStringList two{"192.0.2.1", "192.0.2.2"};
    // Addresses keep the order of the answer message. An empty expected error means success, even
    // when no address came back.
    QTest::newRow("two A records, compressed") << "127.0.0.11" << two << "";
    QTest::newRow("AAAA before A keeps message order")
        << "127.0.0.12" << QStringList{"2001:db8::1", "192.0.2.7", "2001:db8::2"} << "";
    QTest::newRow("CNAME only") << "127.0.0.13" << QStringList() << "";
    QTest::newRow("CNAME, A, authority and glue") << "127.0.0.23" << QStringList{"192.0.2.9"} << "";
    QTest::newRow("length prefix 0") << "127.0.0.14" << QStringList() << "";
    QTest::newRow("one-byte pieces") << "127.0.0.15" << two << "";
    QTest::newRow("trailing bytes left unread") << "127.0.0.16" << two << "";
    QTest::newRow("ID differs") << "127.0.0.19" << QStringList() << "Answer does not match the query";
    QTest::newRow("QR clear") << "127.0.0.20" << QStringList() << "Answer does not match the query";
    // Malformed answers such as these end with no addresses and no error text, unlike the ID and
    // QR rows.
    QTest::newRow("self pointer") << "127.0.0.21" << QStringList() << "";
    QTest::newRow("truncated RDATA") << "127.0.0.22" << QStringList() << "";
    QTest::newRow("certificate for another address") << "127.0.0.99" << QStringList()
                                                     << "Socket error connecting to '127.0.0.99'";
    QTest::newRow("certificate from a foreign CA") << kForeignCa << QStringList()
                                                   << QStringLiteral("Socket error connecting to '%1'").arg(kForeignCa);
    QTest::newRow("closed after the handshake") << "127.0.0.18" << QStringList()
                                                << "Socket error connecting to '127.0.0.18'";
    QTest::newRow("nobody listening") << kNobody << QStringList()
                                      << QStringLiteral("Socket error connecting to '%1'").arg(kNobody);
}

void TestMyDnsLookup::answers()
{
    QFETCH(QString, server);
    QFETCH(QStringList, addresses);
    QFETCH(QString, error);
    const Result r = run("www.example.test", server);
    QCOMPARE(r.finished, 1);
    QCOMPARE(r.addresses, addresses);
    if (error.endsWith('\'')) {
        // The socket's own text follows the fixed part.
        QVERIFY2(r.error.startsWith(error) && r.error.size() > error.size(), qPrintable(r.error));
        // Logged so that the socket's wording for each case can be seen in the test output.
        qDebug().noquote() << r.error;
    } else {
        QCOMPARE(r.error, error);
    }
    // A listener can log several queries (the fence also goes to .11), and every one of them must
    // have passed the fake's check.
    for (const QString &check : fakeLines("CHECK", server))
        QCOMPARE(check, QStringLiteral("ok"));
}

void TestMyDnsLookup::silentServerTimesOut()
{
    // The short limit applies to this lookup only. It is set back to 15000 before any check,
    // because a failing QCOMPARE returns at once.
    AppSettings::instance().set("dnsOverTls/timeLimitMs", 300);
    const Result r = run("www.example.test", "127.0.0.17");
    AppSettings::instance().set("dnsOverTls/timeLimitMs", 15000);
    QCOMPARE(r.finished, 1);
    // The limit of 300 ms shows up in the message as 0.3 seconds.
    QCOMPARE(r.error, QStringLiteral("timed out after 0.3 seconds"));
    QVERIFY(r.addresses.isEmpty());
    // A 10 ms margin below the 300 ms limit.
    QVERIFY2(r.elapsedMs >= 290, qPrintable(QString::number(r.elapsedMs)));
    // The silent listener still received the query and accepted it; it simply never answers.
    QCOMPARE(fakeLines("CHECK", "127.0.0.17"), QStringList{"ok"});
}

void TestMyDnsLookup::defaultTimeLimit()
{
    MyDnsLookup lookup("www.example.test", "127.0.0.17");
    // Built with no settings override in force, the lookup reports a limit of 15000 ms, which
    // timeoutText turns into "15 seconds".
    QCOMPARE(lookup.timeLimit(), 15000);
    QCOMPARE(MyDnsLookup::timeoutText(lookup.timeLimit()), QStringLiteral("timed out after 15 seconds"));
}

void TestMyDnsLookup::finishesOnceAfterAnAnswer()
{
    // The resolver keeps the connection open after answering; the time limit
    // passing later must not turn the answer into a failure. A timer started
    // just after the lookup's, with a longer time, has fired once the
    // lookup's limit has passed (timers due together fire in the order of
    // their time).
    // The limit runs on real time: the answer (a TLS handshake first) must
    // come within it on a busy machine under the sanitizers.
    const int limit = 10000;
    AppSettings::instance().set("dnsOverTls/timeLimitMs", limit);
    MyDnsLookup lookup("www.example.test", "127.0.0.11");
    QSignalSpy spy(&lookup, &MyDnsLookup::finished);
    lookup.lookup();
    bool limitPassed = false;
    // Due 1 ms after the lookup's own timer, with PreciseTimer, so by the time it fires the
    // lookup's limit has passed.
    QTimer::singleShot(limit + 1, Qt::PreciseTimer, this, [&limitPassed] { limitPassed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 60000);
    QCOMPARE(lookup.errorString(), QString());
    // Allows the full 10-second limit plus the usual 60 seconds of slack.
    QTRY_VERIFY_WITH_TIMEOUT(limitPassed, limit + 60000);
    // Restored only after both waits, so the lookup keeps the 10-second limit the whole time.
    AppSettings::instance().set("dnsOverTls/timeLimitMs", 15000);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(lookup.errorString(), QString());
    // The a2 scenario answers with two addresses.
    QCOMPARE(lookup.addresses().size(), 2);
}

void TestMyDnsLookup::unbuildableQuery_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("label over 63 bytes") << QString(64, 'x') + ".test";
    QTest::newRow("empty label") << "a..test";
}

void TestMyDnsLookup::unbuildableQuery()
{
    QFETCH(QString, name);
    // QUERY lines already logged at the shared .25 listener, so only this row's queries are
    // counted below.
    const QStringList before = fakeLines("QUERY", kUnbuildable);
    const Result r = run(name, kUnbuildable);
    QCOMPARE(r.finished, 1);
    QCOMPARE(r.error, QStringLiteral("Failed to serialize query"));
    QVERIFY(r.addresses.isEmpty());
    // A good lookup at the same resolver afterwards: once its query has
    // arrived, one from the failed lookup would have as well.
    const Result fence = run("fence.example.test", kUnbuildable);
    QCOMPARE(fence.error, QString());
    // Waits for the fence's query to be logged; a query from the failed lookup, sent earlier,
    // would then be logged as well.
    QTRY_VERIFY_WITH_TIMEOUT(fakeLines("QUERY", kUnbuildable).size() > before.size(), 30000);
    const QStringList sent = fakeLines("QUERY", kUnbuildable).mid(before.size());
    // Exactly one new query, recognised as the fence's by its name in the hex, shows that the
    // failed lookup sent nothing.
    QCOMPARE(sent.size(), 1);
    QVERIFY2(sent.at(0).contains(QByteArray("fence").toHex()), qPrintable(sent.at(0)));
}

QTEST_GUILESS_MAIN(TestMyDnsLookup)
#include "tst_mydnslookup.moc"
