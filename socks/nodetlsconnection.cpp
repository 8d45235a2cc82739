#include "socks/nodetlsconnection.h"

#include "socks/nodestream.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The one TLS context of the node streams, and the newest session of each
// node ("address port") for the next stream to resume. A session belongs to
// the context that made it: a new context (new trust anchors) starts without.
struct Context
{
    QMutex lock;
    SSL_CTX *ctx = nullptr;
    int generation = -1;
    QHash<QString, SSL_SESSION *> sessions;
};

// Never destroyed: streams of threads that end late may still use it.
Context &shared()
{
    static Context *c = new Context;
    return *c;
}

// OpenSSL hands over each session ticket the node sends (RFC 8446 section
// 4.6.1); a copy of the newest one is kept, OpenSSL's own reference stays
// with the stream.
int keepSession(SSL *ssl, SSL_SESSION *session)
{
    const auto *key = static_cast<const QString *>(SSL_get_app_data(ssl));
    if (!key)
        return 0;
    Context &c = shared();
    QMutexLocker locker(&c.lock);
    if (SSL_get_SSL_CTX(ssl) != c.ctx)
        return 0;
    // A copy: the stream goes on using the session it got, and a stream
    // that fails marks its session as not to be resumed.
    SSL_SESSION *copy = SSL_SESSION_dup(session);
    if (!copy)
        return 0;
    SSL_SESSION *&slot = c.sessions[*key];
    if (slot)
        SSL_SESSION_free(slot);
    slot = copy;
    return 0;
}

SSL_CTX *buildContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    // Qt has parsed them already: the store takes a reference to each.
    for (const QSslCertificate &c : NodeStream::trustAnchors()) {
        if (auto *x = static_cast<X509 *>(c.handle()))
            X509_STORE_add_cert(store, x);
    }
    ERR_clear_error(); // a certificate twice in the store is no failure
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
    // Writes return record by record, their bytes may move between tries,
    // and idle streams give their buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                              | SSL_MODE_RELEASE_BUFFERS);
    // A node that ends its stream without close_notify ends it all the same.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, NodeTlsConnection::kReadAhead);
    return ctx;
}

// The shared context, built anew when the trust anchors have changed.
// Called with c.lock held.
SSL_CTX *currentContext(Context &c)
{
    const int generation = NodeStream::trustGeneration();
    if (!c.ctx || c.generation != generation) {
        for (SSL_SESSION *s : qAsConst(c.sessions))
            SSL_SESSION_free(s);
        c.sessions.clear();
        if (c.ctx)
            SSL_CTX_free(c.ctx); // the streams that use it hold it on
        c.ctx = buildContext();
        c.generation = generation;
    }
    return c.ctx;
}

// A new TLS connection on the shared context, set to resume the node's
// session if there is one.
SSL *newSsl(const QString &key)
{
    Context &c = shared();
    QMutexLocker locker(&c.lock);
    SSL_CTX *ctx = currentContext(c);
    if (!ctx)
        return nullptr;
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        return nullptr;
    // A copy of its own (cheap: certificates are shared by reference): a
    // stream that fails marks its session as not to be resumed, and this
    // one stays good for the next streams.
    if (SSL_SESSION *kept = c.sessions.value(key)) {
        if (SSL_SESSION *copy = SSL_SESSION_dup(kept)) {
            SSL_set_session(ssl, copy);
            SSL_SESSION_free(copy);
        }
    }
    return ssl;
}

} // namespace

void NodeTlsConnection::prepare()
{
    Context &c = shared();
    QMutexLocker locker(&c.lock);
    currentContext(c);
}

NodeTlsConnection::NodeTlsConnection(QObject *parent) : QObject(parent)
{
}

NodeTlsConnection::~NodeTlsConnection()
{
    abort();
}

void NodeTlsConnection::open(const QHostAddress &node, quint16 port)
{
    if (m_state != Idle)
        return;
    m_state = Connecting;
    m_nodeKey = node.toString() + QLatin1Char(' ') + QString::number(port);

    sockaddr_storage address{};
    socklen_t length = 0;
    QByteArray ip;
    if (node.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *a = reinterpret_cast<sockaddr_in *>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(node.toIPv4Address());
        length = sizeof *a;
        ip.resize(4);
        std::memcpy(ip.data(), &a->sin_addr, 4);
    } else if (node.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = node.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, 16);
        a->sin6_scope_id = node.scopeId().toUInt();
        length = sizeof *a;
        ip = QByteArray(reinterpret_cast<const char *>(bytes.c), 16);
    } else {
        fail(true);
        return;
    }

    m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        fail(true);
        return;
    }
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 && errno != EINPROGRESS) {
        fail(true);
        return;
    }

    m_ssl = newSsl(m_nodeKey);
    if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1) {
        fail(true);
        return;
    }
    SSL_set_app_data(m_ssl, &m_nodeKey);
    SSL_set_connect_state(m_ssl);
    // The node is known by its address: its certificate has to name it.
    X509_VERIFY_PARAM_set1_ip(SSL_get0_param(m_ssl), reinterpret_cast<const unsigned char *>(ip.constData()),
                              size_t(ip.size()));

    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &NodeTlsConnection::onReadable);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &NodeTlsConnection::onWritable);
    updateNotifiers();
}

void NodeTlsConnection::updateNotifiers()
{
    if (!m_readNotifier)
        return;
    bool wantRead = false;
    bool wantWrite = false;
    switch (m_state) {
    case Connecting:
        wantWrite = true;
        break;
    case Handshaking:
        wantRead = m_handshakeWantsRead;
        wantWrite = !m_handshakeWantsRead;
        break;
    case Encrypted:
        wantRead = (m_reading && !m_ended && !m_readFailed) || m_writeWantsRead;
        wantWrite = (bytesToWrite() > 0 && !m_writeWantsRead) || m_readWantsWrite;
        break;
    default:
        break;
    }
    if (m_readNotifier->isEnabled() != wantRead)
        m_readNotifier->setEnabled(wantRead);
    if (m_writeNotifier->isEnabled() != wantWrite)
        m_writeNotifier->setEnabled(wantWrite);
}

void NodeTlsConnection::setReading(bool on)
{
    m_reading = on;
    updateNotifiers();
}

void NodeTlsConnection::onWritable()
{
    switch (m_state) {
    case Connecting: {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            fail();
            return;
        }
        m_state = Handshaking;
        handshake();
        return;
    }
    case Handshaking:
        handshake();
        return;
    case Encrypted:
        if (m_readWantsWrite) {
            // A read had to send something (a TLS answer) first: it can go on.
            m_readWantsWrite = false;
            updateNotifiers();
            if (m_reading)
                emit readyRead();
            if (m_state != Encrypted)
                return;
        }
        if (bytesToWrite() > 0 && !m_writeWantsRead)
            flushPending();
        return;
    default:
        return;
    }
}

void NodeTlsConnection::onReadable()
{
    switch (m_state) {
    case Handshaking:
        handshake();
        return;
    case Encrypted:
        if (m_writeWantsRead) {
            m_writeWantsRead = false;
            if (!flushPending())
                return;
        }
        if (m_reading && !m_ended && !m_readFailed)
            emit readyRead();
        return;
    default:
        return;
    }
}

void NodeTlsConnection::handshake()
{
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
        m_state = Encrypted;
        updateNotifiers();
        emit encrypted();
        return;
    }
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        m_handshakeWantsRead = e == SSL_ERROR_WANT_READ;
        updateNotifiers();
        return;
    }
    // Refused, reset, no TLS, or a certificate that does not check out.
    fail();
}

qint64 NodeTlsConnection::read(char *data, qint64 max)
{
    if (m_state == Done || m_readFailed)
        return Failed;
    if (m_ended)
        return Ended;
    if (m_state != Encrypted)
        return NothingYet;
    qint64 total = 0;
    while (total < max) {
        size_t got = 0;
        ERR_clear_error();
        const int r = SSL_read_ex(m_ssl, data + total, size_t(max - total), &got);
        if (r == 1) {
            total += qint64(got);
            continue;
        }
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            break;
        if (e == SSL_ERROR_WANT_WRITE) {
            m_readWantsWrite = true;
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
            m_ended = true;
        else
            m_readFailed = true;
        break;
    }
    // The end stays readable for ever: no more notices about it.
    updateNotifiers();
    if (total > 0)
        return total;
    if (m_ended)
        return Ended;
    if (m_readFailed)
        return Failed;
    return NothingYet;
}

qint64 NodeTlsConnection::bytesAvailable() const
{
    return m_ssl && m_state == Encrypted ? qint64(SSL_pending(m_ssl)) : 0;
}

bool NodeTlsConnection::write(const char *data, qint64 size)
{
    if (m_state != Encrypted)
        return false;
    if (size <= 0)
        return true;
    if (bytesToWrite() > 0) {
        m_pending.append(data, int(size));
        return true;
    }
    while (size > 0) {
        size_t done = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(m_ssl, data, size_t(size), &done);
        if (r == 1) {
            data += done;
            size -= qint64(done);
            continue;
        }
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            // OpenSSL may hold part of a record already: the next try starts
            // with these same bytes.
            m_writeWantsRead = e == SSL_ERROR_WANT_READ;
            m_pending = QByteArray(data, int(size));
            m_pendingAt = 0;
            updateNotifiers();
            return true;
        }
        fail(true);
        return false;
    }
    return true;
}

bool NodeTlsConnection::flushPending()
{
    while (bytesToWrite() > 0) {
        size_t done = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(m_ssl, m_pending.constData() + m_pendingAt, size_t(bytesToWrite()), &done);
        if (r == 1) {
            m_pendingAt += qint64(done);
            continue;
        }
        const int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            m_writeWantsRead = e == SSL_ERROR_WANT_READ;
            if (m_pendingAt >= 64 * 1024) {
                m_pending.remove(0, int(m_pendingAt));
                m_pendingAt = 0;
            }
            updateNotifiers();
            return true;
        }
        fail();
        return false;
    }
    m_pending = QByteArray();
    m_pendingAt = 0;
    updateNotifiers();
    emit bytesWritten();
    return true;
}

bool NodeTlsConnection::isStale()
{
    if (m_state != Encrypted || m_ended || m_readFailed)
        return true;
    // One look into the kernel: data, the node's end (close_notify or a
    // plain FIN) and a reset all show here. Session tickets are taken in on
    // the way; anything else is news.
    char byte = 0;
    size_t got = 0;
    ERR_clear_error();
    const int r = SSL_peek_ex(m_ssl, &byte, 1, &got);
    if (r == 1)
        return true;
    const int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ)
        return false;
    if (e == SSL_ERROR_WANT_WRITE) {
        m_readWantsWrite = true;
        updateNotifiers();
        return false;
    }
    return true;
}

void NodeTlsConnection::fail(bool later)
{
    if (m_state == Done)
        return;
    m_state = Done;
    m_readFailed = true;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (!later) {
        emit failed();
        return;
    }
    m_failedNoticeDue = true;
    QMetaObject::invokeMethod(this, [this] {
        if (m_failedNoticeDue) {
            m_failedNoticeDue = false;
            emit failed();
        }
    }, Qt::QueuedConnection);
}

void NodeTlsConnection::abort()
{
    m_state = Done;
    m_failedNoticeDue = false;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_pending = QByteArray();
    m_pendingAt = 0;
}
