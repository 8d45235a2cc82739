#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The outcome of one run of an external program.
struct CommandResult
{
    bool started = false;   // the program could be started
    bool finished = false;  // it ended on its own within the time limit
    bool crashed = false;   // it ended through a signal
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return started && finished && !crashed && exitCode == 0; }
    // A short text for log lines: "exit code 2: <first line of stderr>".
    QString describe() const;
};

// Runs external programs: always a program plus an argument list, never a
// shell and never one command string. Every run is bounded: a program still
// running when its time is up is killed. The platform layer waits through
// this interface as well, so that tests can record sleeps instead of taking
// them.
class CommandRunner
{
public:
    virtual ~CommandRunner();
    virtual CommandResult run(const QString &program, const QStringList &arguments, int timeoutMs) = 0;
    virtual void sleep(int ms) = 0;

    // run() plus a warning in the log when the command did not succeed.
    bool runLogged(const QString &program, const QStringList &arguments, int timeoutMs,
                   CommandResult *result = nullptr);
};

// The real thing: QProcess with standard input closed.
class ProcessRunner : public CommandRunner
{
public:
    CommandResult run(const QString &program, const QStringList &arguments, int timeoutMs) override;
    void sleep(int ms) override;
};
