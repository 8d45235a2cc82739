/*
 * Drives the system-proxy functions against gsettings on GLib's keyfile back end, then reads what
 * was stored straight from the key file through stored(), or through gsettings get for the quoting
 * check. initTestCase fixes the environment once; init checks it and restores it before each test,
 * because platformFailures changes PATH and XDG_DATA_DIRS to make the platform fail. The other
 * tests need gsettings on PATH and its proxy schema under XDG_DATA_DIRS.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "net/systemproxy.h"

// The system proxy functions through gsettings on GLib's keyfile back end in
// a temporary configuration folder: the desktop's own settings are never
// reached. The stored values are read back from the key file itself.
class TestSystemProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void setPointsAtPac();
    void clearKeepsUrl();
    void urlWithQuotes();
    void platformFailures_data();
    void platformFailures();

private:
    QString stored(const QString &key);
    QString gsettingsGet(const QString &key);
    QTemporaryDir m_dir;
    QByteArray m_path;
    QByteArray m_dataDirs;
};

namespace {
// Options asking for automatic configuration from url: the Direct and AutoProxyUrl flags plus the
// URL itself.
ProxyOptionList autoConfig(const QString &url)
{
    ProxyOptionList list;
    list.options.append({ProxyOption::Flags, int(ProxyOption::Direct | ProxyOption::AutoProxyUrl)});
    list.options.append({ProxyOption::AutoconfigUrl, url});
    return list;
}
} // namespace

void TestSystemProxy::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    // An inherited schema folder would still be searched when the schema row empties
    // XDG_DATA_DIRS.
    qunsetenv("GSETTINGS_SCHEMA_DIR");
    // Saved so init can put them back after platformFailures has changed them.
    m_path = qgetenv("PATH");
    m_dataDirs = qgetenv("XDG_DATA_DIRS");
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile s(settings);
    QVERIFY(s.open(QIODevice::WriteOnly));
    // AppSettings is pointed at this file through its environment variable before initialize runs.
    s.write("[systemTools]\ncommandTimeoutMs=10000\n");
    s.close();
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestSystemProxy::init()
{
    // never anything but the temporary key file
    QCOMPARE(qgetenv("GSETTINGS_BACKEND"), QByteArray("keyfile"));
    QVERIFY(qgetenv("XDG_CONFIG_HOME").startsWith(m_dir.path().toLocal8Bit()));
    qputenv("PATH", m_path);
    // An unset variable and an empty one both read back empty, so an empty saved value is restored
    // as unset.
    if (m_dataDirs.isEmpty())
        qunsetenv("XDG_DATA_DIRS");
    else
        qputenv("XDG_DATA_DIRS", m_dataDirs);
}

// The value of a key of [system/proxy] as the key file holds it (GVariant
// text), empty when the key is not there.
QString TestSystemProxy::stored(const QString &key)
{
    // GLib's keyfile back end keeps its data in glib-2.0/settings/keyfile under XDG_CONFIG_HOME,
    // set to m_dir/config above.
    QFile f(m_dir.filePath(QStringLiteral("config/glib-2.0/settings/keyfile")));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    bool inSection = false;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // Any section header resets the flag, so only keys under [system/proxy] match, and the
        // first match wins.
        if (line.startsWith(QLatin1Char('[')))
            inSection = line == QLatin1String("[system/proxy]");
        else if (inSection && line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return QString();
}

// The exit status is not checked: a missing program or a timeout gives an empty string, which
// fails the caller's comparison.
QString TestSystemProxy::gsettingsGet(const QString &key)
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), key});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void TestSystemProxy::setPointsAtPac()
{
    QCOMPARE(applyProxyOptions(autoConfig(QStringLiteral("http://127.0.0.1:5678/pac"))), int(ProxyApplied));
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'auto'"));
    QCOMPARE(stored(QStringLiteral("autoconfig-url")), QStringLiteral("'http://127.0.0.1:5678/pac'"));
    // Changing only the URL keeps the mode already stored.
    setAutoConfigUrl(QStringLiteral("http://127.0.0.1:5679/browserGlobal"));
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'auto'"));
    QCOMPARE(stored(QStringLiteral("autoconfig-url")), QStringLiteral("'http://127.0.0.1:5679/browserGlobal'"));
}

void TestSystemProxy::clearKeepsUrl()
{
    setAutoConfigUrl(QStringLiteral("http://127.0.0.1:4321/pac"));
    // Clearing switches the mode to none but leaves the stored URL in place.
    clearSystemProxy();
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'none'"));
    QCOMPARE(stored(QStringLiteral("autoconfig-url")), QStringLiteral("'http://127.0.0.1:4321/pac'"));
    ProxyOptionList off;
    // Direct with AutoDetect and no URL is still reported as applied.
    off.options.append({ProxyOption::Flags, int(ProxyOption::Direct | ProxyOption::AutoDetect)});
    QCOMPARE(applyProxyOptions(off), int(ProxyApplied));
}

void TestSystemProxy::urlWithQuotes()
{
    const QString url = QStringLiteral("http://127.0.0.1:1/pac?a='b'&c=\\d");
    // The URL holds single quotes and a backslash; gsettings prints such text in double quotes
    // with the backslash doubled, hence two backslashes before d in the expected text.
    QCOMPARE(applyProxyOptions(autoConfig(url)), int(ProxyApplied));
    // gsettings prints the text back exactly: nothing was cut or run
    QCOMPARE(gsettingsGet(QStringLiteral("autoconfig-url")), QStringLiteral("\"http://127.0.0.1:1/pac?a='b'&c=\\\\d\""));
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'auto'"));
}

void TestSystemProxy::platformFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("schema missing") << "schema";
    QTest::newRow("gsettings missing") << "program";
    QTest::newRow("dial-up connection") << "connection";
}

void TestSystemProxy::platformFailures()
{
    QFETCH(QString, failure);
    // A known state first, auto mode with port 1111, which every failure below must leave
    // untouched.
    setAutoConfigUrl(QStringLiteral("http://127.0.0.1:1111/pac"));
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'auto'"));
    ProxyOptionList list = autoConfig(QStringLiteral("http://127.0.0.1:2222/pac"));
    ProxyOptionList off;
    off.options.append({ProxyOption::Flags, int(ProxyOption::Direct | ProxyOption::AutoDetect)});
    // Each row breaks one thing: no schema in an empty data folder, no gsettings on a PATH naming
    // a folder never created, or a non-empty connection name.
    if (failure == QLatin1String("schema")) {
        const QString empty = m_dir.filePath(QStringLiteral("no-schemas"));
        QDir().mkpath(empty);
        qputenv("XDG_DATA_DIRS", empty.toLocal8Bit());
    } else if (failure == QLatin1String("program")) {
        qputenv("PATH", m_dir.filePath(QStringLiteral("empty-bin")).toLocal8Bit());
    } else {
        list.connection = off.connection = QStringLiteral("Dial-up 1");
    }
    QCOMPARE(applyProxyOptions(list), int(ProxyPlatformFailure));
    QCOMPARE(applyProxyOptions(off), int(ProxyPlatformFailure));
    // Reached only in the schema and program rows, where the connection name is empty.
    if (list.connection.isEmpty())
        clearSystemProxy();  // no result, but nothing breaks either
    QCOMPARE(stored(QStringLiteral("mode")), QStringLiteral("'auto'"));
    QCOMPARE(stored(QStringLiteral("autoconfig-url")), QStringLiteral("'http://127.0.0.1:1111/pac'"));
}

QTEST_GUILESS_MAIN(TestSystemProxy)
#include "tst_systemproxy.moc"
