#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>
#include <string>

// Hex with blanks allowed, for readable byte tables.
inline QByteArray hexBytes(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline std::string stdBytes(const QByteArray &b)
{
    return std::string(b.constData(), size_t(b.size()));
}

inline QByteArray qtBytes(const std::string &s)
{
    return QByteArray(s.data(), int(s.size()));
}

// Runs f and gives "runtime: <text>", "range: <text>" or "" when nothing
// was thrown.
inline QString thrownText(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::out_of_range &e) {
        return QStringLiteral("range: ") + QString::fromStdString(e.what());
    } catch (const std::runtime_error &e) {
        return QStringLiteral("runtime: ") + QString::fromStdString(e.what());
    }
    return QString();
}
