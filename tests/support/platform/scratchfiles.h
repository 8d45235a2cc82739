#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small helpers of the tests that work on files of their own mounts.
namespace ScratchFiles {

// Runs a program to its end (output passed through); true on exit code 0.
bool run(const QString &program, const QStringList &args);
// The whole file, or nothing when it cannot be read.
QByteArray readAll(const QString &path);

} // namespace ScratchFiles
