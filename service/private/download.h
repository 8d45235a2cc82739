#pragma once

#include <QByteArray>
#include <QString>

// Plain HTTP(S) transfers of the service core into files of the work folder.
namespace Download {

struct Result
{
    bool ok = false;
    QByteArray body;
    QString error; // why it failed, for the log
};

// GET `url` with a network manager of this call (no proxy, no request
// headers), waiting in a local event loop that takes every event, the
// window's input included. It fails on a network error, an HTTP status other
// than 2xx, after the time limit (client/downloadTimeoutMs), as soon as the
// body grows beyond client/downloadMaxBytes, and at once when the program
// is ending (ProgramExit).
Result fetch(const QString &url);

// Replaces the file as a whole: readers see the old or the new content,
// never a part.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *error);

} // namespace Download
