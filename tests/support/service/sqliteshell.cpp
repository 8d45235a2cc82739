/*
 * Feeds SQL to the sqlite3 program on standard input: exec() runs statements with -bail, rows()
 * parses a query's -json output.
 */
#include "support/service/sqliteshell.h"

#include <QJsonDocument>
#include <QProcess>

namespace {

bool runShell(const QStringList &args, const QString &sql, QByteArray *out, QString *error)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), args);
    if (!p.waitForStarted(60000)) {
        if (error)
            *error = QStringLiteral("sqlite3 does not start");
        return false;
    }
    p.write(sql.toUtf8());
    p.closeWriteChannel();
    // A time-out, a crash or a non-zero exit returns sqlite3's standard error as the message.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

} // namespace

namespace SqliteShell {

bool exec(const QString &file, const QString &sql, QString *error)
{
    return runShell({QStringLiteral("-bail"), file}, sql, nullptr, error);
}

QJsonArray rows(const QString &file, const QString &query)
{
    QByteArray out;
    if (!runShell({QStringLiteral("-json"), file}, query, &out, nullptr))
        return QJsonArray();
    // Empty or non-array output gives an empty array, as does a failed run.
    return QJsonDocument::fromJson(out).array();
}

QString quote(const QString &text)
{
    QString quoted = text;
    // Doubling each single quote is SQL's escape inside a quoted literal: it's becomes 'it''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace SqliteShell
