#pragma once

#include <QString>

// Whether a process other than this one runs the executable file at `path`
// (as /proc/PID/exe shows it, a replaced file's " (deleted)" mark ignored).
// Processes whose executable cannot be read (other users') are not seen.
bool isExecutableRunning(const QString &path);
