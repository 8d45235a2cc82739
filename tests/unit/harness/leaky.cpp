// leaky MODE: loses memory on purpose, the way a fault of ours would, so
// that leakcheck_test.sh can show the leak checking of the test runs sees
// it through Qt's own frames.
//   slot         loses 4099 bytes in a slot that Qt's event loop calls, ends
//   thread       loses 4099 bytes on a QThread, ends
//   clean        loses nothing, ends
//   serve        loses 4099 bytes in a slot, prints "ready", waits for SIGTERM
//   serve-clean  loses nothing, prints "ready", waits for SIGTERM
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

void *volatile g_kept = nullptr;

// Not inlined, so that the report names it.
__attribute__((noinline)) void leakOnPurpose()
{
    char *lost = new char[4099];
    std::memset(lost, 0x5a, 4099);
    g_kept = lost;
    g_kept = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const bool leak = !mode.endsWith("clean");
    if (mode == "thread") {
        QThread *thread = QThread::create([] { leakOnPurpose(); });
        thread->start();
        thread->wait();
        delete thread;
        return 0;
    }
    if (mode != "slot" && mode != "clean" && mode != "serve" && mode != "serve-clean") {
        std::fprintf(stderr, "usage: leaky slot|thread|clean|serve|serve-clean\n");
        return 2;
    }
    const bool serve = mode.startsWith("serve");
    QTimer::singleShot(0, &app, [&] {
        if (leak)
            leakOnPurpose();
        if (serve) {
            std::printf("ready\n");
            std::fflush(stdout);
        } else {
            app.quit();
        }
    });
    return app.exec();
}
