#pragma once

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

// A TLS node on a thread of its own, on OpenSSL and blocking sockets, for
// tests that need the node to speak at a moment of their choosing: told to,
// it speaks on its connection while the test's thread does not turn its
// event loop, so that what it sends waits in the kernel, unread by Qt. It
// serves one connection at a time. After its close_notify it keeps the
// connection open and waits for the client's answer, as a strict TLS peer
// does; it never ends a connection itself.
class SpeakingNode
{
public:
    enum class Speech { Data, CloseNotify, Ticket };

    SpeakingNode() = default;
    ~SpeakingNode();
    SpeakingNode(const SpeakingNode &) = delete;
    SpeakingNode &operator=(const SpeakingNode &) = delete;

    // Listens on address (any port) with that certificate chain and key;
    // returns an error text or "".
    QString start(const QHostAddress &address, const QString &certFile, const QString &keyFile);
    quint16 port() const { return m_port; }

    // Connections whose TLS handshake is done (its session tickets sent).
    int handshakes() const { return m_handshakes.load(); }
    // Bytes that arrived after the handshakes, all connections together.
    qint64 bytesReceived() const { return m_received.load(); }
    // Has the current connection speak: one byte of data, its close_notify,
    // or one more session ticket (TLS 1.3). Returns at once; the node's
    // thread sends it.
    void speak(Speech how);

private:
    void run();
    void serve(int fd);

    SSL_CTX *m_context = nullptr;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_speech{-1};
    std::atomic<int> m_handshakes{0};
    std::atomic<qint64> m_received{0};
};
