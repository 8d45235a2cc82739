#pragma once

#include <QString>

// An earlier client executable named on the command line is stopped and
// deleted, but only when it is a file ending in ".exe" in the client's own
// folder whose name begins with the client's name, and only processes that
// run exactly that file are stopped. The client's own executable is never
// touched. Anything else is left alone. Failures are not reported.
//
// Returns whether the argument named such a file.
bool removePreviousExecutable(const QString &argument, const QString &clientPath);
