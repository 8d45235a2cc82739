#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

// Archives made at test time for the extraction tests, with the tools a
// sender would use (Debian's 7zz; Python's zipfile for entries that 7zz
// would not write as given).
namespace TestArchives {

// archive entries: name, content ("link:target" for a symbolic link)
using Entries = QList<QPair<QString, QByteArray>>;

// Writes a file (and its folders); stops the test program when it cannot.
void write(const QString &path, const QByteArray &content);
// The whole file, or "<missing>".
QByteArray read(const QString &path);
// FOLDER/NAME made by `7zz a -tTYPE` from the files (relative name, content).
QString make7z(const QString &folder, const QString &name, const QString &type,
               const QMap<QString, QByteArray> &files);
// FOLDER/NAME as a ZIP archive whose entry names are stored as given
// ("../x", "/abs").
QString makeRawZip(const QString &folder, const QString &name, const Entries &entries);

} // namespace TestArchives
