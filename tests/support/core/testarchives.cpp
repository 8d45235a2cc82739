/*
 * Builds archives by writing files to disk and running the external 7zz or python3 programs,
 * ending the test program with qFatal when a tool fails. make7z stages the files in FOLDER/src,
 * archives them by relative name and removes the staging folder. makeRawZip passes the entries as
 * JSON to an inline Python script.
 */
#include "support/core/testarchives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStringList>

namespace TestArchives {

void write(const QString &path, const QByteArray &content)
{
    // Parent folders are created first, so nested names like a/b.txt can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
}

QByteArray read(const QString &path)
{
    QFile f(path);
    // A marker instead of an error, so a test can compare the result directly.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QString make7z(const QString &folder, const QString &name, const QString &type,
               const QMap<QString, QByteArray> &files)
{
    const QString src = folder + QStringLiteral("/src");
    const QString archive = folder + QLatin1Char('/') + name;
    // -bd turns off the progress indicator, and -- ends the switches so that entry names starting
    // with a dash stay names.
    QStringList args{QStringLiteral("a"), QStringLiteral("-t") + type, QStringLiteral("-bd"), archive,
                     QStringLiteral("--")};
    for (auto it = files.begin(); it != files.end(); ++it) {
        write(src + QLatin1Char('/') + it.key(), it.value());
        args << it.key();
    }
    QProcess p;
    p.setWorkingDirectory(src);
    p.start(QStringLiteral("7zz"), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        qFatal("7zz could not make %s: %s", qPrintable(name), p.readAllStandardOutput().constData());
    QDir(src).removeRecursively();
    return archive;
}

QString makeRawZip(const QString &folder, const QString &name, const Entries &entries)
{
    QJsonArray list;
    for (const auto &e : entries)
        list.append(QJsonArray{e.first, QString::fromUtf8(e.second)});
    const QString zip = folder + QLatin1Char('/') + name;
    // Entries whose content starts with link: are written with Unix attributes marking a symbolic
    // link, and the rest of the content becomes the link target.
    const char *program = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, content in json.loads(sys.argv[2]):
        if content.startswith("link:"):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, content[5:])
        else:
            z.writestr(name, content)
)";
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(program), zip,
                                        QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        qFatal("python3 could not make %s: %s", qPrintable(name), p.readAllStandardError().constData());
    return zip;
}

} // namespace TestArchives
