#pragma once

#include <QAtomicInt>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QVector>

class QSslSocket;
class ReadyNodeStreams;

// Node streams opened ahead of time: TCP connected and TLS handshake done,
// not one byte written. A CONNECT that finds one ready writes its preamble
// at once instead of waiting for a handshake; the node sees the same bytes
// as on a stream opened for it.
//
// The pool runs on a thread of its own, so that the handshakes (costly in
// CPU) never hold up a session. Each stream that is ready moves to the
// thread of one of the holders (one per session thread, the one with the
// fewest), where sessions take it (ReadyNodeStreams). The pool never has
// more than its limit out at once, in handshakes and with holders together.
// It fills up again after every stream that leaves; without demand for
// kMaxAgeMs it lets streams age out and stays empty; a node that fails the
// handshake, or closes ready streams at once, is tried again later and
// later (up to kMaxRetryDelayMs).
class NodeStreamPool : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxAgeMs = 30 * 1000;
    static constexpr int kMaxRetryDelayMs = 30 * 1000;
    static constexpr int kFirstRetryDelayMs = 500;

    // Why a holder let a stream go.
    enum class Release {
        Taken,      // a session took it
        Closed,     // the node closed it, or talked on it
        ClosedSoon, // ... within moments of its handshake
        Aged,       // older than kMaxAgeMs
        Dropped,    // the node changed
    };

    explicit NodeStreamPool(int limit, QObject *parent = nullptr);
    ~NodeStreamPool() override;

    // Before the pool is used; holders outlive their use (see detach()).
    void addHolder(ReadyNodeStreams *holder);

    // On the pool's thread:
    // The node that streams go to; a null address or port 0 stops filling.
    void setNode(const QHostAddress &address, quint16 port);
    // A CONNECT looked for a ready stream (found or not).
    void demand();
    // A holder no longer holds a stream the pool gave it.
    void released(Release why);

    // Streams in a handshake or out with holders; any thread.
    int outstanding() const { return m_outstanding.loadRelaxed(); }
    int limit() const { return m_limit; }

    // Milliseconds on the monotonic clock that pool and holders share.
    static qint64 now();

private:
    struct Opening
    {
        QSslSocket *socket = nullptr;
        qint64 openedMs = 0;
    };

    bool wanted() const;
    void fill();
    void open();
    void onReady(QSslSocket *socket);
    void handOver(QSslSocket *socket);
    void onFailed(QSslSocket *socket);
    void expire();
    void retryLater();
    int indexOf(const QSslSocket *socket) const;
    void closeOpening(int index);

    const int m_limit;
    QAtomicInt m_outstanding;
    QHostAddress m_node;
    quint16 m_port = 0;
    QList<Opening> m_opening;
    QVector<ReadyNodeStreams *> m_holders;
    int m_nextHolder = 0;
    qint64 m_lastDemandMs = 0;
    int m_failures = 0;
    QTimer m_retryTimer;
    QTimer m_ageTimer;
};
