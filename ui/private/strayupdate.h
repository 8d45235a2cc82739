#pragma once

#include <QString>
#include <QStringList>

// An update that did not finish can leave its new program beside the
// client: the replacer (sidetool) gave up because the client still ran, and
// left both files. At its next start the client removes such a program, a
// file "vexalo<version>.exe" in its own folder (the name an update gives
// it), unless the client itself runs from it, a process runs it, or a
// replacer is at work on this client right now.
//
// Returns the paths removed.
QStringList removeStrayUpdates(const QString &clientPath);
