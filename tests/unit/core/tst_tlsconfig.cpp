#include <QtTest>

#include "core/appsettings.h"
#include "core/tlsconfig.h"
#include "core/truststore.h"

// Which CA certificates the client's TLS connections trust: the system store
// (here a temporary one named by SSL_CERT_FILE) plus the one CA bundle
// setting, whose older names are still read, and the file that VEXALO_CA_FILE
// names in the client's environment.
class TestTlsConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void bundleFiles_data();
    void bundleFiles();
    void configurationAddsBundleToSystemStore_data();
    void configurationAddsBundleToSystemStore();
    void storeFromLocations();
    void storeReadsEachFileOnce();
    void storeReadsEveryCertificateOfABundle();

private:
    QSslCertificate cert(const char *name) const
    {
        return QSslCertificate::fromPath(m_dir.filePath(QLatin1String(name) + ".pem")).value(0);
    }
    QTemporaryDir m_dir;
};

namespace {
const char *const kKeys[] = {"tls/caBundle", "dnsOverTls/caBundle", "client/caBundle", "netServices/caBundle"};
}

void TestTlsConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // "ca" and "other-ca": two unrelated CAs.
    QCOMPARE(QProcess::execute(qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/tools/make-test-ca",
                               {m_dir.path(), "127.0.0.1"}),
             0);
    QVERIFY(!cert("ca").isNull() && !cert("other-ca").isNull());
    // A bundle of several different certificates, the system's CA among them.
    QFile several(m_dir.filePath("several.pem"));
    QVERIFY(several.open(QIODevice::WriteOnly));
    several.write(cert("other-ca").toPem() + "# next\n" + cert("ca").toPem() + cert("other").toPem());
    several.close();
    // The system store of this process holds "ca" only; it is read on first
    // use, which comes after this.
    qputenv("SSL_CERT_FILE", QFile::encodeName(m_dir.filePath("ca.pem")));
    qunsetenv("SSL_CERT_DIR");
    qunsetenv(AppSettings::kEnvVar);
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestTlsConfig::init()
{
    for (const char *key : kKeys)
        AppSettings::instance().set(QLatin1String(key), QString());
    qunsetenv("VEXALO_CA_FILE");
}

void TestTlsConfig::bundleFiles_data()
{
    QTest::addColumn<QStringList>("values"); // in the order of kKeys
    QTest::addColumn<QString>("environment"); // VEXALO_CA_FILE
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("none") << QStringList{"", "", "", ""} << "" << QStringList();
    QTest::newRow("the setting") << QStringList{"/t.pem", "", "", ""} << "" << QStringList{"/t.pem"};
    QTest::newRow("the setting wins over older names")
        << QStringList{"/t.pem", "/d.pem", "/c.pem", "/n.pem"} << "" << QStringList{"/t.pem"};
    QTest::newRow("older name of the backend's") << QStringList{"", "", "/c.pem", ""} << "" << QStringList{"/c.pem"};
    QTest::newRow("older names together, each file once")
        << QStringList{"", "/d.pem", "/c.pem", "/d.pem"} << "" << QStringList{"/d.pem", "/c.pem"};
    QTest::newRow("environment alone") << QStringList{"", "", "", ""} << "/e.pem" << QStringList{"/e.pem"};
    QTest::newRow("environment after the setting")
        << QStringList{"/t.pem", "", "", ""} << "/e.pem" << QStringList{"/t.pem", "/e.pem"};
}

void TestTlsConfig::bundleFiles()
{
    QFETCH(QStringList, values);
    QFETCH(QString, environment);
    QFETCH(QStringList, expected);
    for (int i = 0; i < values.size(); ++i)
        AppSettings::instance().set(QLatin1String(kKeys[i]), values.at(i));
    if (!environment.isEmpty())
        qputenv("VEXALO_CA_FILE", QFile::encodeName(environment));
    QCOMPARE(caBundleFiles(), expected);
}

void TestTlsConfig::configurationAddsBundleToSystemStore_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("warning"); // a pattern
    QTest::newRow("no bundle") << "tls/caBundle" << "" << QStringList{"ca"} << "";
    QTest::newRow("bundle with another CA") << "tls/caBundle" << "other-ca.pem" << QStringList{"ca", "other-ca"} << "";
    QTest::newRow("older name") << "netServices/caBundle" << "other-ca.pem" << QStringList{"ca", "other-ca"} << "";
    QTest::newRow("bundle of several certificates")
        << "tls/caBundle" << "several.pem" << QStringList{"ca", "other-ca", "other"} << "";
    QTest::newRow("bundle repeats the system's CA") << "tls/caBundle" << "ca.pem" << QStringList{"ca"} << "";
    QTest::newRow("bundle without a certificate")
        << "tls/caBundle" << "ca.key" << QStringList{"ca"} << "^CA bundle .*/ca.key holds no certificate$";
    QTest::newRow("missing bundle")
        << "tls/caBundle" << "missing.pem" << QStringList{"ca"} << "^CA bundle .*/missing.pem cannot be read: ";
}

void TestTlsConfig::configurationAddsBundleToSystemStore()
{
    QFETCH(QString, key);
    QFETCH(QString, bundle);
    QFETCH(QStringList, expected);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    AppSettings::instance().set(key, bundle.isEmpty() ? QString() : m_dir.filePath(bundle));
    const QSslConfiguration config = clientTlsConfiguration();
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    QCOMPARE(config.protocol(), QSsl::TlsV1_2OrLater);
    QList<QSslCertificate> want;
    for (const QString &name : expected)
        want << cert(qPrintable(name));
    QCOMPARE(config.caCertificates(), want);
}

void TestTlsConfig::storeFromLocations()
{
    // A bundle, and folders as OpenSSL keeps them: hashed names, other
    // files beside them, a certificate that the bundle holds already.
    QTemporaryDir store;
    QVERIFY(store.isValid());
    QDir dir(store.path());
    QVERIFY(dir.mkpath("one") && dir.mkpath("two"));
    QFile bundle(dir.filePath("bundle.pem"));
    QVERIFY(bundle.open(QIODevice::WriteOnly));
    bundle.write(cert("ca").toPem() + cert("ca").toPem());
    bundle.close();
    QVERIFY(QFile::copy(m_dir.filePath("ca.pem"), dir.filePath("one/5f2e9a01.0")));
    QVERIFY(QFile::copy(m_dir.filePath("other-ca.pem"), dir.filePath("two/0c1d2e3f.0")));
    QFile note(dir.filePath("two/README"));
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.write("not a certificate\n");
    note.close();

    QCOMPARE(TrustStore::fromLocations(dir.filePath("bundle.pem"),
                                       {dir.filePath("one"), dir.filePath("missing"), dir.filePath("two")}),
             (QList<QSslCertificate>{cert("ca"), cert("other-ca")}));
    QCOMPARE(TrustStore::fromLocations(QString(), {dir.filePath("two")}), QList<QSslCertificate>{cert("other-ca")});
    QCOMPARE(TrustStore::fromLocations(dir.filePath("missing.pem"), {}), QList<QSslCertificate>());
}

void TestTlsConfig::storeReadsEachFileOnce()
{
    // A store as a system keeps it: the certificates' files in one folder,
    // linked into the store's folder twice (by name and by hash), a bundle
    // of them that the folder links as well, the same certificate in a
    // file of its own with other line ends, a link to nothing, a note.
    QTemporaryDir store;
    QVERIFY(store.isValid());
    QDir dir(store.path());
    QVERIFY(dir.mkpath("share") && dir.mkpath("certs"));
    const auto write = [&dir](const QString &name, const QByteArray &data) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    QVERIFY(write("share/ca.crt", cert("ca").toPem()));
    QVERIFY(write("share/other-ca.crt", cert("other-ca").toPem()));
    QVERIFY(write("share/ca-crlf.crt", cert("ca").toPem().replace("\n", "\r\n")));
    QVERIFY(write("share/bundle.pem", cert("ca").toPem()));
    QVERIFY(write("certs/README", "not a certificate\n"));
    const QList<QPair<QString, QString>> links = {
        {"certs/ca.pem", "../share/ca.crt"},          {"certs/5f2e9a01.0", "ca.pem"},
        {"certs/other-ca.pem", "../share/other-ca.crt"}, {"certs/0c1d2e3f.0", "other-ca.pem"},
        {"certs/ca-crlf.pem", "../share/ca-crlf.crt"}, {"certs/9a8b7c6d.0", "ca-crlf.pem"},
        {"certs/bundle.crt", "../share/bundle.pem"},   {"certs/gone.pem", "../share/missing.crt"},
    };
    for (const auto &link : links)
        QVERIFY2(QFile::link(link.second, dir.filePath(link.first)), qPrintable(link.first));

    TrustStore::ReadCounts counts;
    const QList<QSslCertificate> got = TrustStore::fromLocations(
        dir.filePath("share/bundle.pem"), {dir.filePath("certs"), dir.filePath("missing"), dir.filePath("certs")},
        &counts);
    QCOMPARE(got, (QList<QSslCertificate>{cert("ca"), cert("other-ca")}));
    // the bundle, the note and the three certificate files, once each
    QCOMPARE(counts.filesRead, 5);
    // "ca" in the bundle, "other-ca" in its file: the rest was read already
    QCOMPARE(counts.blocksParsed, 2);
}

void TestTlsConfig::storeReadsEveryCertificateOfABundle()
{
    // Bundles as distributions ship them: several different certificates in
    // one file, with comments between them. The store keeps every one, in
    // the order of the file, then those of a folder's bundle after them.
    QTemporaryDir store;
    QVERIFY(store.isValid());
    QDir dir(store.path());
    QVERIFY(dir.mkpath("certs"));
    const QList<QSslCertificate> four{cert("other-ca"), cert("server"), cert("ca"), cert("other")};
    for (const QSslCertificate &c : four)
        QVERIFY(!c.isNull());
    QByteArray bundle;
    for (const QSslCertificate &c : four)
        bundle += "# " + c.subjectInfo(QSslCertificate::CommonName).value(0).toUtf8() + "\n" + c.toPem() + "\n";
    const auto write = [&dir](const QString &name, const QByteArray &data) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    QVERIFY(write("bundle.pem", bundle));
    QCOMPARE(TrustStore::fromLocations(dir.filePath("bundle.pem"), {}), four);

    // A folder that holds one bundle of its own: its certificates follow,
    // except the one the first bundle held already.
    QVERIFY(write("only.pem", cert("server").toPem() + cert("ca").toPem()));
    QVERIFY(write("certs/folder-bundle.pem", cert("other").toPem() + cert("ca").toPem() + cert("other-ca").toPem()));
    QCOMPARE(TrustStore::fromLocations(QString(), {dir.filePath("certs")}),
             (QList<QSslCertificate>{cert("other"), cert("ca"), cert("other-ca")}));
    QCOMPARE(TrustStore::fromLocations(dir.filePath("only.pem"), {dir.filePath("certs")}),
             (QList<QSslCertificate>{cert("server"), cert("ca"), cert("other"), cert("other-ca")}));
}

QTEST_GUILESS_MAIN(TestTlsConfig)
#include "tst_tlsconfig.moc"
