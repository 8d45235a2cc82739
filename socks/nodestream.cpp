#include "socks/nodestream.h"

#include "core/truststore.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QSslSocket>

namespace {

struct Trust
{
    QMutex lock;
    bool built = false;
    int generation = 0; // counts the changes of extra
    QList<QSslCertificate> extra;
    QSslConfiguration config;
};

Trust &trust()
{
    static Trust t;
    return t;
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
    ++t.generation;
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
    Trust &t = trust();
    QMutexLocker locker(&t.lock);
    return t.generation;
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
