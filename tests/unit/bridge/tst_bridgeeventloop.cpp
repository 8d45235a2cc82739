// The event loop's order of work, its timers, synchronize and wait, the
// console signals, fairness between descriptors, and the data-flow
// interfaces with the packet pump.
#include "support/bridge/fakeport.h"

#include "bridge/loop/consolecontrol.h"
#include "bridge/loop/eventloop.h"
#include "bridge/loop/timer.h"
#include "bridge/socket/packetpassinterface.h"
#include "bridge/socket/packetreceiveinterface.h"
#include "bridge/socket/streampassinterface.h"
#include "bridge/tun/singlepacketpump.h"

#include <QtTest>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A real EventLoop driven by FakePort and FakeClock, whose state the tests read and set directly.
struct FakeLoop {
    FakeClock clock;
    FakePort port{clock};
    EventLoop loop{port, clock};
};

bool signalPending(int signal)
{
    // Reports a signal raised but not yet taken from the system, which shows whether the loop has
    // consumed it.
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

// Ends the real loop with 99 if it is still running after a minute: far
// beyond what a busy machine needs, so that only a loop that hangs meets it.
struct Deadline {
    // The member timer is built before this body runs, so it can be set on the loop here.
    explicit Deadline(EventLoop &loop)
        : timer([&loop]() { loop.quit(99); }, 60000)
    {
        loop.setTimer(timer);
    }
    Timer timer;
};

} // namespace

class TestBridgeEventLoop : public QObject {
    Q_OBJECT
private slots:
    // Two timers with the same expiry: both are expired by the same wait,
    // yet the jobs the first one queues run before the second.
    void jobsRunBeforeExpiredTimers()
    {
        FakeLoop f;
        std::string trace;
        PendingJob second(f.loop, [&]() { trace += "J2 "; });
        PendingJob first(f.loop, [&]() {
            trace += "J1 ";
            second.queue();
        });
        Timer a([&]() {
            trace += "A ";
            first.queue();
        }, 5);
        Timer b([&]() {
            trace += "B ";
            f.loop.quit(0);
        }, 5);
        f.loop.setTimer(a);
        f.loop.setTimer(b);
        QCOMPARE(f.loop.run(), 0);
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("A J1 J2 B "));
        // The fake clock jumped straight to the shared expiry of 5, and A's jobs still ran between
        // A and B.
        QCOMPARE(f.clock.now, int64_t(5));
        // A fired timer goes back to Idle rather than repeating.
        QVERIFY(a.state() == Timer::State::Idle);
    }

    void lastQueuedJobRunsFirstAndRequeueMovesToTop()
    {
        FakeLoop f;
        std::string trace;
        PendingJob x(f.loop, [&]() { trace += "x"; });
        PendingJob y(f.loop, [&]() { trace += "y"; });
        PendingJob z(f.loop, [&]() {
            trace += "z";
            f.loop.quit(3);
        });
        // z, queued first, sits at the bottom and runs last, quitting with 3, which run returns.
        z.queue();
        x.queue();
        y.queue();
        x.queue();      // again: now on top, still only once
        QCOMPARE(f.loop.run(), 3);
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("xyz"));
    }

    void timerOrderAndRemoval()
    {
        FakeLoop f;
        std::string trace;
        Timer late([&]() {
            trace += "late";
            f.loop.quit(0);
        }, 30);
        Timer early([&]() { trace += "early,"; }, 10);
        Timer removed([&]() { trace += "removed,"; }, 20);
        Timer restarted([&]() { trace += "restarted,"; }, 5);
        f.loop.setTimer(late);
        f.loop.setTimer(removed);
        f.loop.setTimer(early);
        f.loop.setTimer(restarted);
        f.clock.now = 3;
        // Restarted from now = 3 with interval 5, so it expires at 8, still before early at 10.
        f.loop.setTimer(restarted);     // setting a running timer starts it anew: 8
        f.loop.removeTimer(removed);
        f.loop.removeTimer(removed);    // no effect when idle
        // late at 30 quits the loop; removed at 20 never fires.
        f.loop.run();
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("restarted,early,late"));
        QCOMPARE(f.clock.now, int64_t(30));
    }

    void saturatedExpiryNeverFires()
    {
        FakeLoop f;
        // 1000 + INT64_MAX would overflow, so the expiry is clamped to INT64_MAX, a time the clock
        // never reaches.
        f.clock.now = 1000;
        bool fired = false;
        Timer huge([&]() { fired = true; }, INT64_MAX);
        Timer stop([&]() { f.loop.quit(0); }, 100);
        f.loop.setTimer(huge);
        f.loop.setTimer(stop);
        QCOMPARE(huge.expiry(), int64_t(INT64_MAX));
        f.loop.run();
        QVERIFY(!fired);
        QVERIFY(huge.state() == Timer::State::Running);
        // Still running at this point, so it is removed before the timer and loop go out of scope.
        f.loop.removeTimer(huge);
    }

    void longWaitIsCappedAndRecomputed()
    {
        FakeLoop f;
        bool fired = false;
        // 7 more than the longest single wait the loop asks of the port, 0xFFFFFFFE.
        const int64_t interval = int64_t(0xFFFFFFFEu) + 7;
        Timer far([&]() {
            fired = true;
            f.loop.quit(0);
        }, interval);
        f.loop.setTimer(far);
        f.loop.run();
        QVERIFY(fired);
        // Two waits: one capped at 0xFFFFFFFE, then the remaining 7 recomputed from the clock,
        // ending exactly at the expiry.
        QCOMPARE(f.port.timeouts.size(), size_t(2));
        QCOMPARE(f.port.timeouts[0], 0xFFFFFFFEu);
        QCOMPARE(f.port.timeouts[1], 7u);
        QCOMPARE(f.clock.now, interval);
    }

    void synchronizeRunsOnlyJobsAboveItsMarker()
    {
        FakeLoop f;
        std::string trace;
        PendingJob below(f.loop, [&]() { trace += "below,"; });
        PendingJob a2(f.loop, [&]() { trace += "a2,"; });
        PendingJob a1(f.loop, [&]() {
            trace += "a1,";
            a2.queue();
        });
        // below sits under the marker, so synchronize must leave it queued.
        below.queue();
        PendingJob marker;
        marker.init(f.loop);
        marker.queue();
        // a2, queued by a1 while it runs, also lands above the marker and runs too.
        a1.queue();             // the "action" queues work above the marker
        // True means the marker was reached without a quit; the marker itself stays queued and is
        // released by hand.
        QVERIFY(f.loop.synchronize(marker));
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("a1,a2,"));
        QVERIFY(below.isQueued());
        QVERIFY(marker.isQueued());
        marker.release();

        // A quit during synchronize stops it.
        PendingJob quitter(f.loop, [&]() { f.loop.quit(1); });
        PendingJob marker2;
        marker2.init(f.loop);
        marker2.queue();
        // The quitter sits above marker2, so the quit happens inside synchronize and it returns
        // false.
        quitter.queue();
        QVERIFY(!f.loop.synchronize(marker2));
    }

    // A job queued when idle waits for the queued jobs and for every
    // completion already there (ready or still in the port), runs once
    // however often it was queued, and before the loop waits again.
    void idleJobRunsWhenNothingElseIsReady()
    {
        FakeLoop f;
        std::string trace;
        IoOperation a, b;
        a.init(f.loop, [&](IoEvent, size_t) { trace += "A "; });
        b.init(f.loop, [&](IoEvent, size_t) { trace += "B "; });
        PendingJob idle(f.loop, [&]() {
            trace += "I ";
            f.loop.quit(0);
        });
        PendingJob job(f.loop, [&]() {
            trace += "J ";
            idle.queueWhenIdle();
            idle.queueWhenIdle();
            QVERIFY(idle.isQueuedWhenIdle());
        });
        // Two completions wait in the port before run; the idle job must come after both.
        f.port.post(a, true, 0);
        f.port.post(b, true, 0);
        job.queue();
        int waits = 0;
        f.port.onIdle = [&]() { ++waits; };
        QCOMPARE(f.loop.run(), 0);
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("J A B I "));
        // The idle job quits before the port ever has to wait, so onIdle is never called.
        QCOMPARE(waits, 0);
        QVERIFY(!idle.isQueued());
    }

    // A port that never runs dry still lets idle jobs run, after at most
    // IdleEvery completions; an unqueued idle job never runs.
    void idleJobRunsUnderSteadyLoad()
    {
        FakeLoop f;
        int completions = 0;
        std::vector<int> idleAt;
        IoOperation busy;
        busy.init(f.loop, [&](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased)
                return;
            ++completions;
            // Reposting at once keeps a completion in the port, so it never runs dry.
            f.port.post(busy, true, 0);
        });
        PendingJob dropped(f.loop, [&]() { QFAIL("an unqueued idle job ran"); });
        PendingJob idle;
        idle.init(f.loop, [&]() {
            idleAt.push_back(completions);
            // Requeues itself until its third run, giving two gaps to measure against IdleEvery.
            if (idleAt.size() == 3)
                f.loop.quit(0);
            else
                idle.queueWhenIdle();
        });
        dropped.queueWhenIdle();
        idle.queueWhenIdle();
        // Unqueued before run, so its QFAIL handler must never run.
        dropped.unqueue();
        f.port.post(busy, true, 0);
        QCOMPARE(f.loop.run(), 0);
        QCOMPARE(idleAt.size(), size_t(3));
        QVERIFY(idleAt[0] <= EventLoop::IdleEvery);
        QVERIFY(idleAt[2] - idleAt[1] <= EventLoop::IdleEvery);
        QVERIFY(idleAt[2] > idleAt[1]);
        // Its handler ignores LoopReleased, so the record is released here.
        busy.release();
    }

    void waitKeepsForeignCompletion()
    {
        FakeLoop f;
        int aCalls = 0;
        std::vector<std::pair<IoEvent, size_t>> bSeen;
        IoOperation a, b;
        a.init(f.loop, [&](IoEvent, size_t) { ++aCalls; });
        b.init(f.loop, [&](IoEvent e, size_t bytes) {
            bSeen.emplace_back(e, bytes);
            f.loop.quit(0);
        });
        // Posted first, reporting failure with 17 bytes.
        f.port.post(b, false, 17);
        f.port.post(a, true, 42);
        // wait returns a's result directly; b's earlier completion is kept for the loop instead of
        // being delivered or lost.
        const IoResult r = f.loop.wait(a);
        QVERIFY(r.succeeded);
        QCOMPARE(r.bytes, size_t(42));
        QVERIFY(bSeen.empty());
        f.loop.run();
        QCOMPARE(aCalls, 0);    // a's completion went to the waiter, not the handler
        QCOMPARE(bSeen.size(), size_t(1));
        // Delivered later with its original failure and byte count.
        QVERIFY(bSeen[0].first == IoEvent::Failed);
        QCOMPARE(bSeen[0].second, size_t(17));
    }

    // One record released while its completion is already on the ready
    // list, another while it is still queued in the port.
    void releasedRecordGetsNoCompletion()
    {
        FakeLoop f;
        int calls = 0;
        IoOperation ready, queued, releaser, waited;
        ready.init(f.loop, [&](IoEvent, size_t) { ++calls; });
        queued.init(f.loop, [&](IoEvent, size_t) { ++calls; });
        waited.init(f.loop);
        Timer stop([&]() { f.loop.quit(0); }, 10);
        bool releaserRan = false;
        releaser.init(f.loop, [&](IoEvent, size_t) {
            releaserRan = true;
            ready.release();
            queued.release();
            // With no further completions to end the loop, stop quits it 10 ms later.
            f.loop.setTimer(stop);
        });
        // Post order decides where each completion is when releaser runs: releaser and ready come
        // out before waited, queued stays in the port after it.
        f.port.post(releaser, true, 0);
        f.port.post(ready, true, 0);
        f.port.post(waited, true, 0);
        f.port.post(queued, true, 0);
        f.loop.wait(waited);    // moves releaser and ready to the ready list
        f.loop.run();
        QVERIFY(releaserRan);
        // Neither released record's handler ran, whether its completion was on the ready list or
        // in the port.
        QCOMPARE(calls, 0);
    }

    void loopReleaseTellsEveryRecord()
    {
        std::vector<int> seen;
        {
            FakeClock clock;
            FakePort port(clock);
            IoOperation a, b;
            // Declared after a and b, so the loop is destroyed before them; release is called
            // explicitly first.
            EventLoop loop(port, clock);
            a.init(loop, [&](IoEvent e, size_t) {
                seen.push_back(int(e));
                // Each handler releases its own record on LoopReleased, which isRegistered then
                // reports.
                a.release();
            });
            b.init(loop, [&](IoEvent e, size_t) {
                seen.push_back(int(e));
                b.release();
            });
            loop.release();
            QVERIFY(!a.isRegistered());
            QVERIFY(!b.isRegistered());
        }
        QCOMPARE(seen, (std::vector<int>{int(IoEvent::LoopReleased), int(IoEvent::LoopReleased)}));
    }

    // A descriptor that is always ready (like a busy TUN device) must not
    // keep a due timer or another socket's completion waiting.
    void alwaysReadySourceDoesNotStarve()
    {
        FakeClock clock;
        // A real CompletionPort on real sockets, unlike the fake port in the other cases.
        CompletionPort port;
        QVERIFY(port.open());
        EventLoop loop(port, clock);

        int busy[2], quiet[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, busy) == 0);
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, quiet) == 0);
        std::vector<uint8_t> lots(100000, 'x');
        // Far more bytes than 200 one-byte reads consume, so the busy watch stays ready
        // throughout.
        QVERIFY(write(busy[1], lots.data(), lots.size()) > 1000);

        int busyReads = 0;
        int timerAt = -1, socketAt = -1;
        size_t quietBytes = 0;
        uint8_t busyByte, quietBuf[16];
        FdWatch busyWatch, quietWatch;
        QVERIFY(port.associate(busyWatch, busy[0]));
        QVERIFY(port.associate(quietWatch, quiet[0]));
        IoOperation busyRead, quietRead;
        busyRead.init(loop, [&](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased) {
                busyRead.release();
                return;
            }
            // Each completion rearms the watch for one more byte; the 200th ends the loop.
            ++busyReads;
            if (busyReads == 200)
                loop.quit(0);
            else
                port.start(busyWatch, IoDirection::Read, busyRead);
        }, [&]() -> ssize_t {
            const ssize_t n = read(busy[0], &busyByte, 1);
            // Errors are returned as negative errno, otherwise the byte count.
            return n < 0 ? -errno : n;
        });
        quietRead.init(loop, [&](IoEvent e, size_t bytes) {
            if (e == IoEvent::LoopReleased) {
                quietRead.release();
                return;
            }
            quietBytes = bytes;
            socketAt = busyReads;
        }, [&]() -> ssize_t {
            const ssize_t n = read(quiet[0], quietBuf, sizeof(quietBuf));
            return n < 0 ? -errno : n;
        });
        // Interval 0: due as soon as the loop runs, so it must fire within the first busy read.
        Timer due([&]() { timerAt = busyReads; }, 0);

        port.start(busyWatch, IoDirection::Read, busyRead);
        // Started before data exists, so this read waits for readiness instead of finishing at
        // once.
        port.start(quietWatch, IoDirection::Read, quietRead);   // nothing there yet
        QVERIFY(write(quiet[1], "hello", 5) == 5);
        loop.setTimer(due);
        loop.run();
        QVERIFY2(timerAt >= 0 && timerAt <= 1, qPrintable(QString::number(timerAt)));
        // The port asks epoll again after every HarvestEvery completions.
        QVERIFY2(socketAt >= 0 && socketAt <= CompletionPort::HarvestEvery + 1, qPrintable(QString::number(socketAt)));
        QCOMPARE(quietBytes, size_t(5));
        QCOMPARE(busyReads, 200);
        // Watches are dissociated and the loop released before the descriptors close.
        port.dissociate(busyWatch);
        port.dissociate(quietWatch);
        loop.release();
        for (int fd : {busy[0], busy[1], quiet[0], quiet[1]})
            close(fd);
    }

    void completionOfAnImmediateOperationWaitsForTheLoop()
    {
        FakeClock clock;
        CompletionPort port;
        QVERIFY(port.open());
        EventLoop loop(port, clock);
        int fds[2];
        QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
        // A byte is already readable, so the read finishes inside start.
        QVERIFY(write(fds[1], "a", 1) == 1);
        FdWatch watch;
        QVERIFY(port.associate(watch, fds[0]));
        bool handled = false;
        char c;
        IoOperation op;
        op.init(loop, [&](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased) {
                op.release();
                return;
            }
            handled = true;
            loop.quit(0);
        }, [&]() -> ssize_t { return read(fds[0], &c, 1) < 0 ? -errno : 1; });
        port.start(watch, IoDirection::Read, op);
        QVERIFY(!handled);      // finished at once, but not delivered inline
        QVERIFY(op.isPending());
        loop.run();
        QVERIFY(handled);
        port.dissociate(watch);
        loop.release();
        close(fds[0]);
        close(fds[1]);
    }

    // Every stop signal is its own call of the handler.
    void everySignalCallsTheHandler()
    {
        auto loop = EventLoop::create();
        QVERIFY(loop);
        ConsoleControl control;
        int calls = 0;
        QVERIFY(control.install(*loop, [&]() {
            // Quits on the second call, so run returning 2 shows the two signals came as separate
            // calls.
            if (++calls == 2)
                loop->quit(2);
        }));
        // A hung run ends with 99 after a minute, which the QCOMPARE then reports.
        Deadline deadline(*loop);
        raise(SIGINT);
        raise(SIGTERM);
        QCOMPARE(loop->run(), 2);
        QCOMPARE(calls, 2);
    }

    // The first signal's handler asks the loop to quit: the loop ends right
    // after that handler, although the second signal is already read and
    // waiting for it; after finish() the waiting one never calls anything.
    void quitEndsTheLoopBeforeTheWaitingSignal()
    {
        auto loop = EventLoop::create();
        QVERIFY(loop);
        ConsoleControl control;
        int calls = 0;
        QVERIFY(control.install(*loop, [&]() {
            ++calls;
            // The first call quits with 11; a second call would raise calls to 2.
            loop->quit(10 + calls);
        }));
        Deadline deadline(*loop);
        raise(SIGINT);
        raise(SIGTERM);
        QCOMPARE(loop->run(), 11);
        QCOMPARE(calls, 1);
        QVERIFY(!signalPending(SIGTERM));   // taken from the system, not left behind
        control.finish();
        loop->release();
        // Releasing the loop after finish does not run the waiting signal's handler either.
        QCOMPARE(calls, 1);
    }

    // After finish a signal neither calls the handler nor ends the process.
    void signalAfterFinishIsSwallowed()
    {
        auto loop = EventLoop::create();
        QVERIFY(loop);
        ConsoleControl control;
        int calls = 0;
        Timer poll;
        // Polls every 1 ms until SIGHUP is no longer pending, meaning the loop has taken it, then
        // quits with 1.
        poll.setInterval(1);
        poll.setHandler([&]() {
            if (signalPending(SIGHUP))
                loop->setTimer(poll);
            else
                loop->quit(1);      // the loop has read it
        });
        QVERIFY(control.install(*loop, [&]() {
            ++calls;
            // finish comes before SIGHUP is raised, so the signal is taken without a call; run
            // returning also shows the process survived it.
            control.finish();
            raise(SIGHUP);
            loop->setTimer(poll);
        }));
        Deadline deadline(*loop);
        raise(SIGINT);
        QCOMPARE(loop->run(), 1);
        QCOMPARE(calls, 1);
    }

    void packetPassCallsBothSidesFromJobs()
    {
        FakeLoop f;
        bool inUserCall = false;
        bool calledInside = false;
        std::string trace;
        PacketPassInterface *iface = nullptr;
        PacketPassInterface pass(f.loop, 100, [&](const uint8_t *data, int length) {
            // Notes whether a callback ran during another user call; send itself counts as one.
            calledInside = calledInside || inUserCall;
            trace += std::string(reinterpret_cast<const char *>(data), size_t(length)) + ",";
            inUserCall = true;
            // done is called from inside the send handler, yet the done handler must still run
            // later from a job.
            iface->done();
            inUserCall = false;
        });
        iface = &pass;
        pass.setDoneHandler([&]() {
            calledInside = calledInside || inUserCall;
            trace += "done";
            f.loop.quit(0);
        });
        inUserCall = true;
        pass.send(reinterpret_cast<const uint8_t *>("abc"), 3);
        QVERIFY(trace.empty());     // not called from inside send()
        inUserCall = false;
        f.loop.run();
        QCOMPARE(QByteArray::fromStdString(trace), QByteArray("abc,done"));
        QVERIFY(!calledInside);
        QVERIFY(pass.isIdle());
    }

    void streamPassReportsPartialSends()
    {
        FakeLoop f;
        StreamPassInterface *iface = nullptr;
        // Accepts at most 4 bytes per send, so 10 bytes go as 4, 4 and 2.
        StreamPassInterface pass(f.loop, [&](const uint8_t *, int length) { iface->done(length > 4 ? 4 : length); });
        iface = &pass;
        std::string sent = "0123456789";
        size_t offset = 0;
        std::vector<int> chunks;
        pass.setDoneHandler([&](int n) {
            chunks.push_back(n);
            offset += size_t(n);
            // Each done handler resends the rest from offset, and ends the loop once all 10 bytes
            // are counted.
            if (offset < sent.size())
                pass.send(reinterpret_cast<const uint8_t *>(sent.data()) + offset, int(sent.size() - offset));
            else
                f.loop.quit(0);
        });
        pass.send(reinterpret_cast<const uint8_t *>(sent.data()), int(sent.size()));
        f.loop.run();
        QCOMPARE(chunks, (std::vector<int>{4, 4, 2}));
        QCOMPARE(offset, sent.size());
    }

    void pumpMovesPacketsInOrder()
    {
        FakeLoop f;
        std::vector<std::string> source = {"one", "two", "three"};
        size_t next = 0;
        std::vector<std::string> received;
        PacketReceiveInterface *src = nullptr;
        PacketPassInterface *dst = nullptr;
        // An 8-byte buffer, enough for the longest packet, "three".
        PacketReceiveInterface in(f.loop, 8, [&](uint8_t *buffer) {
            if (next == source.size()) {
                f.loop.quit(0);     // the source has nothing more: leave it pending
                return;
            }
            std::memcpy(buffer, source[next].data(), source[next].size());
            src->done(int(source[next].size()));
            ++next;
        });
        PacketPassInterface out(f.loop, 8, [&](const uint8_t *data, int length) {
            received.emplace_back(reinterpret_cast<const char *>(data), size_t(length));
            dst->done();
        });
        src = &in;
        dst = &out;
        {
            // Scoped so the pump is destroyed while the two interfaces it refers to still exist.
            SinglePacketPump pump(in, out);
            f.loop.run();
        }
        QCOMPARE(received, source);
    }
};

QTEST_APPLESS_MAIN(TestBridgeEventLoop)
#include "tst_bridgeeventloop.moc"
