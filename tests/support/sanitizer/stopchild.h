#pragma once

#include <QProcess>

// Ends a program that a test started: SIGTERM first, so that a sanitizer
// build checks it for leaks (tests/support/sanitizer/leakcheckonterm.cpp)
// and tests/tools/sanitizer-run sees the report; SIGKILL only if it does not
// end in time.
inline void stopChild(QProcess &process, int msecs = 10000)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(msecs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}
