/*
 * Runs external programs with a time bound and reports their outcome. ProcessRunner::run spends
 * one timeout budget across starting and finishing, and kills a program that runs over. runLogged
 * wraps the virtual run() and logs describe() when the result did not succeed.
 */
#include "platform/commandrunner.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

QString CommandResult::describe() const
{
    if (!started)
        return QStringLiteral("could not be started");
    if (!finished)
        return QStringLiteral("did not finish in time and was killed");
    // With exit code 2 and stderr "bad key\nmore", this gives "exit code 2: bad key".
    QString text = crashed ? QStringLiteral("crashed") : QStringLiteral("exit code %1").arg(exitCode);
    const QByteArray err = standardError.trimmed();
    if (!err.isEmpty())
        text += QLatin1String(": ") + QString::fromLocal8Bit(err.left(300)).section(QLatin1Char('\n'), 0, 0);
    return text;
}

CommandRunner::~CommandRunner() = default;

bool CommandRunner::runLogged(const QString &program, const QStringList &arguments, int timeoutMs,
                              CommandResult *result)
{
    CommandResult r = run(program, arguments, timeoutMs);
    const bool ok = r.succeeded();
    if (!ok)
        qWarning().noquote() << "command" << program << arguments.join(QLatin1Char(' ')) << r.describe();
    if (result)
        *result = std::move(r);
    return ok;
}

CommandResult ProcessRunner::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    CommandResult r;
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadOnly);
    // At least 1 ms, so a timeout of zero or less never becomes -1, which would wait without
    // limit.
    if (!process.waitForStarted(qMax(timeoutMs, 1))) {
        r.standardError = process.errorString().toLocal8Bit();
        return r;
    }
    r.started = true;
    // Whatever the start used is taken off the budget. A 5000 ms timeout with 200 ms spent
    // starting leaves 4800 ms, and never less than 1.
    const int left = qMax<qint64>(timeoutMs - clock.elapsed(), 1);
    if (!process.waitForFinished(int(left))) {
        process.kill();
        // After the kill, the wait is unbounded so that the process has ended before its output is
        // read.
        process.waitForFinished(-1);
        r.standardOutput = process.readAllStandardOutput();
        r.standardError = process.readAllStandardError();
        return r;
    }
    r.finished = true;
    r.crashed = process.exitStatus() == QProcess::CrashExit;
    // A crash has no exit code of its own and is reported as -1.
    r.exitCode = r.crashed ? -1 : process.exitCode();
    r.standardOutput = process.readAllStandardOutput();
    r.standardError = process.readAllStandardError();
    return r;
}

void ProcessRunner::sleep(int ms)
{
    // Zero or negative values return at once without sleeping.
    if (ms > 0)
        QThread::msleep(ulong(ms));
}
