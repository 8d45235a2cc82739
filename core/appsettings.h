#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVariant>

// The client's one source of settings: defaults carried in the resources
// (assets/defaults.ini), overridden by the INI file that the environment
// variable VEXALO_SETTINGS names. Keys are "group/name". Every key must have a
// default; an override of a key without one is an error when strict (debug
// builds), a warning otherwise.
class AppSettings
{
public:
    static constexpr const char *kEnvVar = "VEXALO_SETTINGS";
    static constexpr const char *kDefaultsResource = ":/vexalo/defaults.ini";

    // Loads defaults, then the override file (empty path: none).
    AppSettings(const QString &defaultsPath, const QString &overridePath, bool strictUnknownKeys);

    // The process-wide settings. The first call loads them from the resource
    // and VEXALO_SETTINGS; a load error is fatal there (the program cannot run
    // on settings it did not ask for).
    static AppSettings &instance();
    // Loads the process-wide settings now; returns false with a message
    // instead of aborting. Programs call it first thing in main.
    static bool initialize(QString *error);

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    QStringList unknownKeys() const { return m_unknown; }

    bool contains(const QString &key) const;
    QVariant value(const QString &key) const;
    QString string(const QString &key) const;
    int integer(const QString &key, bool *ok = nullptr) const;
    bool boolean(const QString &key) const;
    QStringList stringList(const QString &key) const;

    // For tests that change one value in place.
    void set(const QString &key, const QVariant &value);

private:
    bool loadFile(const QString &path, bool isDefaults);
    QVariant lookup(const QString &key) const;

    mutable QReadWriteLock m_lock;
    QHash<QString, QVariant> m_values;
    QStringList m_unknown;
    QString m_error;
    bool m_strict = false;
};
