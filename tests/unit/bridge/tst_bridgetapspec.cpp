// The TUN device description of the command line, dotted quads and interface
// names; and the open-file limit raised at start.
#include "bridge/resourcelimits.h"
#include "bridge/tun/tapspec.h"

#include <QtTest>

#include <arpa/inet.h>
#include <string>
#include <sys/resource.h>

// Each test with a matching _data slot runs once per row that slot adds. QTEST_APPLESS_MAIN runs
// the slots without creating an application object.
class TestBridgeTapSpec : public QObject {
    Q_OBJECT
private slots:
    void dottedQuads_data()
    {
        // Each row gives the text, whether parseDottedQuad must accept it, and the expected
        // address as text. That address is turned into a number by inet_addr, not by the code
        // under test.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("plain") << QByteArray("10.10.0.23") << true << QByteArray("10.10.0.23");
        // inet_addr would read "010" as octal, giving 8. So the expected value is written without
        // the zero, and parseDottedQuad must give 10 here.
        QTest::newRow("leading zeros are decimal") << QByteArray("010.10.0.23") << true << QByteArray("10.10.0.23");
        QTest::newRow("all ones") << QByteArray("255.255.255.255") << true << QByteArray("255.255.255.255");
        QTest::newRow("all zeros") << QByteArray("0.0.0.0") << true << QByteArray("0.0.0.0");
        QTest::newRow("256") << QByteArray("256.1.1.1") << false << QByteArray();
        QTest::newRow("three groups") << QByteArray("1.2.3") << false << QByteArray();
        QTest::newRow("five groups") << QByteArray("1.2.3.4.5") << false << QByteArray();
        // The value 4 fits, but a group of four digits is refused: the length of a group is
        // limited, not just its value.
        QTest::newRow("four digits") << QByteArray("1.2.3.0004") << false << QByteArray();
        QTest::newRow("empty group") << QByteArray("1..2.3") << false << QByteArray();
        QTest::newRow("leading space") << QByteArray(" 1.2.3.4") << false << QByteArray();
        QTest::newRow("trailing space") << QByteArray("1.2.3.4 ") << false << QByteArray();
        QTest::newRow("plus sign") << QByteArray("+1.2.3.4") << false << QByteArray();
        QTest::newRow("minus sign") << QByteArray("1.2.3.-4") << false << QByteArray();
        QTest::newRow("empty") << QByteArray("") << false << QByteArray();
    }

    void dottedQuads()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, value);
        // Both results are compared with inet_addr's, so parseDottedQuad must leave the address in
        // network byte order. On failure, what v holds is never checked.
        uint32_t v = 0;
        QCOMPARE(parseDottedQuad(text.toStdString(), v), ok);
        if (ok)
            QCOMPARE(v, inet_addr(value.constData()));
    }

    void interfaceNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("ok");
        QTest::newRow("ZRTAP") << QByteArray("ZRTAP") << true;
        QTest::newRow("tun0") << QByteArray("tun0") << true;
        // 15 accepted and 16 refused matches Linux's 16-byte interface name buffer, which includes
        // the terminating NUL.
        QTest::newRow("15 bytes") << QByteArray("abcdefghijklmno") << true;
        QTest::newRow("16 bytes") << QByteArray("abcdefghijklmnop") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("dot") << QByteArray(".") << false;
        QTest::newRow("dot dot") << QByteArray("..") << false;
        QTest::newRow("slash") << QByteArray("a/b") << false;
        QTest::newRow("parent path") << QByteArray("../x") << false;
        QTest::newRow("space") << QByteArray("a b") << false;
        QTest::newRow("tab") << QByteArray("a\tb") << false;
        // The explicit length keeps the embedded NUL, and toStdString keeps all 3 bytes, so the
        // validator sees the NUL instead of a name cut short at "a".
        QTest::newRow("nul") << QByteArray("a\0b", 3) << false;
    }

    void interfaceNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, ok);
        QCOMPARE(isValidInterfaceName(name.toStdString()), ok);
    }

    void tapSpecFields()
    {
        TapSpec spec;
        // The spec is five colon-separated fields: component id, connection name, address, network
        // and netmask. The three dotted quads are stored in the same byte order inet_addr returns.
        QVERIFY(TapSpec::parse("tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0", spec));
        QCOMPARE(QByteArray::fromStdString(spec.componentId), QByteArray("tap0901"));
        QCOMPARE(QByteArray::fromStdString(spec.connectionName), QByteArray("ZRTAP"));
        QCOMPARE(spec.address, inet_addr("10.10.0.23"));
        QCOMPARE(spec.network, inet_addr("10.10.0.0"));
        QCOMPARE(spec.netmask, inet_addr("255.255.255.0"));
    }

    void tapSpecRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("the fifth field is the rest") << QByteArray("tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0:x");
        QTest::newRow("four fields") << QByteArray("tap0901:ZRTAP:10.10.0.23:10.10.0.0");
        QTest::newRow("bad address") << QByteArray("tap0901:ZRTAP:256.10.0.23:10.10.0.0:255.255.255.0");
        // An empty name, a path and a 16-byte name are refused, so the connection name goes
        // through the same rules as isValidInterfaceName.
        QTest::newRow("no interface name") << QByteArray("tap0901::10.10.0.23:10.10.0.0:255.255.255.0");
        QTest::newRow("path as name") << QByteArray("tap0901:../x:10.10.0.23:10.10.0.0:255.255.255.0");
        QTest::newRow("name too long") << QByteArray("tap0901:abcdefghijklmnop:10.10.0.23:10.10.0.0:255.255.255.0");
        QTest::newRow("empty") << QByteArray("");
    }

    void tapSpecRefused()
    {
        QFETCH(QByteArray, text);
        TapSpec spec;
        QVERIFY(!TapSpec::parse(text.toStdString(), spec));
    }

    void openFileLimitRaisedToHard()
    {
        // The soft limit is lowered to 64 first, so raising it is observable. If the hard limit is
        // already 64 or less, the test runs without lowering. An unprivileged process may always
        // lower its soft limit.
        rlimit before;
        QVERIFY(getrlimit(RLIMIT_NOFILE, &before) == 0);
        if (before.rlim_max > 64) {
            rlimit lowered = before;
            lowered.rlim_cur = 64;
            QVERIFY(setrlimit(RLIMIT_NOFILE, &lowered) == 0);
        }
        QVERIFY(raiseOpenFileLimit());
        rlimit after;
        QVERIFY(getrlimit(RLIMIT_NOFILE, &after) == 0);
        // Lowering touched only rlim_cur, so before.rlim_max is still the hard limit, and
        // raiseOpenFileLimit must lift the soft limit all the way to it.
        QCOMPARE(after.rlim_cur, before.rlim_max);
    }
};

QTEST_APPLESS_MAIN(TestBridgeTapSpec)
#include "tst_bridgetapspec.moc"
