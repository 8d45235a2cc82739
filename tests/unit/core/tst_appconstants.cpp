#include <QtTest>

#include "core/appconstants.h"

class TestAppConstants : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void settingBacked();
};

void TestAppConstants::texts_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    using namespace AppConstants;
    QTest::newRow("runtimeConfigName") << runtimeConfigName << "runTime.config";
    QTest::newRow("productDirName") << productDirName << "vexalo";
    QTest::newRow("sidetoolExeName") << sidetoolExeName << "sidetool.exe";
    QTest::newRow("nodeDbUser") << nodeDbUser << "qz";
    QTest::newRow("hostsDir") << hostsDir << "C:/Windows/System32/drivers/etc/";
    QTest::newRow("macSupportDir") << macSupportDir << "/Library/Application Support/vexalo/";
    QTest::newRow("logoFileName") << logoFileName << "logo.txt";
    QTest::newRow("deviceType") << deviceType << "windows";
    QTest::newRow("privoxyExeName") << privoxyExeName << "qz_privoxy.exe";
    QTest::newRow("serverExeName") << serverExeName << "vexaloserver.exe";
    QTest::newRow("networkConfigName") << networkConfigName << "network.config";
    QTest::newRow("tapInfVista") << tapInfVista << "OemVista.inf";
    QTest::newRow("tapInstallExeName") << tapInstallExeName << "tapinstall.exe";
    QTest::newRow("bridgeExeName") << bridgeExeName << "tunweave.exe";
    QTest::newRow("sevenZipExeName") << sevenZipExeName << "7z.exe";
    QTest::newRow("unzipExeName") << unzipExeName << "7z.exe";
    QTest::newRow("userBypassName") << userBypassName << "userBypass";
    QTest::newRow("gfwPacName") << gfwPacName << "gfwpac";
    QTest::newRow("unusualNodeName") << unusualNodeName << "unusualNode";
}

void TestAppConstants::texts()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

void TestAppConstants::settingBacked()
{
    // The database password is a setting whose default keeps the product's value.
    const QString password = AppConstants::nodeDbPassword;
    QCOMPARE(password, QStringLiteral("qz@lamp@kv_7702"));
    QCOMPARE(password.size(), 15);
    // The two archive tool names are distinct objects with equal text.
    QVERIFY(&AppConstants::sevenZipExeName != &AppConstants::unzipExeName);
}

QTEST_APPLESS_MAIN(TestAppConstants)
#include "tst_appconstants.moc"
