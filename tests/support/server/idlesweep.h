#pragma once

#include "server/socksserver.h"

#include <QTest>

// Has every worker of a listening server sweep its sessions for idleness
// and waits until each one has (or timeoutMs has passed: false then). A
// sweep also shows that the worker has come back to its event loop since
// the call: whatever it was doing with its sessions before is done. It runs
// the calling thread's events while it waits.
inline bool sweepEveryWorker(SocksServer &server, int timeoutMs)
{
    const QVector<int> before = server.idleSweepsPerWorker();
    // Queued to every worker (by way of the server's thread when called on
    // another one).
    emit server.checkIdle();
    return QTest::qWaitFor(
        [&] {
            const QVector<int> now = server.idleSweepsPerWorker();
            for (int i = 0; i < before.size(); ++i) {
                if (now.value(i) <= before.at(i))
                    return false;
            }
            return true;
        },
        timeoutMs);
}
