#pragma once

#include <QEventLoop>

// The end of the program as the client's waits see it. A wait in a local
// event loop (a synchronous request, a download, a lookup, a helper's start)
// runs through wait(), on any thread; once the end has been asked for, every
// such wait ends at once and every later one returns without waiting, so that
// quitting never sits out a time limit. The end is asked for once and for
// good: by a quit from the window or the tray, by a quit signal, and when the
// event loop ends.
namespace ProgramExit {

// Ends every wait now under way and every later one. Any thread.
void request();
// Whether the end has been asked for. Any thread.
bool requested();

// Runs `loop` until it quits or the end is asked for. False when the end was
// asked for (before or during the wait): the caller stops what it waited
// for and gives up.
bool wait(QEventLoop &loop, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);

} // namespace ProgramExit
