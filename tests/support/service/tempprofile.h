#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A throw-away user profile for tests of the service core: HOME and the XDG
// folders point into a temporary folder, the desktop proxy settings go to
// GLib's key-file back end there, and VEXALO_SETTINGS names a settings file
// holding `settings` (call before anything reads the settings).
class TempProfile
{
public:
    explicit TempProfile(const QByteArray &settings = QByteArray());

    bool isValid() const { return m_valid; }
    QString home() const;
    // A path inside the home folder.
    QString path(const QString &relative) const;
    // Empties the home folder: the next service starts on a new profile.
    void wipe();
    // The service's work folder and runtime folder in this profile.
    QString workDir() const;
    QString runtimeDir() const;

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
