#pragma once

#include <QString>

class CommandRunner;

// The desktop's proxy settings (GNOME's org.gnome.system.proxy) through the
// gsettings program. Every write is read back: gsettings reports success
// even when its back end could not store the value (no session bus, for
// example), and a proxy that silently stayed as it was must not pass.
class DesktopProxy
{
public:
    DesktopProxy(CommandRunner &runner, int timeoutMs, const QString &program = QStringLiteral("gsettings"));

    // "none", "manual" or "auto"
    bool setMode(const QString &mode);
    bool setAutoconfigUrl(const QString &url);
    bool readMode(QString *mode);
    bool readAutoconfigUrl(QString *url);

    // GVariant text of a string, and back.
    static QString quote(const QString &text);
    static bool unquote(const QByteArray &gvariantText, QString *text);

private:
    bool write(const QString &key, const QString &value);
    bool read(const QString &key, QString *value);

    CommandRunner &m_runner;
    int m_timeoutMs;
    QString m_program;
};
