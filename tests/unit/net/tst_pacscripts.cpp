/*
 * Checks the proxy auto-config scripts by running them in a QJSEngine and calling FindProxyForURL,
 * and checks the Python generator that writes those scripts from domain lists. The generator runs
 * as a child process through generate() and writes pac.js, browserGlobal.js and bypass into an
 * output folder; the compiled-in copies under :/pac/ are read through resource() once PacServer
 * has registered them. initTestCase must run first: it writes the fixture lists and generates
 * fixture-out, which generatedFromFixtureLists reads back. All files live in the one temporary
 * folder m_dir.
 */
#include <QtTest>

#include <QJSEngine>
#include <QProcess>

#include "net/pacserver.h"

// The served scripts as a browser runs them (QJSEngine), and the generator
// that builds them from the domain lists.
class TestPacScripts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void smartScript_data();
    void smartScript();
    void generatedFromFixtureLists_data();
    void generatedFromFixtureLists();
    void browserGlobalAlwaysProxies();
    void generatorIsDeterministic();
    void generatorRefusesBadNames_data();
    void generatorRefusesBadNames();
    void domainBlockIsValidScript();

private:
    static QByteArray resource(const QString &path);
    static QString runScript(const QByteArray &script, const QString &host, bool nativeEndsWith);
    static int generate(const QString &listDir, const QString &outDir, QByteArray *err = nullptr);
    void writeLists(const QString &dir, const QByteArray &direct, const QByteArray &proxy, const QByteArray &bypass);

    QTemporaryDir m_dir;
};

// The exact answer expected for a proxied host: SOCKS5 first, then SOCKS, then a direct
// connection; unproxied hosts must answer plain DIRECT.
static const QString kProxy = QStringLiteral("SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080; DIRECT;");

void TestPacScripts::initTestCase()
{
    PacServer server; // registers the resources
    QVERIFY(m_dir.isValid());
    // The fixture lists cover a comment line, a trailing comment, a blank line, upper-case
    // letters, and example.com in both the proxy and the bypass list.
    writeLists(m_dir.filePath(QStringLiteral("fixture")), "# comment\ndirect.example.com\n",
               "example.com  # trailing comment\n\nMixed.Example.ORG\n", "example.com\n");
    // Generated once here; every generatedFromFixtureLists row reads the same fixture-out/pac.js.
    QCOMPARE(generate(m_dir.filePath(QStringLiteral("fixture")), m_dir.filePath(QStringLiteral("fixture-out"))), 0);
}

// Reads a file path or a :/ resource path; a missing file ends the whole run through qFatal
// instead of failing one check.
QByteArray TestPacScripts::resource(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

QString TestPacScripts::runScript(const QByteArray &script, const QString &host, bool nativeEndsWith)
{
    QJSEngine engine;
    // Removing the built-in endsWith makes the script take its own fallback, which the polyfill
    // rows check.
    if (!nativeEndsWith)
        engine.evaluate(QStringLiteral("delete String.prototype.endsWith;"));
    const QJSValue loaded = engine.evaluate(QString::fromUtf8(script));
    if (loaded.isError())
        return QStringLiteral("script error: ") + loaded.toString();
    const QJSValue result = engine.globalObject().property(QStringLiteral("FindProxyForURL"))
                                .call({QJSValue(QStringLiteral("http://") + host + QStringLiteral("/")), QJSValue(host)});
    return result.isError() ? QStringLiteral("call error: ") + result.toString() : result.toString();
}

// Returns the generator's exit code, or -1 when it does not finish within 30 seconds or does not
// exit normally; the script path is built from VEXALO_SOURCE_DIR.
int TestPacScripts::generate(const QString &listDir, const QString &outDir, QByteArray *err)
{
    QProcess p;
    const QString python = qEnvironmentVariable("VEXALO_PYTHON", QStringLiteral("python3"));
    p.start(python,
            {qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/tools/pacgen.py"), listDir, outDir});
    if (!p.waitForFinished(30000))
        return -1;
    // Standard error is read only after the process has finished, and only when the caller asks
    // for it.
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void TestPacScripts::writeLists(const QString &dir, const QByteArray &direct, const QByteArray &proxy, const QByteArray &bypass)
{
    // mkpath creates the list folder when needed; Truncate lets a later call replace lists already
    // written there, as generatorRefusesBadNames does for each row.
    QDir().mkpath(dir);
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("direct.list"), direct}, {QStringLiteral("proxy.list"), proxy}, {QStringLiteral("bypass.list"), bypass}};
    for (const auto &file : files) {
        QFile f(dir + QLatin1Char('/') + file.first);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file.second);
    }
}

// The shipped smart-mode script, with and without the engine's own endsWith.
void TestPacScripts::smartScript_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("proxied");
    const QList<QPair<QString, bool>> cases = {
        {QStringLiteral("google.com"), true},            // exact match
        {QStringLiteral("www.google.com"), true},        // subdomain
        {QStringLiteral("a.b.youtube.com"), true},       // deeper subdomain
        {QStringLiteral("dl.google.com"), false},        // direct list wins over a proxied parent
        {QStringLiteral("x.dl.google.com"), false},      // and covers names below it
        {QStringLiteral("notgoogle.com"), false},        // look-alike
        {QStringLiteral("google.com.example.net"), false},
        {QStringLiteral("baidu.com"), false},            // direct list
        {QStringLiteral("unknown.invalid"), false},      // in no list
        {QStringLiteral("Google.com"), false},           // matching is case-sensitive
    };
    // Each case is added twice, once per engine mode; the mode lives only in the row tag, which
    // smartScript reads back.
    for (const bool native : {true, false}) {
        for (const auto &c : cases)
            QTest::addRow("%s %s", qPrintable(c.first), native ? "native" : "polyfill") << c.first << c.second;
    }
}

void TestPacScripts::smartScript()
{
    QFETCH(QString, host);
    QFETCH(bool, proxied);
    // Rows tagged "... polyfill" run without the engine's endsWith; every other tag runs with it.
    const bool native = !QString::fromLatin1(QTest::currentDataTag()).endsWith(QLatin1String("polyfill"));
    const QString got = runScript(resource(QStringLiteral(":/pac/pac.js")), host, native);
    QCOMPARE(got, proxied ? kProxy : QStringLiteral("DIRECT"));
}

// Lists made for the test, run through the generator: the look-alike and
// nested cases on names that the shipped lists need not carry.
void TestPacScripts::generatedFromFixtureLists_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("exact") << "example.com" << kProxy;
    QTest::newRow("subdomain") << "www.example.com" << kProxy;
    QTest::newRow("direct under proxied parent") << "direct.example.com" << "DIRECT";
    QTest::newRow("below the direct one") << "a.direct.example.com" << "DIRECT";
    QTest::newRow("look-alike") << "notexample.com" << "DIRECT";
    QTest::newRow("suffix without dot") << "wwwexample.com" << "DIRECT";
    QTest::newRow("unknown") << "example.net" << "DIRECT";
    // The list holds Mixed.Example.ORG, so the generator must lower-case list entries, while
    // lookups stay case-sensitive, as the Google.com row of smartScript shows.
    QTest::newRow("upper case in the list is folded") << "mixed.example.org" << kProxy;
}

void TestPacScripts::generatedFromFixtureLists()
{
    QFETCH(QString, host);
    QFETCH(QString, expected);
    const QString out = m_dir.filePath(QStringLiteral("fixture-out"));
    // Only the native endsWith is used here; the fallback path is covered by smartScript.
    QCOMPARE(runScript(resource(out + QStringLiteral("/pac.js")), host, true), expected);
}

// The global script must answer kProxy for every host, a loopback address and an empty host name
// included.
void TestPacScripts::browserGlobalAlwaysProxies()
{
    const QByteArray script = resource(QStringLiteral(":/pac/browserGlobal.js"));
    for (const QString &host : {QStringLiteral("google.com"), QStringLiteral("baidu.com"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("unknown.invalid"), QString()}) {
        QCOMPARE(runScript(script, host, true), kProxy);
    }
}

void TestPacScripts::generatorIsDeterministic()
{
    // Two runs over the shipped lists must give the same bytes, and those bytes must also equal
    // the compiled-in resource, so lists changed without matching resources fail here.
    const QString src = qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/pac");
    const QString a = m_dir.filePath(QStringLiteral("a"));
    const QString b = m_dir.filePath(QStringLiteral("b"));
    QCOMPARE(generate(src, a), 0);
    QCOMPARE(generate(src, b), 0);
    for (const char *name : {"pac.js", "browserGlobal.js", "bypass"}) {
        const QByteArray first = resource(a + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(!first.isEmpty());
        QCOMPARE(first, resource(b + QLatin1Char('/') + QLatin1String(name)));
        // and the compiled-in resource is the same output
        QCOMPARE(resource(QStringLiteral(":/pac/") + QLatin1String(name)), first);
    }
    // the proxied-domain list: two blanks, a quoted name, ": 1," and CRLF;
    // the last member without the comma
    const QList<QByteArray> lines = resource(b + QStringLiteral("/bypass")).split('\n');
    // Splitting on '\n' leaves each '\r' at the end of its line, and the final newline yields an
    // empty last element.
    QVERIFY(lines.size() > 20);
    QCOMPARE(lines.last(), QByteArray());
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // i + 2 == size marks the last member: with 25 elements, index 23 is that member and index
        // 24 the empty tail.
        const bool last = i + 2 == lines.size();
        QVERIFY2(line.startsWith("  \"") && line.endsWith(last ? "\": 1\r" : "\": 1,\r"), line.constData());
    }
}

// Each row puts one bad entry into proxy.list: a quote, a blank, a leading hyphen, an empty label,
// or a name listed twice.
void TestPacScripts::generatorRefusesBadNames_data()
{
    QTest::addColumn<QByteArray>("proxyList");
    QTest::newRow("quote") << QByteArray("evil\".com\n");
    QTest::newRow("blank inside") << QByteArray("a b.com\n");
    QTest::newRow("leading hyphen") << QByteArray("-a.com\n");
    QTest::newRow("empty label") << QByteArray("a..com\n");
    QTest::newRow("twice") << QByteArray("a.com\na.com\n");
}

// All rows share the bad and bad-out folders; because no row may succeed, pac.js must never appear
// in bad-out, so the generator writes nothing when a list is refused.
void TestPacScripts::generatorRefusesBadNames()
{
    QFETCH(QByteArray, proxyList);
    const QString lists = m_dir.filePath(QStringLiteral("bad"));
    const QString out = m_dir.filePath(QStringLiteral("bad-out"));
    writeLists(lists, "", proxyList, "");
    QByteArray err;
    QVERIFY(generate(lists, out, &err) != 0);
    // The error text must name the list file that was refused.
    QVERIFY2(err.contains("proxy.list:"), err.constData());
    QVERIFY(!QFile::exists(out + QStringLiteral("/pac.js")));
}

void TestPacScripts::domainBlockIsValidScript()
{
    PacServer::buildDomainsUsingProxy(QStringLiteral("\"user.example\": 1,\n\"x\\\"}; hacked = 1; //\": 1,\n"));
    QJSEngine engine;
    const QJSValue r = engine.evaluate(QString::fromUtf8(PacServer::domainsUsingProxy()));
    QVERIFY2(!r.isError(), qPrintable(r.toString()));
    QVERIFY(engine.globalObject().property(QStringLiteral("hacked")).isUndefined());
    const QJSValue block = engine.globalObject().property(QStringLiteral("domainsUsingProxy"));
    QCOMPARE(block.property(QStringLiteral("user.example")).toInt(), 1);
    QCOMPARE(block.property(QStringLiteral("google.com")).toInt(), 1);
}

QTEST_GUILESS_MAIN(TestPacScripts)
#include "tst_pacscripts.moc"
