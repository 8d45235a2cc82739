#pragma once

#include <QStringList>

// "image pid" of every process whose image is named so, or one line saying
// that the process list cannot be read: a test compares the result with an
// empty list to show that nothing of a kind is left running.
QStringList processesNamed(const QString &imageName);
