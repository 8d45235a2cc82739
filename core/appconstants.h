#pragma once

#include <QString>

// A text constant whose value is a setting (AppSettings key). It reads like a
// QString wherever one is expected, and is looked up on every use.
class SettingText
{
public:
    constexpr explicit SettingText(const char *key) : m_key(key) {}
    QString value() const;
    operator QString() const { return value(); }
    const char *key() const { return m_key; }

private:
    const char *m_key;
};

// The shared text constants of the client: helper program and data file
// names, folder names, the device type sent to the backend and the node
// database credentials.
namespace AppConstants {
extern const QString runtimeConfigName;
extern const QString productDirName;
extern const QString sidetoolExeName;
extern const SettingText nodeDbPassword;
extern const QString nodeDbUser;
extern const QString macInstallScriptName;
extern const QString macControlScriptName;
extern const QString macProxyHelperName;
extern const QString macSupportDir;
extern const QString hostsDir;
extern const QString logoFileName;
extern const QString deviceType;
extern const QString privoxyConfigName;
extern const QString privoxyExeName;
extern const QString privoxyName;
extern const QString serverExeName;
extern const QString networkConfigName;
extern const QString tapInfVista;
extern const QString tapInfWin2k;
extern const QString tapInstallExeName;
extern const QString tapAdapterDescription;
extern const QString tapDriverDirName;
extern const QString bridgeExeName;
extern const QString sevenZipExeName;
extern const QString unzipExeName;
extern const QString userBypassName;
extern const QString gfwPacName;
extern const QString unusualNodeName;
} // namespace AppConstants
