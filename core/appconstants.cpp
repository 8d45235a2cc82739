/*
 * Defines the AppConstants values. All of them except nodeDbPassword are fixed QStrings built
 * during static initialization. nodeDbPassword is a SettingText that stores only its settings key;
 * SettingText::value reads the text through AppSettings whenever a QString is needed.
 */
#include "core/appconstants.h"

#include "core/appsettings.h"

QString SettingText::value() const
{
    // The key is a Latin-1 C string. Nothing is cached here, so each conversion goes back to
    // AppSettings.
    return AppSettings::instance().string(QString::fromLatin1(m_key));
}

namespace AppConstants {
const QString runtimeConfigName = QStringLiteral("runTime.config");
const QString productDirName = QStringLiteral("vexalo");
const QString sidetoolExeName = QStringLiteral("sidetool.exe");
// No password text lives in this file, only the settings key. A missing setting gives whatever
// AppSettings::string returns for an absent key.
const SettingText nodeDbPassword("nodeDb/password");
const QString nodeDbUser = QStringLiteral("qz");
const QString macInstallScriptName = QStringLiteral("vexalo_install.sh");
const QString macControlScriptName = QStringLiteral("vexalo.sh");
const QString macProxyHelperName = QStringLiteral("proxy_conf_helper");
const QString macSupportDir = QStringLiteral("/Library/Application Support/vexalo/");
// The original platform's location; the platform layer maps it to the
// setting platform/hostsDir on this system.
const QString hostsDir = QStringLiteral("C:/Windows/System32/drivers/etc/");
const QString logoFileName = QStringLiteral("logo.txt");
// This is the device type sent to the backend. It is fixed text and does not depend on the system
// the client runs on.
const QString deviceType = QStringLiteral("windows");
const QString privoxyConfigName = QStringLiteral("privoxy.config");
const QString privoxyExeName = QStringLiteral("qz_privoxy.exe");
const QString privoxyName = QStringLiteral("privoxy");
const QString serverExeName = QStringLiteral("vexaloserver.exe");
const QString networkConfigName = QStringLiteral("network.config");
const QString tapInfVista = QStringLiteral("OemVista.inf");
const QString tapInfWin2k = QStringLiteral("OemWin2k.inf");
const QString tapInstallExeName = QStringLiteral("tapinstall.exe");
const QString tapAdapterDescription = QStringLiteral("TAP-Windows Adapter V9");
const QString tapDriverDirName = QStringLiteral("tap-driver");
const QString bridgeExeName = QStringLiteral("tunweave.exe");
const QString sevenZipExeName = QStringLiteral("7z.exe");
// This holds the same file name as sevenZipExeName, so both names refer to one program.
const QString unzipExeName = QStringLiteral("7z.exe");
const QString userBypassName = QStringLiteral("userBypass");
const QString gfwPacName = QStringLiteral("gfwpac");
const QString unusualNodeName = QStringLiteral("unusualNode");
} // namespace AppConstants
