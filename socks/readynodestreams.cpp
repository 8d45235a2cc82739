#include "socks/readynodestreams.h"

#include "socks/nodestream.h"

#include <QSslSocket>

#include <netinet/tcp.h>

namespace {

// A stream the node closes this soon after its handshake counts as a failed
// one: a node that closes idle streams at once is not asked again and again.
constexpr qint64 kShortLifeMs = 2000;
constexpr int kAgeCheckMs = 1000;

// Whether a ready stream can carry a session now: nothing may have come from
// the node before the preamble, and the node may not have ended it. Qt tells
// what it has seen; the kernel tells of what arrived since the loop last
// looked: an end in the TCP state, bytes in the receive queue (NotNow). Such
// bytes may be the node's data or its close_notify, or only a session ticket;
// take() has Qt read them before it decides.
enum class Handover { Usable, NotNow, Lost };

Handover handover(const QSslSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState || !socket->isEncrypted()
        || socket->bytesAvailable() > 0 || socket->encryptedBytesAvailable() > 0)
        return Handover::Lost;
    const qintptr descriptor = socket->socketDescriptor();
    if (NodeStream::tcpState(descriptor) != TCP_ESTABLISHED)
        return Handover::Lost;
    const int waiting = NodeStream::bytesWaiting(descriptor);
    if (waiting < 0)
        return Handover::Lost;
    return waiting == 0 ? Handover::Usable : Handover::NotNow;
}

} // namespace

ReadyNodeStreams::ReadyNodeStreams(const QAtomicInt *sessions, int ownLimit, QObject *parent)
    : QObject(parent), m_sessions(sessions), m_ownLimit(ownLimit), m_ageTimer(this), m_fillTimer(this), m_reportTimer(this)
{
    m_ageTimer.setInterval(kAgeCheckMs);
    connect(&m_ageTimer, &QTimer::timeout, this, &ReadyNodeStreams::expire);
    m_fillTimer.setSingleShot(true);
    connect(&m_fillTimer, &QTimer::timeout, this, [this] {
        if (m_pool)
            m_pool->retryDue();
    });
    m_reportTimer.setSingleShot(true);
    m_reportTimer.setInterval(0);
    connect(&m_reportTimer, &QTimer::timeout, this, [this] {
        for (; m_takenUnreported > 0; --m_takenUnreported)
            report(NodeStreamPool::Release::Taken);
    });
}

ReadyNodeStreams::~ReadyNodeStreams()
{
    detach();
}

void ReadyNodeStreams::detach()
{
    m_pool = nullptr;
    m_fillTimer.stop();
    while (!m_entries.isEmpty())
        drop(m_entries.size() - 1, NodeStreamPool::Release::Dropped);
}

void ReadyNodeStreams::fillPoolLater(int delayMs)
{
    m_fillTimer.start(delayMs);
}

void ReadyNodeStreams::setNode(const QHostAddress &node, quint16 port)
{
    m_node = node;
    m_port = port;
    while (!m_entries.isEmpty())
        drop(m_entries.size() - 1, NodeStreamPool::Release::Dropped);
}

void ReadyNodeStreams::open(const QHostAddress &node, quint16 port)
{
    if (!m_pool || node != m_node || port != m_port) {
        m_held.deref();
        report(NodeStreamPool::Release::Dropped);
        return;
    }
    QSslSocket *socket = NodeStream::create(this);
    m_entries.append({socket, NodeStreamPool::now(), -1});
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onReady(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError e) {
        // readWaiting() asks Qt to read without waiting: nothing more to
        // read shows as a time-out, which leaves the stream as it was.
        if (socket == m_reading && e == QAbstractSocket::SocketTimeoutError)
            return;
        onLost(socket);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { onLost(socket); });
    // Nothing may come from the node before the preamble: a stream it talks
    // on, or ends (close_notify), is not one a session can use. Session
    // tickets stay inside Qt and raise nothing here.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { onLost(socket); });
    connect(socket, &QIODevice::readChannelFinished, this, [this, socket] { onLost(socket); });
    NodeStream::open(socket, node, port);
    if (!m_ageTimer.isActive())
        m_ageTimer.start();
}

int ReadyNodeStreams::indexOf(const QSslSocket *socket) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).socket == socket)
            return i;
    }
    return -1;
}

void ReadyNodeStreams::onReady(QSslSocket *socket)
{
    const int i = indexOf(socket);
    if (i < 0 || m_entries.at(i).readyMs >= 0)
        return;
    m_entries[i].readyMs = NodeStreamPool::now();
    m_ready.ref();
    emit readyCountChanged();
}

void ReadyNodeStreams::onLost(QSslSocket *socket)
{
    if (socket == m_reading) {
        m_readingLost = true; // let go once Qt has returned
        return;
    }
    const int i = indexOf(socket);
    if (i < 0)
        return;
    const qint64 readyMs = m_entries.at(i).readyMs;
    if (readyMs < 0)
        drop(i, NodeStreamPool::Release::Failed);
    else if (NodeStreamPool::now() - readyMs < kShortLifeMs)
        drop(i, NodeStreamPool::Release::ClosedSoon);
    else
        drop(i, NodeStreamPool::Release::Closed);
}

void ReadyNodeStreams::expire()
{
    const qint64 t = NodeStreamPool::now();
    for (int i = m_entries.size() - 1; i >= 0; --i) {
        const Entry &e = m_entries.at(i);
        if (e.readyMs < 0 && t - e.openedMs >= NodeStreamPool::kHandshakeTimeoutMs)
            drop(i, NodeStreamPool::Release::Failed);
        else if (e.readyMs >= 0 && t - e.openedMs >= NodeStreamPool::kMaxAgeMs)
            drop(i, NodeStreamPool::Release::Aged);
    }
}

// Has Qt read what waits in the kernel for a ready stream, now, without
// waiting for the loop to look at its socket: most often the session
// tickets that a TLS 1.3 node sends just after the handshake, which Qt
// takes in without a word. False when the stream turned out lost (data, a
// close_notify or the end of its connection); its signals, held back
// meanwhile, let it go then.
bool ReadyNodeStreams::readWaiting(QSslSocket *socket)
{
    m_reading = socket;
    m_readingLost = false;
    socket->waitForReadyRead(0);
    m_reading = nullptr;
    return !m_readingLost;
}

QSslSocket *ReadyNodeStreams::take(const QHostAddress &node, quint16 port, QObject *newParent)
{
    QSslSocket *found = nullptr;
    for (int i = 0; i < m_entries.size() && !found && node == m_node && port == m_port;) {
        QSslSocket *s = m_entries.at(i).socket;
        const bool ready = m_entries.at(i).readyMs >= 0;
        Handover h = ready ? handover(s) : Handover::NotNow;
        // A ticket may come in two pieces: two reads at the most.
        for (int reads = 0; ready && h == Handover::NotNow && reads < 2; ++reads)
            h = readWaiting(s) ? handover(s) : Handover::Lost;
        if (h == Handover::Lost) {
            onLost(s);
            continue;
        }
        if (h == Handover::NotNow) {
            ++i;
            continue;
        }
        found = s;
        m_entries.removeAt(i);
        m_held.deref();
        m_ready.deref();
    }
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    if (!found) {
        if (m_pool)
            m_pool->demand();
        return nullptr;
    }
    QObject::disconnect(found, nullptr, this, nullptr);
    found->setParent(newParent);
    // The pool hears of it once the session that took the stream has had
    // its turn: the next stream's handshake, on whichever thread, does not
    // come between the session and its first bytes to the node.
    ++m_takenUnreported;
    if (!m_reportTimer.isActive())
        m_reportTimer.start();
    emit readyCountChanged();
    return found;
}

void ReadyNodeStreams::drop(int index, NodeStreamPool::Release why)
{
    const Entry e = m_entries.takeAt(index);
    m_held.deref();
    if (e.readyMs >= 0)
        m_ready.deref();
    if (m_entries.isEmpty())
        m_ageTimer.stop();
    e.socket->blockSignals(true);
    e.socket->abort();
    e.socket->deleteLater();
    report(why);
    if (e.readyMs >= 0)
        emit readyCountChanged();
}

void ReadyNodeStreams::report(NodeStreamPool::Release why)
{
    if (m_pool)
        m_pool->released(why);
}
