#include "socks/nodestreampool.h"

#include "socks/nodestream.h"

#include <QSslSocket>

#include <cerrno>

#include <sys/socket.h>

namespace {

// A stream that ends this soon after its handshake counts as a failed one:
// a node that closes idle streams at once must not be asked again and again.
constexpr qint64 kShortLifeMs = 2000;
constexpr int kAgeCheckMs = 1000;

// Whether the node has closed the stream (or reset it) without the socket
// having noticed yet: peeks at the kernel's receive queue.
bool closedByPeer(const QSslSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return true;
    char c = 0;
    const ssize_t n = ::recv(int(fd), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

} // namespace

bool NodeStreamPool::Budget::tryTake()
{
    int used = m_used.loadRelaxed();
    while (used < m_limit) {
        if (m_used.testAndSetOrdered(used, used + 1, used))
            return true;
    }
    return false;
}

NodeStreamPool::NodeStreamPool(Budget *budget, int ownLimit, QObject *parent)
    : QObject(parent), m_budget(budget), m_ownLimit(ownLimit), m_fillTimer(this), m_ageTimer(this)
{
    m_clock.start();
    m_lastDemandMs = now();
    m_fillTimer.setSingleShot(true);
    connect(&m_fillTimer, &QTimer::timeout, this, &NodeStreamPool::fill);
    m_ageTimer.setInterval(kAgeCheckMs);
    connect(&m_ageTimer, &QTimer::timeout, this, &NodeStreamPool::expire);
}

NodeStreamPool::~NodeStreamPool()
{
    dropAll();
}

void NodeStreamPool::setNode(const QHostAddress &address, quint16 port)
{
    if (address == m_node && port == m_port)
        return;
    dropAll();
    m_node = address;
    m_port = port;
    m_failures = 0;
    m_fillTimer.stop();
    m_lastDemandMs = now();
    fill();
}

bool NodeStreamPool::wanted() const
{
    return !m_node.isNull() && m_port != 0 && now() - m_lastDemandMs < kMaxAgeMs;
}

void NodeStreamPool::fill()
{
    if (!wanted() || m_fillTimer.isActive())
        return;
    while (m_entries.size() < m_ownLimit && m_budget->tryTake())
        open();
}

void NodeStreamPool::scheduleFill(int delayMs)
{
    m_fillTimer.start(delayMs);
}

void NodeStreamPool::open()
{
    QSslSocket *socket = NodeStream::create(this);
    Entry e;
    e.socket = socket;
    e.openedMs = now();
    m_entries.append(e);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onReady(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { onLost(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { onLost(socket); });
    // Nothing may come from the node before the preamble: a stream it talks
    // on is not one a session can use.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onLost(socket); });
    NodeStream::resumeSessions(socket, m_node, m_port);
    NodeStream::open(socket, m_node, m_port);
    if (!m_ageTimer.isActive())
        m_ageTimer.start();
}

int NodeStreamPool::indexOf(const QSslSocket *socket) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).socket == socket)
            return i;
    }
    return -1;
}

void NodeStreamPool::onReady(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0 || m_entries.at(i).readyMs >= 0)
        return;
    m_entries[i].readyMs = now();
    m_ready.ref();
}

void NodeStreamPool::onLost(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0)
        return;
    const qint64 readyMs = m_entries.at(i).readyMs;
    drop(i);
    if (readyMs < 0 || now() - readyMs < kShortLifeMs) {
        retryLater();
        return;
    }
    m_failures = 0;
    fill();
}

void NodeStreamPool::expire()
{
    const qint64 t = now();
    bool stuck = false;
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        if (t - m_entries.at(i).openedMs < kMaxAgeMs)
            continue;
        stuck = stuck || m_entries.at(i).readyMs < 0;
        drop(i);
    }
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    if (stuck) {
        retryLater();
        return;
    }
    // Aged-out streams are replaced while there is demand.
    fill();
}

void NodeStreamPool::retryLater()
{
    ++m_failures;
    scheduleFill(int(qMin<qint64>(kMaxRetryDelayMs, qint64(kFirstRetryDelayMs) << qMin(m_failures - 1, 10))));
}

QSslSocket *NodeStreamPool::take(const QHostAddress &address, quint16 port, QObject *newParent)
{
    m_lastDemandMs = now();
    QSslSocket *found = nullptr;
    for (int i = 0; i < m_entries.size() && !found;) {
        const Entry &e = m_entries.at(i);
        if (e.readyMs < 0 || address != m_node || port != m_port) {
            ++i;
            continue;
        }
        if (e.socket->state() != QAbstractSocket::ConnectedState || e.socket->bytesAvailable() > 0
            || closedByPeer(e.socket)) {
            drop(i);
            continue;
        }
        found = e.socket;
        m_entries.removeAt(i);
        m_ready.deref();
        m_budget->give();
    }
    if (found) {
        m_failures = 0;
        QObject::disconnect(found, nullptr, this, nullptr);
        found->setParent(newParent);
    }
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    // After the caller has written its preamble.
    if (!m_fillTimer.isActive())
        scheduleFill(0);
    return found;
}

void NodeStreamPool::drop(int index)
{
    const Entry e = m_entries.takeAt(index);
    if (e.readyMs >= 0)
        m_ready.deref();
    m_budget->give();
    e.socket->blockSignals(true);
    e.socket->abort();
    e.socket->deleteLater();
}

void NodeStreamPool::dropAll()
{
    while (!m_entries.isEmpty())
        drop(m_entries.size() - 1);
    m_ageTimer.stop();
}
