/*
 * Checks the text constants in AppConstants with a data-driven pair of slots, one row per
 * constant. It then checks that the node database password is read through AppSettings, so setting
 * its key changes what the constant yields. Last, it checks that the two archive-program names are
 * equal. The settings test changes the shared AppSettings instance and writes the earlier value
 * back at its end, so test functions that run later see the default again.
 */
#include <QtTest>

#include "core/appconstants.h"
#include "core/appsettings.h"

class TestAppConstants : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void settingBacked();
    void archiveToolNamesAgree();
};

// Each row pairs a constant's current value with the literal it must equal; a failure names the
// row, and so the constant.
void TestAppConstants::texts_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    using namespace AppConstants;
    QTest::newRow("runtimeConfigName") << runtimeConfigName << "runTime.config";
    QTest::newRow("productDirName") << productDirName << "vexalo";
    QTest::newRow("sidetoolExeName") << sidetoolExeName << "sidetool.exe";
    QTest::newRow("nodeDbUser") << nodeDbUser << "qz";
    QTest::newRow("macInstallScriptName") << macInstallScriptName << "vexalo_install.sh";
    QTest::newRow("macControlScriptName") << macControlScriptName << "vexalo.sh";
    QTest::newRow("macProxyHelperName") << macProxyHelperName << "proxy_conf_helper";
    QTest::newRow("hostsDir") << hostsDir << "C:/Windows/System32/drivers/etc/";
    QTest::newRow("macSupportDir") << macSupportDir << "/Library/Application Support/vexalo/";
    QTest::newRow("logoFileName") << logoFileName << "logo.txt";
    QTest::newRow("deviceType") << deviceType << "windows";
    QTest::newRow("privoxyConfigName") << privoxyConfigName << "privoxy.config";
    QTest::newRow("privoxyExeName") << privoxyExeName << "qz_privoxy.exe";
    QTest::newRow("privoxyName") << privoxyName << "privoxy";
    QTest::newRow("serverExeName") << serverExeName << "vexaloserver.exe";
    QTest::newRow("networkConfigName") << networkConfigName << "network.config";
    QTest::newRow("tapInfVista") << tapInfVista << "OemVista.inf";
    QTest::newRow("tapInfWin2k") << tapInfWin2k << "OemWin2k.inf";
    QTest::newRow("tapInstallExeName") << tapInstallExeName << "tapinstall.exe";
    QTest::newRow("tapAdapterDescription") << tapAdapterDescription << "TAP-Windows Adapter V9";
    QTest::newRow("tapDriverDirName") << tapDriverDirName << "tap-driver";
    QTest::newRow("bridgeExeName") << bridgeExeName << "tunweave.exe";
    QTest::newRow("sevenZipExeName") << sevenZipExeName << "7z.exe";
    QTest::newRow("unzipExeName") << unzipExeName << "7z.exe";
    QTest::newRow("userBypassName") << userBypassName << "userBypass";
    QTest::newRow("gfwPacName") << gfwPacName << "gfwpac";
    QTest::newRow("unusualNodeName") << unusualNodeName << "unusualNode";
}

// Runs once per row added by texts_data, fetching that row's two columns and comparing them.
void TestAppConstants::texts()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

// nodeDbPassword is not a plain string: it has a key(), and it converts to QString by reading that
// key from AppSettings each time it is used. The copy taken into password therefore keeps the
// value from before the set below.
void TestAppConstants::settingBacked()
{
    // The database password is a setting whose default keeps the product's
    // value, and a deployment's value takes its place.
    const QString password = AppConstants::nodeDbPassword;
    QCOMPARE(password, QStringLiteral("qz@lamp@kv_7702"));
    QCOMPARE(password.size(), 15);
    // Writes under the constant's own key(), so this test holds whatever text that key has.
    AppSettings::instance().set(QLatin1String(AppConstants::nodeDbPassword.key()), QStringLiteral("deployment-pw-1"));
    QCOMPARE(QString(AppConstants::nodeDbPassword), QStringLiteral("deployment-pw-1"));
    // Restores the saved value so later test functions in this process read the default again.
    AppSettings::instance().set(QLatin1String(AppConstants::nodeDbPassword.key()), password);
}

// Equality, not a fixed text, is checked, so both names may change as long as they change
// together.
void TestAppConstants::archiveToolNamesAgree()
{
    // Two constants name the one archive program; they must never drift
    // apart.
    QCOMPARE(AppConstants::unzipExeName, AppConstants::sevenZipExeName);
}

QTEST_APPLESS_MAIN(TestAppConstants)
#include "tst_appconstants.moc"
