#pragma once

#include <QList>
#include <QString>

// The client's helper programs are found and stopped by the file name of
// their executable: the exact name, case-sensitive, without the folder.
// Only processes of the current user are seen; the client never matches
// itself. Stopping a process kills it and waits (bounded by the setting
// systemTools/processWaitMs) until it has ended.

// Whether a process of this executable name runs.
bool isProcessRunning(const QString &imageName);
// Kills the first process (lowest id) of this name. True when one was found,
// killed and has ended.
bool killProcess(const QString &imageName);
// Kills every process of this name. False only when the process list cannot
// be read.
bool killAllProcesses(const QString &imageName);
// Appends each local TCP port in use that `ports` does not hold yet; on any
// failure the list stays as it was.
void usedTcpPorts(QList<quint16> &ports);
