/*
 * Each _data slot fills a table, and the slot of the same name runs one static call per row and
 * compares it to the expected value; candidateUrl and randomInt check fixed cases directly. The
 * slots share no object state, so their order does not matter. The address and host checks come
 * from BackendAddress, while randomInt and regexCaptures are static members of ProgramService.
 */
#include <QtTest>

#include "service/backendaddress.h"
#include "service/programservice.h"

// The small pieces of backend discovery: which addresses may be tried,
// which host names are kept, the candidate URL, the random port and the
// regular-expression scan.
class TestBackendAddress : public QObject
{
    Q_OBJECT
private slots:
    void usableAddress_data();
    void usableAddress();
    void validHost_data();
    void validHost();
    void candidateUrl();
    void randomInt();
    void regexCaptures_data();
    void regexCaptures();
};

void TestBackendAddress::usableAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("usable");
    // Documentation ranges count as usable; only unspecified, broadcast, multicast, loopback and
    // non-canonical texts are refused.
    QTest::newRow("TEST-NET") << "192.0.2.21" << true;
    QTest::newRow("public") << "203.0.113.9" << true;
    QTest::newRow("IPv6") << "2001:db8::5" << true;
    QTest::newRow("unspecified") << "0.0.0.0" << false;
    QTest::newRow("unspecified v6") << "::" << false;
    QTest::newRow("broadcast") << "255.255.255.255" << false;
    QTest::newRow("multicast") << "224.0.0.1" << false;
    QTest::newRow("multicast v6") << "ff02::1" << false;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("loopback elsewhere") << "127.8.9.10" << false;
    QTest::newRow("loopback v6") << "::1" << false;
    // Only complete dotted quads or IPv6 text pass: the short form "10.1" and a leading zero are
    // refused, even though inet_aton-style parsers would accept them.
    QTest::newRow("short form") << "10.1" << false;
    QTest::newRow("leading zero") << "010.0.0.1" << false;
    // Names are never usable addresses, including a fully qualified name with a trailing dot.
    QTest::newRow("a name") << "edge.test." << false;
    QTest::newRow("empty") << "" << false;
}

void TestBackendAddress::usableAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, usable);
    QCOMPARE(BackendAddress::isUsableAddress(address), usable);
}

void TestBackendAddress::validHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    QTest::newRow("name") << "api-1.example.test" << true;
    QTest::newRow("one label") << "localhost" << true;
    // Address text also passes as a host, so the host check does not exclude numeric hosts.
    QTest::newRow("address") << "192.0.2.1" << true;
    QTest::newRow("empty label") << "a..b" << false;
    QTest::newRow("leading hyphen") << "-a.test" << false;
    QTest::newRow("trailing hyphen") << "a-.test" << false;
    QTest::newRow("blank") << "a b.test" << false;
    // A trailing control character makes the whole host invalid, even after an otherwise valid
    // name.
    QTest::newRow("padding byte") << QStringLiteral("a.test\x03") << false;
    // Sixty-three characters is the DNS limit for one label: 64 fails and 63, in the next row,
    // passes.
    QTest::newRow("label of 64") << QString(64, 'a') + ".test" << false;
    QTest::newRow("label of 63") << QString(63, 'a') + ".test" << true;
    QTest::newRow("empty") << "" << false;
}

void TestBackendAddress::validHost()
{
    QFETCH(QString, host);
    QFETCH(bool, valid);
    QCOMPARE(BackendAddress::isValidHost(host), valid);
}

void TestBackendAddress::candidateUrl()
{
    QCOMPARE(BackendAddress::candidateUrl("192.0.2.1", 10042), QStringLiteral("http://192.0.2.1:10042"));
    // An IPv6 literal is put in brackets so that the port colon is not read as part of the
    // address; QUrl then gives back the bare address as the host.
    QCOMPARE(BackendAddress::candidateUrl("2001:db8::5", 10000), QStringLiteral("http://[2001:db8::5]:10000"));
    QCOMPARE(QUrl(BackendAddress::candidateUrl("2001:db8::5", 10000)).host(), QStringLiteral("2001:db8::5"));
}

void TestBackendAddress::randomInt()
{
    QSet<int> seen;
    for (int i = 0; i < 5000; ++i) {
        // With base 10000 and span 99, every result falls between 10000 and 10098. Each end has a
        // 1/99 chance per draw, so missing one end in 5000 draws has a probability of about
        // (98/99)^5000 ≈ e^-51.
        const int port = ProgramService::randomInt(10000, 99);
        QVERIFY(port >= 10000 && port <= 10098);
        seen.insert(port);
    }
    QVERIFY(seen.contains(10000) && seen.contains(10098));
    // A span of 1 leaves only the base value.
    QCOMPARE(ProgramService::randomInt(0, 1), 0);
    QCOMPARE(ProgramService::randomInt(7, 0), 7); // no division by zero
}

void TestBackendAddress::regexCaptures_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("matches");
    QTest::newRow("ping times") << "time=12 ms\ntime=9 ms\ntime=310 ms" << "time=\\d+" << QStringList{"time=12", "time=9", "time=310"};
    QTest::newRow("none") << "no reply" << "time=\\d+" << QStringList{};
    // Matching is case-sensitive, so "TIME=1" is skipped.
    QTest::newRow("case counts") << "TIME=1 time=2" << "time=\\d" << QStringList{"time=2"};
    // an empty match moves on instead of matching at the same place forever
    QTest::newRow("empty matches") << "ab" << "x*" << QStringList{"", "", ""};
}

void TestBackendAddress::regexCaptures()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(QStringList, matches);
    // Each list entry is the full text of one match, in the order it appears in the text; the
    // patterns have no groups.
    QCOMPARE(ProgramService::regexCaptures(text, pattern), matches);
}

QTEST_GUILESS_MAIN(TestBackendAddress)
#include "tst_backendaddress.moc"
