/*
 * Reads and writes the GNOME proxy keys "mode" and "autoconfig-url" by running the configured
 * program with get or set. Each write quotes the value as GVariant text, runs set, then runs get
 * and unquotes the output. It fails unless the value read back equals the one written. quote and
 * unquote are the two directions of that string form.
 */
#include "platform/desktopproxy.h"

#include "platform/commandrunner.h"

#include <QDebug>

namespace {
const QString kSchema = QStringLiteral("org.gnome.system.proxy");
}

DesktopProxy::DesktopProxy(CommandRunner &runner, int timeoutMs, const QString &program)
    : m_runner(runner), m_timeoutMs(timeoutMs), m_program(program)
{
}

bool DesktopProxy::setMode(const QString &mode)
{
    return write(QStringLiteral("mode"), mode);
}

bool DesktopProxy::setAutoconfigUrl(const QString &url)
{
    return write(QStringLiteral("autoconfig-url"), url);
}

bool DesktopProxy::readMode(QString *mode)
{
    return read(QStringLiteral("mode"), mode);
}

bool DesktopProxy::readAutoconfigUrl(QString *url)
{
    return read(QStringLiteral("autoconfig-url"), url);
}

bool DesktopProxy::write(const QString &key, const QString &value)
{
    // Arguments go as a list with no shell involved, so the quoting is only for the GVariant
    // parser.
    if (!m_runner.runLogged(m_program, {QStringLiteral("set"), kSchema, key, quote(value)}, m_timeoutMs))
        return false;
    QString stored;
    if (!read(key, &stored))
        return false;
    // The comparison is exact, so any change the back end makes to the value also counts as a
    // failure.
    if (stored != value) {
        qWarning().noquote() << "desktop proxy:" << key << "was not stored (reads back as" << stored << ")";
        return false;
    }
    return true;
}

bool DesktopProxy::read(const QString &key, QString *value)
{
    CommandResult r;
    if (!m_runner.runLogged(m_program, {QStringLiteral("get"), kSchema, key}, m_timeoutMs, &r))
        return false;
    // The output is trimmed so a trailing newline does not break the closing-quote check.
    if (!unquote(r.standardOutput.trimmed(), value)) {
        qWarning().noquote() << "desktop proxy: value of" << key << "not understood";
        return false;
    }
    return true;
}

QString DesktopProxy::quote(const QString &text)
{
    QString out = QStringLiteral("'");
    for (QChar c : text) {
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += QLatin1Char('\'');
    return out;
}

// Accepts single or double quotes, but the same one must open and close the text. An unescaped
// quote inside, or text shorter than two characters, fails and leaves *text unchanged.
bool DesktopProxy::unquote(const QByteArray &gvariantText, QString *text)
{
    const QString in = QString::fromUtf8(gvariantText);
    if (in.size() < 2)
        return false;
    const QChar q = in.at(0);
    if ((q != QLatin1Char('\'') && q != QLatin1Char('"')) || in.at(in.size() - 1) != q)
        return false;
    QString out;
    for (int i = 1; i < in.size() - 1; ++i) {
        QChar c = in.at(i);
        if (c == q)
            return false;
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        // A backslash directly before the closing quote has nothing to escape.
        if (++i >= in.size() - 1)
            return false;
        c = in.at(i);
        switch (c.unicode()) {
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 'a': out += QChar(0x07); break;
        case 'b': out += QChar(0x08); break;
        case 'f': out += QChar(0x0c); break;
        case 'v': out += QChar(0x0b); break;
        case 'u':
        case 'U': {
            const int digits = c == QLatin1Char('u') ? 4 : 8;
            if (i + digits >= in.size() - 1)
                return false;
            bool ok = false;
            const uint code = in.midRef(i + 1, digits).toUInt(&ok, 16);
            // Values above the Unicode range are refused.
            if (!ok || code > 0x10ffff)
                return false;
            out += QString::fromUcs4(&code, 1);
            i += digits;
            break;
        }
        default:
            out += c;
        }
    }
    *text = out;
    return true;
}
