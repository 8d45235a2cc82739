#pragma once

#include <QString>
#include <QStringList>

// The two positional arguments of sidetool: the client's executable to
// replace, and the new executable to put in its place. Arguments after the
// second are ignored.
struct ReplacerCommandLine
{
    static constexpr int kArgumentCount = 2;

    int given = 0; // how many of the two arguments were given
    QString target;
    QString newFile;

    // arguments: the whole argument list, program path first.
    static ReplacerCommandLine parse(const QStringList &arguments);

    bool complete() const { return given == kArgumentCount; }
};
