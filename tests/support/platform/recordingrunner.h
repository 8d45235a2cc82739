#pragma once

#include "platform/commandrunner.h"

#include <QVector>

// A CommandRunner for tests: nothing is run. Every command is recorded as
// data and answered from a script; sleeps are recorded, not taken.
class RecordingRunner : public CommandRunner
{
public:
    struct Command
    {
        QString program;
        QStringList arguments;
        int timeoutMs = 0;
        // "program arg1 arg2 ..." for comparisons in tests
        QString line() const;
    };

    CommandResult run(const QString &program, const QStringList &arguments, int timeoutMs) override;
    void sleep(int ms) override { m_sleeps.append(ms); }

    // Commands whose line starts with `prefix` get `result` (the latest rule
    // that matches wins). Unmatched commands succeed with no output.
    void respond(const QString &prefix, const CommandResult &result);
    // The same for one exact command line.
    void respondExactly(const QString &line, const CommandResult &result);
    // Shorthands for scripted answers.
    static CommandResult success(const QByteArray &standardOutput = QByteArray());
    static CommandResult failure(int exitCode = 1, const QByteArray &standardError = QByteArray());
    static CommandResult notStarted();

    const QVector<Command> &commands() const { return m_commands; }
    QStringList lines() const;
    const QVector<int> &sleeps() const { return m_sleeps; }
    void clear();

private:
    struct Rule
    {
        QString prefix;
        CommandResult result;
        bool exact = false;
    };
    QVector<Rule> m_rules;
    QVector<Command> m_commands;
    QVector<int> m_sleeps;
};
