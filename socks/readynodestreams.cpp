#include "socks/readynodestreams.h"

#include <QSslSocket>

#include <cerrno>

#include <sys/socket.h>

namespace {

// A stream the node closes this soon after it arrived counts as a failed
// one: a node that closes idle streams at once is not asked again and again.
constexpr qint64 kShortLifeMs = 2000;
constexpr int kAgeCheckMs = 1000;

// Whether the node has closed or reset the stream without the socket having
// noticed yet: a look at the kernel's receive queue.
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

ReadyNodeStreams::ReadyNodeStreams(QObject *parent) : QObject(parent), m_ageTimer(this)
{
    m_ageTimer.setInterval(kAgeCheckMs);
    connect(&m_ageTimer, &QTimer::timeout, this, &ReadyNodeStreams::expire);
}

ReadyNodeStreams::~ReadyNodeStreams()
{
    detach();
}

void ReadyNodeStreams::detach()
{
    m_pool = nullptr;
    while (!m_entries.isEmpty())
        drop(m_entries.size() - 1, NodeStreamPool::Release::Dropped);
}

void ReadyNodeStreams::add(QSslSocket *socket, const QHostAddress &node, quint16 port, qint64 openedMs)
{
    socket->setParent(this);
    m_entries.append({socket, openedMs, NodeStreamPool::now()});
    m_count.ref();
    if (!m_pool || node != m_node || port != m_port || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesAvailable() > 0) {
        drop(m_entries.size() - 1, NodeStreamPool::Release::Dropped);
        return;
    }
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { onLost(socket); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { onLost(socket); });
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onLost(socket); });
    if (!m_ageTimer.isActive())
        m_ageTimer.start();
}

void ReadyNodeStreams::setNode(const QHostAddress &node, quint16 port)
{
    m_node = node;
    m_port = port;
    while (!m_entries.isEmpty())
        drop(m_entries.size() - 1, NodeStreamPool::Release::Dropped);
}

QSslSocket *ReadyNodeStreams::take(const QHostAddress &node, quint16 port, QObject *newParent)
{
    QSslSocket *found = nullptr;
    for (int i = 0; i < m_entries.size() && !found && node == m_node && port == m_port;) {
        QSslSocket *s = m_entries.at(i).socket;
        if (s->state() != QAbstractSocket::ConnectedState || s->bytesAvailable() > 0 || closedByPeer(s)) {
            onLost(s);
            continue;
        }
        found = s;
        m_entries.removeAt(i);
        m_count.deref();
    }
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    if (!found) {
        if (NodeStreamPool *pool = m_pool)
            QMetaObject::invokeMethod(pool, [pool] { pool->demand(); }, Qt::QueuedConnection);
        return nullptr;
    }
    QObject::disconnect(found, nullptr, this, nullptr);
    found->setParent(newParent);
    report(NodeStreamPool::Release::Taken);
    return found;
}

int ReadyNodeStreams::indexOf(const QSslSocket *socket) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).socket == socket)
            return i;
    }
    return -1;
}

void ReadyNodeStreams::onLost(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0)
        return;
    const bool soon = NodeStreamPool::now() - m_entries.at(i).heldMs < kShortLifeMs;
    drop(i, soon ? NodeStreamPool::Release::ClosedSoon : NodeStreamPool::Release::Closed);
}

void ReadyNodeStreams::expire()
{
    const qint64 t = NodeStreamPool::now();
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        if (t - m_entries.at(i).openedMs >= NodeStreamPool::kMaxAgeMs)
            drop(i, NodeStreamPool::Release::Aged);
    }
}

void ReadyNodeStreams::drop(int index, NodeStreamPool::Release why)
{
    const Entry e = m_entries.takeAt(index);
    m_count.deref();
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    e.socket->blockSignals(true);
    e.socket->abort();
    e.socket->deleteLater();
    report(why);
}

void ReadyNodeStreams::report(NodeStreamPool::Release why)
{
    if (NodeStreamPool *pool = m_pool)
        QMetaObject::invokeMethod(pool, [pool, why] { pool->released(why); }, Qt::QueuedConnection);
}
