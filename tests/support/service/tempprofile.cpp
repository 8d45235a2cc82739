/*
 * Sets up a throwaway profile in a temporary directory: writes settings.ini, points
 * VEXALO_SETTINGS, HOME and the XDG folders into it, and starts with empty home and runtime
 * folders.
 */
#include "support/service/tempprofile.h"

#include <QDir>
#include <QFile>

TempProfile::TempProfile(const QByteArray &settings)
{
    if (!m_dir.isValid())
        return;
    const QString settingsFile = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile f(settingsFile);
    // On a failed directory or settings write the environment is left as it was and the profile is
    // not marked valid.
    if (!f.open(QIODevice::WriteOnly) || f.write(settings) != settings.size())
        return;
    f.close();
    qputenv("VEXALO_SETTINGS", QFile::encodeName(settingsFile));
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral(".local/share"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral(".config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path(QStringLiteral(".cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("run"))));
    qputenv("GSETTINGS_BACKEND", "keyfile");
    wipe();
    m_valid = true;
}

QString TempProfile::home() const
{
    return m_dir.filePath(QStringLiteral("home"));
}

QString TempProfile::path(const QString &relative) const
{
    return home() + QLatin1Char('/') + relative;
}

void TempProfile::wipe()
{
    // Removing before recreating lets a test call wipe() again to return to an empty profile.
    QDir(home()).removeRecursively();
    QDir(m_dir.filePath(QStringLiteral("run"))).removeRecursively();
    QDir().mkpath(home());
    QDir().mkpath(m_dir.filePath(QStringLiteral("run")));
    // XDG_RUNTIME_DIR must be accessible only by its owner, hence read, write and execute for the
    // owner alone.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString TempProfile::workDir() const
{
    return path(QStringLiteral(".local/share/vexalo"));
}

QString TempProfile::runtimeDir() const
{
    return path(QStringLiteral(".vexalo"));
}
