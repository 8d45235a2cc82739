#include "socks/nodestream.h"

#include "core/truststore.h"

#include <QAtomicInt>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QSslSocket>

namespace {

struct Trust
{
    QMutex lock;
    bool built = false;
    QAtomicInt generation;
    QList<QSslCertificate> extra;
    QSslConfiguration config;
};

Trust &trust()
{
    static Trust t;
    return t;
}

// The newest session ticket of each node ("address port").
struct Tickets
{
    QMutex lock;
    QHash<QString, QByteArray> byNode;
};

Tickets &tickets()
{
    static Tickets t;
    return t;
}

QString nodeKey(const QHostAddress &node, quint16 port)
{
    return node.toString() + QLatin1Char(' ') + QString::number(port);
}

void keepTicket(const QString &key, const QByteArray &ticket)
{
    if (ticket.isEmpty())
        return;
    Tickets &t = tickets();
    QMutexLocker locker(&t.lock);
    t.byNode.insert(key, ticket);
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
        TrustStore::apply(c, t.extra);
        t.config = c;
        t.built = true;
    }
    return t.config;
}

void NodeStream::addTrustedCaCertificates(const QList<QSslCertificate> &certificates)
{
    Trust &t = trust();
    QMutexLocker locker(&t.lock);
    t.extra += certificates;
    t.built = false;
    t.generation.ref();
}

QList<QSslCertificate> NodeStream::trustAnchors()
{
    Trust &t = trust();
    QList<QSslCertificate> extra;
    {
        QMutexLocker locker(&t.lock);
        extra = t.extra;
    }
    return TrustStore::withExtra(extra);
}

int NodeStream::trustGeneration()
{
    return trust().generation.loadAcquire();
}

bool NodeStream::addTrustedCaFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read CA file %1: %2").arg(path, f.errorString());
        return false;
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    if (certs.isEmpty()) {
        if (error)
            *error = QStringLiteral("no PEM certificate in CA file %1").arg(path);
        return false;
    }
    addTrustedCaCertificates(certs);
    return true;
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

void NodeStream::open(QSslSocket *socket, const QHostAddress &node, quint16 port)
{
    socket->connectToHostEncrypted(node.toString(), port, QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
}

void NodeStream::resumeSessions(QSslSocket *socket, const QHostAddress &node, quint16 port)
{
    const QString key = nodeKey(node, port);
    QSslConfiguration c = socket->sslConfiguration();
    c.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    {
        Tickets &t = tickets();
        QMutexLocker locker(&t.lock);
        const QByteArray ticket = t.byNode.value(key);
        if (!ticket.isEmpty())
            c.setSessionTicket(ticket);
    }
    socket->setSslConfiguration(c);
    // TLS 1.2 hands the ticket over in the handshake, TLS 1.3 after it.
    const auto keep = [socket, key] { keepTicket(key, socket->sslConfiguration().sessionTicket()); };
    QObject::connect(socket, &QSslSocket::encrypted, socket, keep);
    QObject::connect(socket, &QSslSocket::newSessionTicketReceived, socket, keep);
}
