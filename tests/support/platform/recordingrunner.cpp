/*
 * Records each command in order and answers it from rules searched newest first, or else with
 * success().
 */
#include "support/platform/recordingrunner.h"

QString RecordingRunner::Command::line() const
{
    QStringList parts{program};
    parts += arguments;
    return parts.join(QLatin1Char(' '));
}

CommandResult RecordingRunner::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    Command c{program, arguments, timeoutMs};
    const QString line = c.line();
    m_commands.append(c);
    // Walking backwards makes the latest matching rule win, so a test can override an earlier
    // respond() with a later one.
    for (int i = m_rules.size() - 1; i >= 0; --i) {
        const Rule &rule = m_rules.at(i);
        // Exact rules need the whole joined line; prefix rules take any line starting with it, so
        // an empty prefix matches every command.
        if (rule.exact ? line == rule.prefix : line.startsWith(rule.prefix))
            return rule.result;
    }
    return success();
}

void RecordingRunner::respond(const QString &prefix, const CommandResult &result)
{
    m_rules.append({prefix, result, false});
}

void RecordingRunner::respondExactly(const QString &line, const CommandResult &result)
{
    m_rules.append({line, result, true});
}

CommandResult RecordingRunner::success(const QByteArray &standardOutput)
{
    CommandResult r;
    r.started = r.finished = true;
    r.exitCode = 0;
    r.standardOutput = standardOutput;
    return r;
}

CommandResult RecordingRunner::failure(int exitCode, const QByteArray &standardError)
{
    // A failure still counts as started and finished; only the exit code and error text differ
    // from success.
    CommandResult r = success();
    r.exitCode = exitCode;
    r.standardError = standardError;
    return r;
}

CommandResult RecordingRunner::notStarted()
{
    return CommandResult();
}

QStringList RecordingRunner::lines() const
{
    QStringList out;
    for (const Command &c : m_commands)
        out << c.line();
    return out;
}

void RecordingRunner::clear()
{
    // Rules are kept, so scripted answers outlast clear().
    m_commands.clear();
    m_sleeps.clear();
}
