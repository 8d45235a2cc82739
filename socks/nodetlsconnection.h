#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QSocketNotifier;
struct ssl_st;

// A relay session's TLS stream to the node, on OpenSSL straight over the
// socket's descriptor. It checks the node as every node stream does (TLS 1.2
// or later, the node's certificate against the trust anchors of NodeStream,
// the node's address in it) and resumes the TLS session of an earlier
// stream to the same node.
//
// All of this process's streams share one TLS context and hold on to the
// node's newest session as it is, where a QSslSocket builds a context of its
// own for every stream and decodes the session and the node's certificate
// anew: most of what a new stream cost. Reads decrypt from the kernel into
// the caller's buffer and writes encrypt into the kernel, with no buffer of
// the stream's own on the way but the bytes the kernel did not take at once.
class NodeTlsConnection : public QObject
{
    Q_OBJECT
public:
    // How much OpenSSL reads from the kernel at once: a few TLS records.
    static constexpr int kReadAhead = 64 * 1024;

    enum ReadResult : qint64 {
        NothingYet = 0,
        Ended = -1,  // the node ended the stream: everything before it has been read
        Failed = -2, // reset, a broken record, or not open
    };

    explicit NodeTlsConnection(QObject *parent = nullptr);
    ~NodeTlsConnection() override;

    // Connects to the node and runs the TLS handshake: encrypted() or
    // failed() follows, never within this call.
    void open(const QHostAddress &node, quint16 port);
    bool isEncrypted() const { return m_state == Encrypted; }

    // Up to max decrypted bytes: the count read, or one of ReadResult. After
    // the count the end or failure is reported by the next call.
    qint64 read(char *data, qint64 max);
    // Decrypted bytes that TLS holds and read() gives at once.
    qint64 bytesAvailable() const;
    // Encrypts and sends at once what the kernel takes and keeps the rest;
    // false when the stream has failed (failed() follows) or is not open.
    bool write(const char *data, qint64 size);
    // Bytes handed to write() that the kernel has not taken yet.
    qint64 bytesToWrite() const { return m_pending.size() - m_pendingAt; }
    // readyRead() is raised only while reading is on (on at the start).
    void setReading(bool on);
    // Whether the node has sent something, closed or reset the stream since
    // its handshake, without the stream having been read. Post-handshake
    // messages of TLS (session tickets) are dealt with here and do not count.
    bool isStale();
    // Closes the stream at once; nothing more is raised.
    void abort();

    // Builds the shared TLS context (reading the trust anchors) now rather
    // than on the first stream.
    static void prepare();

signals:
    void encrypted();
    // Bytes, the end or a failure wait to be read.
    void readyRead();
    // Kept bytes have gone out.
    void bytesWritten();
    // The connection, the handshake or a write failed; nothing more comes.
    void failed();

private:
    enum State { Idle, Connecting, Handshaking, Encrypted, Done };

    void onReadable();
    void onWritable();
    void handshake();
    bool flushPending();
    void fail(bool later = false);
    void updateNotifiers();

    State m_state = Idle;
    bool m_handshakeWantsRead = false;
    QString m_nodeKey; // the node's sessions are kept under this
    int m_fd = -1;
    ssl_st *m_ssl = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    bool m_reading = true;
    bool m_ended = false;       // the end has been read
    bool m_readFailed = false;  // a read failed after bytes it returned
    bool m_writeWantsRead = false;
    bool m_readWantsWrite = false;
    bool m_failedNoticeDue = false;
    QByteArray m_pending;
    qint64 m_pendingAt = 0;
};
