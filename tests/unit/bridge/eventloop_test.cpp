// The event loop's order of work, its timers, synchronize and wait, the
// console signals, fairness between descriptors, and the data-flow
// interfaces with the packet pump.

#include "unit/bridge/fakeport.h"
#include "unit/bridge/minitest.h"

#include "bridge/loop/consolecontrol.h"
#include "bridge/loop/eventloop.h"
#include "bridge/socket/packetpassinterface.h"
#include "bridge/socket/packetreceiveinterface.h"
#include "bridge/tun/singlepacketpump.h"
#include "bridge/socket/streampassinterface.h"
#include "bridge/loop/timer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Gives a test a fake clock and port. Waiting moves clock.now forward, and the port keeps each
// timeout it was asked to wait in timeouts, so times in the checks are exact.
struct FakeLoop {
    FakeClock clock;
    FakePort port{clock};
    // Members are built in declaration order, so the clock exists before the port and the loop
    // that take it.
    EventLoop loop{port, clock};
};

} // namespace

TEST(jobsRunBeforeExpiredTimers)
{
    FakeLoop f;
    std::string trace;
    // second is queued from inside first; the trace shows it runs before timer b's handler,
    // although b was already expired by the same wait.
    PendingJob second(f.loop, [&]() { trace += "J2 "; });
    PendingJob first(f.loop, [&]() {
        trace += "J1 ";
        second.queue();
    });
    // Two timers with the same expiry: both are expired by the same wait, yet
    // the jobs the first one queues run before the second.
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
    // run returns the code passed to quit.
    CHECK_EQ(f.loop.run(), 0);
    CHECK_EQ(trace, std::string("A J1 J2 B "));
    // The clock stopped at the shared expiry: one wait of 5 expired both timers.
    CHECK_EQ(f.clock.now, 5);
    // A timer that has fired goes back to Idle and is not set again.
    CHECK(a.state() == Timer::State::Idle);
}

TEST(lastQueuedJobRunsFirstAndRequeueMovesToTop)
{
    FakeLoop f;
    std::string trace;
    PendingJob x(f.loop, [&]() { trace += "x"; });
    PendingJob y(f.loop, [&]() { trace += "y"; });
    PendingJob z(f.loop, [&]() {
        trace += "z";
        f.loop.quit(3);
    });
    z.queue();
    x.queue();
    y.queue();
    // Jobs run newest first: queuing z, x, y, then x again leaves x on top, then y, then z, which
    // quits with 3.
    x.queue();      // again: now on top, still only once
    CHECK_EQ(f.loop.run(), 3);
    CHECK_EQ(trace, std::string("xyz"));
}

TEST(timerOrderAndRemoval)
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
    f.loop.setTimer(restarted);     // setting a running timer starts it anew: 8
    f.loop.removeTimer(removed);
    f.loop.removeTimer(removed);    // no effect when idle
    f.loop.run();
    // After the restart the expiries are 8, 10 and 30, and removed never fires; the trace follows
    // the expiries, not the order the timers were set in.
    CHECK_EQ(trace, std::string("restarted,early,late"));
    // run ends at late's expiry, because late is the handler that quits.
    CHECK_EQ(f.clock.now, 30);
}

TEST(saturatedExpiryNeverFires)
{
    FakeLoop f;
    f.clock.now = 1000;
    bool fired = false;
    // INT64_MAX added to a now of 1000 would overflow; the check below shows the expiry is held at
    // INT64_MAX instead.
    Timer huge([&]() { fired = true; }, INT64_MAX);
    Timer stop([&]() { f.loop.quit(0); }, 100);
    f.loop.setTimer(huge);
    f.loop.setTimer(stop);
    CHECK_EQ(huge.expiry(), INT64_MAX);
    f.loop.run();
    CHECK(!fired);
    // It is still Running after the loop quit, so it is removed explicitly before the test ends.
    CHECK(huge.state() == Timer::State::Running);
    f.loop.removeTimer(huge);
}

TEST(longWaitIsCappedAndRecomputed)
{
    FakeLoop f;
    bool fired = false;
    // 0xFFFFFFFE plus 7, longer than the largest single wait the loop hands the port.
    const int64_t interval = int64_t(0xFFFFFFFEu) + 7;
    Timer far([&]() {
        fired = true;
        f.loop.quit(0);
    }, interval);
    f.loop.setTimer(far);
    f.loop.run();
    CHECK(fired);
    // The first wait is capped at 0xFFFFFFFE. After it the loop works out the time left, 7, and
    // waits again, so the clock lands exactly on the expiry.
    REQUIRE(f.port.timeouts.size() == 2);
    CHECK_EQ(f.port.timeouts[0], 0xFFFFFFFEu);
    CHECK_EQ(f.port.timeouts[1], 7u);
    CHECK_EQ(f.clock.now, interval);
}

TEST(synchronizeRunsOnlyJobsAboveItsMarker)
{
    FakeLoop f;
    std::string trace;
    PendingJob below(f.loop, [&]() { trace += "below,"; });
    PendingJob a2(f.loop, [&]() { trace += "a2,"; });
    PendingJob a1(f.loop, [&]() {
        trace += "a1,";
        a2.queue();
    });
    below.queue();
    // A job with no handler serves as the marker; init attaches it to the loop before it is
    // queued.
    PendingJob marker;
    marker.init(f.loop);
    marker.queue();
    a1.queue();             // the "action" queues work above the marker
    // synchronize runs the jobs queued above the marker, including the ones they queue (a2), and
    // returns true on reaching the marker; below and the marker itself stay queued.
    CHECK(f.loop.synchronize(marker));
    CHECK_EQ(trace, std::string("a1,a2,"));
    CHECK(below.isQueued());
    CHECK(marker.isQueued());
    marker.release();

    // A quit during synchronize stops it.
    PendingJob quitter(f.loop, [&]() { f.loop.quit(1); });
    PendingJob marker2;
    marker2.init(f.loop);
    marker2.queue();
    quitter.queue();
    // False tells the caller that the loop was asked to quit while synchronizing.
    CHECK(!f.loop.synchronize(marker2));
}

TEST(waitKeepsForeignCompletion)
{
    FakeLoop f;
    int aCalls = 0;
    std::vector<size_t> bBytes;
    IoOperation a, b;
    a.init(f.loop, [&](IoEvent, size_t) { ++aCalls; });
    b.init(f.loop, [&](IoEvent e, size_t bytes) {
        CHECK(e == IoEvent::Failed);
        bBytes.push_back(bytes);
        f.loop.quit(0);
    });
    // b's completion is posted before a's, so wait(a) meets it first and has to keep it for later.
    f.port.post(b, false, 17);
    f.port.post(a, true, 42);
    // wait hands back a's result directly instead of calling a's handler.
    const IoResult r = f.loop.wait(a);
    CHECK(r.succeeded);
    CHECK_EQ(r.bytes, size_t(42));
    // b is kept but not delivered while the loop waits for a.
    CHECK(bBytes.empty());
    f.loop.run();
    CHECK_EQ(aCalls, 0);    // a's completion went to the waiter, not the handler
    REQUIRE(bBytes.size() == 1);
    CHECK_EQ(bBytes[0], size_t(17));
}

TEST(releasedRecordGetsNoCompletion)
{
    // One record released while its completion is already on the ready
    // list, another while it is still queued in the port.
    FakeLoop f;
    int calls = 0;
    IoOperation ready, queued, releaser, waited;
    ready.init(f.loop, [&](IoEvent, size_t) { ++calls; });
    queued.init(f.loop, [&](IoEvent, size_t) { ++calls; });
    waited.init(f.loop);
    Timer stop([&]() { f.loop.quit(0); }, 10);
    releaser.init(f.loop, [&](IoEvent, size_t) {
        ready.release();
        queued.release();
        f.loop.setTimer(stop);
    });
    f.port.post(releaser, true, 0);
    f.port.post(ready, true, 0);
    f.port.post(waited, true, 0);
    f.port.post(queued, true, 0);
    f.loop.wait(waited);    // moves releaser and ready to the ready list
    // Neither released record gets a call: ready had already been moved off the port, and queued
    // was still in it.
    f.loop.run();
    CHECK_EQ(calls, 0);
}

TEST(loopReleaseTellsEveryRecord)
{
    std::vector<int> seen;
    {
        FakeClock clock;
        FakePort port(clock);
        IoOperation a, b;
        EventLoop loop(port, clock);
        a.init(loop, [&](IoEvent e, size_t) {
            seen.push_back(int(e));
            a.release();
        });
        b.init(loop, [&](IoEvent e, size_t) {
            seen.push_back(int(e));
            b.release();
        });
        // Releasing the loop calls each registered record's handler with LoopReleased; each
        // handler here releases its own record, which leaves both unregistered.
        loop.release();
        CHECK(!a.isRegistered());
        CHECK(!b.isRegistered());
    }
    CHECK_EQ(seen.size(), size_t(2));
    // Only the first event's kind is checked; the count of two shows both records were told.
    CHECK_EQ(seen[0], int(IoEvent::LoopReleased));
}

// A descriptor that is always ready (like a busy TUN device) must not keep
// a due timer or another socket's completion waiting.
TEST(alwaysReadySourceDoesNotStarve)
{
    FakeClock clock;
    CompletionPort port;
    REQUIRE(port.open());
    EventLoop loop(port, clock);

    // In each socketpair [0] is read and [1] is written; busy gets 100000 bytes, so one-byte reads
    // cannot run dry before the 200th.
    int busy[2], quiet[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, busy) == 0);
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, quiet) == 0);
    std::vector<uint8_t> lots(100000, 'x');
    // A nonblocking write may take only part of the buffer; more than 1000 bytes is plenty for 200
    // one-byte reads.
    REQUIRE(write(busy[1], lots.data(), lots.size()) > 1000);

    int busyReads = 0;
    int timerAt = -1, socketAt = -1;
    uint8_t busyByte, quietBuf[16];
    FdWatch busyWatch, quietWatch;
    REQUIRE(port.associate(busyWatch, busy[0]));
    REQUIRE(port.associate(quietWatch, quiet[0]));
    IoOperation busyRead, quietRead;
    busyRead.init(loop, [&](IoEvent e, size_t) {
        if (e == IoEvent::LoopReleased) {
            busyRead.release();
            return;
        }
        ++busyReads;
        if (busyReads == 200)
            loop.quit(0);
        else
            port.start(busyWatch, IoDirection::Read, busyRead);
    }, [&]() -> ssize_t {
        // The second callable is the read itself; it returns the bytes read, or minus errno on
        // failure.
        const ssize_t n = read(busy[0], &busyByte, 1);
        return n < 0 ? -errno : n;
    });
    quietRead.init(loop, [&](IoEvent e, size_t bytes) {
        if (e == IoEvent::LoopReleased) {
            quietRead.release();
            return;
        }
        CHECK_EQ(bytes, size_t(5));
        socketAt = busyReads;
    }, [&]() -> ssize_t {
        const ssize_t n = read(quiet[0], quietBuf, sizeof(quietBuf));
        return n < 0 ? -errno : n;
    });
    // An interval of 0 makes it due as soon as the loop runs.
    Timer due([&]() { timerAt = busyReads; }, 0);

    port.start(busyWatch, IoDirection::Read, busyRead);
    port.start(quietWatch, IoDirection::Read, quietRead);   // nothing there yet
    REQUIRE(write(quiet[1], "hello", 5) == 5);
    loop.setTimer(due);
    loop.run();
    // Though busy is ready on every pass, the timer must fire within the first busy read and the
    // quiet socket's five bytes within two.
    CHECK(timerAt >= 0 && timerAt <= 1);
    CHECK(socketAt >= 0 && socketAt <= 2);
    CHECK_EQ(busyReads, 200);
    port.dissociate(busyWatch);
    port.dissociate(quietWatch);
    loop.release();
    for (int fd : {busy[0], busy[1], quiet[0], quiet[1]})
        close(fd);
}

TEST(completionOfAnImmediateOperationWaitsForTheLoop)
{
    FakeClock clock;
    CompletionPort port;
    REQUIRE(port.open());
    EventLoop loop(port, clock);
    int fds[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    REQUIRE(write(fds[1], "a", 1) == 1);
    FdWatch watch;
    REQUIRE(port.associate(watch, fds[0]));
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
    CHECK(!handled);        // finished at once, but not delivered inline
    CHECK(op.isPending());
    loop.run();
    CHECK(handled);
    port.dissociate(watch);
    loop.release();
    close(fds[0]);
    close(fds[1]);
}

TEST(twoSignalsGiveOneQuit)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    ConsoleControl control;
    int calls = 0;
    REQUIRE(control.install(*loop, [&]() {
        ++calls;
        loop->quit(1);
    }));
    raise(SIGINT);
    raise(SIGTERM);
    // Both signals are raised before run; the first one handled quits with 1, and the handler is
    // not called a second time before the loop ends.
    CHECK_EQ(loop->run(), 1);
    CHECK_EQ(calls, 1);     // the loop ended after the first
    control.finish();
    loop->release();
    // Even after finish and release, the second signal has not reached the handler.
    CHECK_EQ(calls, 1);
}

TEST(signalAfterFinishIsSwallowed)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    ConsoleControl control;
    int calls = 0;
    Timer stop([&]() { loop->quit(1); }, 50);
    REQUIRE(control.install(*loop, [&]() {
        ++calls;
        control.finish();
        // After finish a signal neither calls the handler nor ends the process.
        raise(SIGHUP);
        loop->setTimer(stop);
    }));
    raise(SIGINT);
    // The stop timer, set inside the handler, ends the loop 50 later with 1; getting here shows
    // that SIGHUP did not end the process.
    CHECK_EQ(loop->run(), 1);
    CHECK_EQ(calls, 1);
}

TEST(packetPassCallsBothSidesFromJobs)
{
    FakeLoop f;
    bool inUserCall = false;
    std::string trace;
    PacketPassInterface *iface = nullptr;
    PacketPassInterface pass(f.loop, 100, [&](const uint8_t *data, int length) {
        // inUserCall is true while test code is inside send or inside this handler, so a callback
        // made from inside either would fail these checks.
        CHECK(!inUserCall);
        trace += std::string(reinterpret_cast<const char *>(data), size_t(length)) + ",";
        inUserCall = true;
        // done is called from inside the send handler, yet the done handler still runs only from
        // its own job.
        iface->done();
        inUserCall = false;
    });
    iface = &pass;
    pass.setDoneHandler([&]() {
        CHECK(!inUserCall);
        trace += "done";
        f.loop.quit(0);
    });
    inUserCall = true;
    pass.send(reinterpret_cast<const uint8_t *>("abc"), 3);
    CHECK(trace.empty());   // not called from inside send()
    inUserCall = false;
    f.loop.run();
    CHECK_EQ(trace, std::string("abc,done"));
    // After done the interface is idle and ready for the next packet.
    CHECK(pass.isIdle());
}

TEST(streamPassReportsPartialSends)
{
    FakeLoop f;
    StreamPassInterface *iface = nullptr;
    // The receiver takes at most 4 bytes per call.
    StreamPassInterface pass(f.loop, [&](const uint8_t *, int length) { iface->done(length > 4 ? 4 : length); });
    iface = &pass;
    std::string sent = "0123456789";
    size_t offset = 0;
    std::vector<int> chunks;
    pass.setDoneHandler([&](int n) {
        chunks.push_back(n);
        offset += size_t(n);
        if (offset < sent.size())
            pass.send(reinterpret_cast<const uint8_t *>(sent.data()) + offset, int(sent.size() - offset));
        else
            f.loop.quit(0);
    });
    pass.send(reinterpret_cast<const uint8_t *>(sent.data()), int(sent.size()));
    f.loop.run();
    // Ten bytes sent in chunks of 4, 4 and 2 give three done calls; each call resends the rest
    // from the new offset.
    CHECK_EQ(chunks.size(), size_t(3));
    CHECK_EQ(offset, sent.size());
}

TEST(pumpMovesPacketsInOrder)
{
    FakeLoop f;
    std::vector<std::string> source = {"one", "two", "three"};
    size_t next = 0;
    std::vector<std::string> received;
    PacketReceiveInterface *src = nullptr;
    PacketPassInterface *dst = nullptr;
    // A buffer of 8 bytes holds the longest word, three.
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
        // The pump is destroyed at the end of this scope, before the check, while the loop and
        // both interfaces still exist.
        SinglePacketPump pump(in, out);
        f.loop.run();
    }
    CHECK(received == source);
}

MINITEST_MAIN
