#pragma once

#include <QUrl>

// The start of the desktop client, in order: the application object, the
// single-instance lock (before anything else touches the user's files or
// network settings), the new program of an update that did not finish
// (removed), the QML engine, the bridge object and with it the
// service core, the default TLS configuration, the previous executable
// named by the first argument, the window at windowUrl, its wiring and the
// boot, then the event loop.
//
// Returns -2 when another client of this user runs, -3 when the
// single-instance lock cannot be made (the reason on stderr), -1 when the
// window cannot be loaded, 1 when the settings cannot be read, else the
// event loop's result.
int runClient(int &argc, char **argv, const QUrl &windowUrl);
