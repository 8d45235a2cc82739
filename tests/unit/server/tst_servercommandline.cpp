/*
 * Table-driven test of ServerCommandLine::parse. parse_data builds rows pairing an argument list
 * (program name first) with the fields the parser should produce. parse runs the parser on each
 * row and compares the result field by field. Rows cover the normal form, an IPv6 node, port
 * wrap-around, extra or missing arguments, non-numeric values and three kinds of reported problem.
 */
#include <QtTest>

#include "server/servercommandline.h"

class TestServerCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
};

namespace {
// Thirty-two hex digits, so a good token is 16 bytes; parse checks those bytes, in lowercase hex,
// only for rows that use this exact text.
const QString kToken = QStringLiteral("00112233445566778899AABBCCDDEEFF");
}

void TestServerCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("account");
    QTest::addColumn<int>("user");
    QTest::addColumn<QString>("node");
    QTest::addColumn<int>("nodePort");
    QTest::addColumn<int>("listenPort");
    QTest::addColumn<QString>("problem"); // part of the message, "" for none

    const QString prog = QStringLiteral("vexaloserver");
    QTest::newRow("as the client writes it")
        << QStringList{prog, "1", "52013", kToken, "127.0.0.2", "443", "1080"} << true << 1 << 52013
        << "127.0.0.2" << 443 << 1080 << "";
    QTest::newRow("ipv6 node") << QStringList{prog, "1", "5", kToken, "2001:db8::7", "443", "1080"} << true << 1
                               << 5 << "2001:db8::7" << 443 << 1080 << "";
    // 70000 − 65536 = 4464: the node port is taken modulo 65536 and no problem is reported, unlike
    // the listen port in the last row.
    QTest::newRow("node port modulo 65536") << QStringList{prog, "1", "5", kToken, "127.0.0.2", "70000", "1080"}
                                            << true << 1 << 5 << "127.0.0.2" << 4464 << 1080 << "";
    QTest::newRow("seventh argument ignored")
        << QStringList{prog, "1", "5", kToken, "127.0.0.2", "443", "1080", "x"} << true << 1 << 5 << "127.0.0.2"
        << 443 << 1080 << "";
    // "x" becomes 0 for the account, while "-3" is kept for the user, so negative numbers still
    // count as numbers; the row is complete and has no problem.
    QTest::newRow("non-numbers give 0") << QStringList{prog, "x", "-3", kToken, "127.0.0.2", "443", "1080"} << true
                                        << 0 << -3 << "127.0.0.2" << 443 << 1080 << "";
    // With only five arguments after the program name, complete is false, every field stays zero
    // or null and problem() is empty.
    QTest::newRow("five arguments: not configured")
        << QStringList{prog, "1", "5", kToken, "127.0.0.2", "443"} << false << 0 << 0 << "" << 0 << 0 << "";
    // A host name is refused: nodeAddress stays null and the problem mentions "numeric", while the
    // other fields are still filled in.
    QTest::newRow("host name node") << QStringList{prog, "1", "5", kToken, "node.example", "443", "1080"} << true
                                    << 1 << 5 << "" << 443 << 1080 << "numeric";
    // Thirty-one hex digits do not make whole bytes, so the problem names the token; the byte
    // check in parse is skipped because tokenText differs from kToken.
    QTest::newRow("odd token") << QStringList{prog, "1", "5", kToken.left(31), "127.0.0.2", "443", "1080"} << true
                               << 1 << 5 << "127.0.0.2" << 443 << 1080 << "token";
    // Port 0 is stored as given but reported as a node port problem.
    QTest::newRow("node port 0") << QStringList{prog, "1", "5", kToken, "127.0.0.2", "0", "1080"} << true << 1 << 5
                                 << "127.0.0.2" << 0 << 1080 << "node port";
    // 65536 does not fit, so the listen port reads 0 and a problem is reported, while the node
    // port in the same row is kept.
    QTest::newRow("listen port 65536") << QStringList{prog, "1", "5", kToken, "127.0.0.2", "443", "65536"} << true
                                       << 1 << 5 << "127.0.0.2" << 443 << 0 << "listen port";
}

void TestServerCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(bool, complete);
    QFETCH(int, account);
    QFETCH(int, user);
    QFETCH(QString, node);
    QFETCH(int, nodePort);
    QFETCH(int, listenPort);
    QFETCH(QString, problem);

    const ServerCommandLine c = ServerCommandLine::parse(args);
    QCOMPARE(c.complete, complete);
    QCOMPARE(c.accountValue, account);
    QCOMPARE(c.userId, user);
    // A null address is turned into an empty QString, so rows without a node can expect "".
    QCOMPARE(c.nodeAddress.isNull() ? QString() : c.nodeAddress.toString(), node);
    QCOMPARE(int(c.nodePort), nodePort);
    QCOMPARE(int(c.listenPort), listenPort);
    if (complete && c.tokenText == kToken)
        QCOMPARE(c.token.toHex(), QByteArray("00112233445566778899aabbccddeeff"));
    if (problem.isEmpty()) {
        QCOMPARE(c.problem(), QString());
    } else {
        QVERIFY2(c.problem().contains(problem), qPrintable(c.problem()));
        // The message must not repeat the raw token text, even when the token is the cause of the
        // problem.
        QVERIFY(!c.problem().contains(c.tokenText));
    }
}

QTEST_GUILESS_MAIN(TestServerCommandLine)
#include "tst_servercommandline.moc"
