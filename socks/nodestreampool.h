#pragma once

#include <QHostAddress>
#include <QMutex>
#include <QVector>

class ReadyNodeStreams;

// Node streams opened ahead of time: TCP connected and TLS handshake done,
// not one byte written. A CONNECT that finds one ready writes its preamble
// at once instead of waiting for a handshake; the node sees the same bytes
// as on a stream opened for it.
//
// The streams live with the session threads (one ReadyNodeStreams each);
// this pool only decides which thread opens the next one: the one with the
// fewest sessions among those that hold none, so that handshakes (costly in
// CPU) run side by side and away from busy sessions. Never more than the
// limit are out at once, in their handshake or ready. The pool fills up
// again whenever a stream leaves; without demand for kMaxAgeMs it lets them
// age out and stays empty; after a failed handshake, or a stream the node
// closed at once, it waits before the next one, longer each time (up to
// kMaxRetryDelayMs). Every function may be called from any thread.
class NodeStreamPool
{
public:
    static constexpr int kMaxAgeMs = 30 * 1000;
    static constexpr int kHandshakeTimeoutMs = 10 * 1000;
    static constexpr int kMaxRetryDelayMs = 30 * 1000;
    static constexpr int kFirstRetryDelayMs = 500;

    // Why a holder let a stream go.
    enum class Release {
        Taken,      // a session took it
        Failed,     // its handshake failed or took too long
        Closed,     // the node closed it, or talked on it
        ClosedSoon, // ... within moments of its handshake
        Aged,       // older than kMaxAgeMs
        Dropped,    // the node changed, or the holder let go of everything
    };

    explicit NodeStreamPool(int limit);

    // Before any other call; holders outlive their use (see
    // ReadyNodeStreams::detach()).
    void addHolder(ReadyNodeStreams *holder);

    // The node that streams go to; a null address or port 0 stops filling.
    void setNode(const QHostAddress &address, quint16 port);
    // A CONNECT looked for a ready stream and found none.
    void demand();
    // A holder no longer holds a stream it opened for the pool.
    void released(Release why);
    // Opens streams up to the limit when they are wanted.
    void fill();
    // The pause after failures is over (ReadyNodeStreams::fillPoolLater()).
    void retryDue();

    // Streams in their handshake or ready.
    int outstanding() const;
    int limit() const { return m_limit; }

    // Milliseconds on the monotonic clock that pool and holders share.
    static qint64 now();

private:
    bool wantedLocked(qint64 t) const;

    const int m_limit;
    mutable QMutex m_lock;
    QVector<ReadyNodeStreams *> m_holders;
    int m_nextHolder = 0;
    QHostAddress m_node;
    quint16 m_port = 0;
    int m_outstanding = 0;
    qint64 m_lastDemandMs = 0;
    int m_failures = 0;
    qint64 m_retryAtMs = 0;
    bool m_retryScheduled = false;
};
