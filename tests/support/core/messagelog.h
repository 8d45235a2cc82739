#pragma once

#include <QStringList>

// Every message of the program, recorded (from any thread) and passed on to
// the handler that was installed before.
namespace MessageLog {

void install();
// how many messages have been recorded
int size();
// the messages recorded from the first'th on
QStringList since(int first);
// whether one of them holds text
bool contains(const QStringList &lines, const QString &text);

} // namespace MessageLog
