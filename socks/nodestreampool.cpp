#include "socks/nodestreampool.h"

#include "socks/nodestream.h"
#include "socks/readynodestreams.h"

#include <QElapsedTimer>
#include <QSslSocket>

namespace {

// A handshake not done by then is given up (and counts as a failure).
constexpr qint64 kHandshakeTimeoutMs = 10 * 1000;
constexpr int kAgeCheckMs = 1000;

} // namespace

qint64 NodeStreamPool::now()
{
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

NodeStreamPool::NodeStreamPool(int limit, QObject *parent)
    : QObject(parent), m_limit(limit), m_retryTimer(this), m_ageTimer(this)
{
    m_lastDemandMs = now();
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &NodeStreamPool::fill);
    m_ageTimer.setInterval(kAgeCheckMs);
    connect(&m_ageTimer, &QTimer::timeout, this, &NodeStreamPool::expire);
}

NodeStreamPool::~NodeStreamPool()
{
    while (!m_opening.isEmpty())
        closeOpening(m_opening.size() - 1);
}

void NodeStreamPool::addHolder(ReadyNodeStreams *holder)
{
    m_holders.append(holder);
}

void NodeStreamPool::setNode(const QHostAddress &address, quint16 port)
{
    if (address == m_node && port == m_port)
        return;
    while (!m_opening.isEmpty())
        closeOpening(m_opening.size() - 1);
    m_node = address;
    m_port = port;
    m_failures = 0;
    m_retryTimer.stop();
    m_lastDemandMs = now();
    fill();
}

void NodeStreamPool::demand()
{
    m_lastDemandMs = now();
    fill();
}

void NodeStreamPool::released(Release why)
{
    m_outstanding.deref();
    switch (why) {
    case Release::Taken:
        m_lastDemandMs = now();
        m_failures = 0;
        break;
    case Release::Closed:
        m_failures = 0;
        break;
    case Release::ClosedSoon:
        retryLater();
        return;
    case Release::Aged:
    case Release::Dropped:
        break;
    }
    fill();
}

bool NodeStreamPool::wanted() const
{
    return !m_node.isNull() && m_port != 0 && !m_holders.isEmpty() && now() - m_lastDemandMs < kMaxAgeMs;
}

void NodeStreamPool::fill()
{
    if (!wanted() || m_retryTimer.isActive())
        return;
    while (outstanding() < m_limit)
        open();
}

void NodeStreamPool::open()
{
    QSslSocket *socket = NodeStream::create(this);
    m_opening.append({socket, now()});
    m_outstanding.ref();
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onReady(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { onFailed(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { onFailed(socket); });
    // Nothing may come from the node before the preamble.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onFailed(socket); });
    NodeStream::resumeSessions(socket, m_node, m_port);
    NodeStream::open(socket, m_node, m_port);
    if (!m_ageTimer.isActive())
        m_ageTimer.start();
}

int NodeStreamPool::indexOf(const QSslSocket *socket) const
{
    for (int i = 0; i < m_opening.size(); ++i) {
        if (m_opening.at(i).socket == socket)
            return i;
    }
    return -1;
}

void NodeStreamPool::onReady(QSslSocket *socket)
{
    // Not from inside the socket's own signal: it still has work to finish
    // on this thread.
    QMetaObject::invokeMethod(this, [this, socket] { handOver(socket); }, Qt::QueuedConnection);
}

// Hands the stream to the holder with the fewest, taking turns among equals.
void NodeStreamPool::handOver(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0)
        return;
    const Opening o = m_opening.takeAt(i);
    if (m_opening.isEmpty())
        m_ageTimer.stop();
    QObject::disconnect(socket, nullptr, this, nullptr);
    ReadyNodeStreams *holder = nullptr;
    const int n = m_holders.size();
    for (int k = 0; k < n; ++k) {
        ReadyNodeStreams *h = m_holders.at((m_nextHolder + k) % n);
        if (!holder || h->readyCount() < holder->readyCount())
            holder = h;
    }
    m_nextHolder = (m_holders.indexOf(holder) + 1) % n;
    socket->setParent(nullptr);
    socket->moveToThread(holder->thread());
    const QHostAddress node = m_node;
    const quint16 port = m_port;
    const qint64 openedMs = o.openedMs;
    QMetaObject::invokeMethod(holder, [holder, socket, node, port, openedMs] { holder->add(socket, node, port, openedMs); },
                              Qt::QueuedConnection);
}

void NodeStreamPool::onFailed(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0)
        return;
    closeOpening(i);
    retryLater();
}

void NodeStreamPool::expire()
{
    const qint64 t = now();
    bool stuck = false;
    for (int i = m_opening.size() - 1; i >= 0; --i) {
        if (t - m_opening.at(i).openedMs >= kHandshakeTimeoutMs) {
            closeOpening(i);
            stuck = true;
        }
    }
    if (m_opening.isEmpty())
        m_ageTimer.stop();
    if (stuck)
        retryLater();
}

void NodeStreamPool::retryLater()
{
    ++m_failures;
    m_retryTimer.start(int(qMin<qint64>(kMaxRetryDelayMs, qint64(kFirstRetryDelayMs) << qMin(m_failures - 1, 10))));
}

void NodeStreamPool::closeOpening(int index)
{
    const Opening o = m_opening.takeAt(index);
    m_outstanding.deref();
    o.socket->blockSignals(true);
    o.socket->abort();
    o.socket->deleteLater();
}
