#pragma once

#include "bridge/loop/completionport.h"
#include "bridge/loop/iooperation.h"

#include <functional>

class EventLoop;

// Turns SIGINT, SIGTERM and SIGHUP into a completion on the loop: the
// signals are blocked and read from a signalfd. Every signal calls the
// handler until finish(); afterwards the signals stay blocked and are
// swallowed, so a late Ctrl+C neither calls anything nor kills the process.
class ConsoleControl
{
public:
    using Handler = std::function<void()>;

    ConsoleControl() = default;
    ~ConsoleControl();
    ConsoleControl(const ConsoleControl &) = delete;
    ConsoleControl &operator=(const ConsoleControl &) = delete;

    bool install(EventLoop &loop, Handler handler);
    void finish();

private:
    void onSignal(IoEvent event);
    void release();

    EventLoop *m_loop = nullptr;
    Handler m_handler;
    FdWatch m_watch;
    IoOperation m_read;
    unsigned char m_info[128];
    bool m_finished = false;
};
