/*
 * Creates and opens TLS sockets to nodes from one shared configuration and a process-wide table of
 * session tickets. configuration() builds the SSL settings lazily under a mutex. Adding CA
 * certificates marks that configuration for rebuilding and drops every kept ticket. open()
 * installs the node's kept ticket before the handshake and stores each new ticket the socket
 * receives under the node's address and port.
 */
#include "socks/nodestream.h"

#include "core/truststore.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QSslSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

struct Trust
{
    // The lock guards built, extra and config; built being false means config is rebuilt from
    // extra on the next call.
    QMutex lock;
    bool built = false;
    QList<QSslCertificate> extra;
    QSslConfiguration config;
};

Trust &trust()
{
    static Trust t;
    return t;
}

// The newest session of each node ("address port"), as Qt hands it out.
struct Sessions
{
    QMutex lock;
    QHash<QString, QByteArray> byNode;
};

Sessions &sessions()
{
    static Sessions s;
    return s;
}

QString nodeKey(const QHostAddress &node, quint16 port)
{
    // The key is the address text, one space and the port number, so the same address on two ports
    // keeps two sessions.
    return node.toString() + QLatin1Char(' ') + QString::number(port);
}

void keepSession(const QString &key, const QByteArray &ticket)
{
    // An empty ticket never overwrites one already kept.
    if (ticket.isEmpty())
        return;
    Sessions &s = sessions();
    QMutexLocker locker(&s.lock);
    s.byNode.insert(key, ticket);
}

QByteArray keptSession(const QString &key)
{
    Sessions &s = sessions();
    QMutexLocker locker(&s.lock);
    return s.byNode.value(key);
}

} // namespace

QSslConfiguration NodeStream::configuration()
{
    Trust &t = trust();
    QMutexLocker locker(&t.lock);
    if (!t.built) {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setProtocol(QSsl::TlsV1_2OrLater);
        c.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // Session persistence stays on, so Qt exposes the session ticket that open() keeps.
        c.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        TrustStore::apply(c, t.extra);
        t.config = c;
        t.built = true;
    }
    return t.config;
}

void NodeStream::addTrustedCaCertificates(const QList<QSslCertificate> &certificates)
{
    {
        Trust &t = trust();
        QMutexLocker locker(&t.lock);
        t.extra += certificates;
        // Resetting built makes the next configuration() call rebuild with the new anchors. The
        // lock is released before forgetSessions takes the sessions lock, so the two locks are
        // never held together.
        t.built = false;
    }
    forgetSessions();
}

bool NodeStream::addTrustedCaFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read CA file %1: %2").arg(path, f.errorString());
        return false;
    }
    // A file that opens but holds no PEM certificate also fails, and the anchors stay unchanged.
    const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    if (certs.isEmpty()) {
        if (error)
            *error = QStringLiteral("no PEM certificate in CA file %1").arg(path);
        return false;
    }
    addTrustedCaCertificates(certs);
    return true;
}

bool NodeStream::hasKeptSession(const QHostAddress &node, quint16 port)
{
    return !keptSession(nodeKey(node, port)).isEmpty();
}

void NodeStream::forgetSessions()
{
    Sessions &s = sessions();
    QMutexLocker locker(&s.lock);
    s.byNode.clear();
}

QSslSocket *NodeStream::create(QObject *parent)
{
    auto *s = new QSslSocket(parent);
    s->setReadBufferSize(kReadBufferSize);
    s->setProxy(QNetworkProxy::NoProxy);
    s->setSslConfiguration(configuration());
    // Socket options only reach a socket that exists: apply them once the
    // TCP connection stands.
    QObject::connect(s, &QAbstractSocket::connected, s, [s]() {
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        s->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    });
    return s;
}

int NodeStream::tcpState(qintptr descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // A negative descriptor or a failing getsockopt gives -1 instead of a state.
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return info.tcpi_state;
}

int NodeStream::bytesWaiting(qintptr descriptor)
{
    int bytes = 0;
    // FIONREAD reports the count without consuming the bytes.
    if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &bytes) != 0)
        return -1;
    return bytes;
}

void NodeStream::open(QSslSocket *socket, const QHostAddress &node, quint16 port)
{
    const QString key = nodeKey(node, port);
    const QByteArray ticket = keptSession(key);
    // The ticket has to be in the configuration before connectToHostEncrypted starts the
    // handshake; without one, a full handshake runs.
    if (!ticket.isEmpty()) {
        QSslConfiguration c = socket->sslConfiguration();
        c.setSessionTicket(ticket);
        socket->setSslConfiguration(c);
    }
    // TLS 1.2 hands the session over in the handshake, TLS 1.3 after it.
    const auto keep = [socket, key] { keepSession(key, socket->sslConfiguration().sessionTicket()); };
    // Both connections use the socket as their context, so they end with it. Each event overwrites
    // the node's ticket with the newest one.
    QObject::connect(socket, &QSslSocket::encrypted, socket, keep);
    QObject::connect(socket, &QSslSocket::newSessionTicketReceived, socket, keep);
    socket->connectToHostEncrypted(node.toString(), port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}
