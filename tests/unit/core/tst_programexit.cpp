#include <QtTest>

#include "core/programexit.h"

#include <QThread>

#include <atomic>

// The end of the program ends every wait at once: one on this thread, one
// on another thread, each in a loop that nothing else would end; later
// waits do not wait at all.
class TestProgramExit : public QObject
{
    Q_OBJECT
private slots:
    void waitEndsWhenItsLoopQuits();
    void requestEndsEveryWait();
    void laterWaitsReturnAtOnce();
};

void TestProgramExit::waitEndsWhenItsLoopQuits()
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    QVERIFY(ProgramExit::wait(loop));
    QVERIFY(!ProgramExit::requested());
}

void TestProgramExit::requestEndsEveryWait()
{
    std::atomic<int> workerState{0}; // 1: waiting, 2: returned true, 3: returned false
    QThread *worker = QThread::create([&workerState] {
        QEventLoop loop;
        // set from inside the running loop
        QTimer::singleShot(0, &loop, [&workerState] { workerState = 1; });
        workerState = ProgramExit::wait(loop) ? 2 : 3;
    });
    worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(workerState.load(), 1, 60000);

    // This thread's wait: the end is asked for from inside it, once the
    // worker waits too (a wait registers before its loop runs).
    bool mainResult = true;
    QEventLoop loop;
    QTimer::singleShot(0, [] { ProgramExit::request(); });
    mainResult = ProgramExit::wait(loop);
    QVERIFY(!mainResult);
    QVERIFY(ProgramExit::requested());
    QVERIFY(worker->wait(60000));
    QCOMPARE(workerState.load(), 3);
    delete worker;
}

void TestProgramExit::laterWaitsReturnAtOnce()
{
    QVERIFY(ProgramExit::requested());
    QEventLoop loop;
    // a loop that would run for good
    QVERIFY(!ProgramExit::wait(loop));
}

QTEST_GUILESS_MAIN(TestProgramExit)
#include "tst_programexit.moc"
