// UDP relay streams (kind 0). After the kind byte the node answers once, in
// one write, then both directions carry frames:
//   L (2 bytes, big-endian) = 1 + K + payload length, K (1 byte), key (K
//   bytes, echoed unchanged), payload = FRAG, ATYP, DST.ADDR, DST.PORT, DATA.
// Each key gets its own UDP socket; a datagram goes out only when the --dest
// map names its destination, and every reply comes back as a frame with the
// key and the destination as the client named it.
//
// Options (--opt):
//   udp-split=1      write every reply frame in two parts, 20 ms apart
//   udp-mute-first=N the first N UDP streams never answer the preamble and
//                    ignore their frames (logged as "udp-mute")
// Datagrams whose data starts with one of these words are commands to the
// node and are not forwarded:
//   !oversize        answer with one frame far beyond a packet (a 65507-byte datagram)
//   !invalid         answer with a frame whose key is longer than the frame
//   !close           end the stream
// Log: {"event":"udp-frame","stream":N,"key":HEX,"dest":"HOST:PORT","bytes":N},
// {"event":"udp-refused",...}, {"event":"udp-reply",...}, {"event":"udp-bad-frame",...},
// {"event":"udp-mute","stream":N},
// {"event":"close","dest":"udp","toDest":N,"toClient":N,"result":...}.
#include "nodeconfig.h"
#include "nodelog.h"
#include "streamkind.h"

#include <QHash>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QQueue>
#include <QTimer>
#include <QUdpSocket>

#include <cstring>

namespace {

const QByteArray kPreambleAnswer("OK");

int udpStreamsSoFar = 0;

quint16 be16(const QByteArray &b, int at)
{
    return quint16(quint8(b.at(at)) << 8 | quint8(b.at(at + 1)));
}

QByteArray frameOf(const QByteArray &key, const QByteArray &payload)
{
    const int length = 1 + key.size() + payload.size();
    QByteArray f;
    f.append(char(length >> 8)).append(char(length & 0xFF)).append(char(key.size()));
    return f + key + payload;
}

class UdpRelayHandler : public StreamHandler
{
public:
    using StreamHandler::StreamHandler;

    void start() override
    {
        m_split = m_ctx.config->options.value(QStringLiteral("udp-split")) == QLatin1String("1");
        const bool mute = udpStreamsSoFar++ < m_ctx.config->options.value(QStringLiteral("udp-mute-first")).toInt();
        m_buf = m_ctx.pending.mid(1);
        connect(m_ctx.socket, &QSslSocket::disconnected, this, [this]() { finish("disconnected"); });
        if (mute) {
            log("udp-mute", {});
            connect(m_ctx.socket, &QSslSocket::readyRead, this, [this]() { m_ctx.socket->readAll(); });
            return;
        }
        connect(m_ctx.socket, &QSslSocket::readyRead, this, [this]() {
            m_buf += m_ctx.socket->readAll();
            readFrames();
        });
        m_ctx.socket->write(kPreambleAnswer);
        readFrames();
    }

private:
    void log(const char *event, QJsonObject fields)
    {
        fields.insert("event", QLatin1String(event));
        fields.insert("stream", m_ctx.streamId);
        m_ctx.log->write(fields);
    }

    void readFrames()
    {
        while (!m_done && m_buf.size() >= 3) {
            const int length = be16(m_buf, 0);
            const int keyLength = quint8(m_buf.at(2));
            if (keyLength + 1 > length) {
                log("udp-bad-frame", {{"length", length}, {"keyLength", keyLength}});
                finish("bad frame");
                return;
            }
            if (m_buf.size() < 2 + length)
                return;
            const QByteArray key = m_buf.mid(3, keyLength);
            const QByteArray payload = m_buf.mid(3 + keyLength, length - 1 - keyLength);
            m_buf.remove(0, 2 + length);
            datagram(key, payload);
        }
    }

    // payload: FRAG, ATYP, address, port, data.
    void datagram(const QByteArray &key, const QByteArray &payload)
    {
        if (payload.size() < 2) {
            log("udp-bad-frame", {{"key", QString(key.toHex())}});
            return;
        }
        const quint8 atyp = quint8(payload.at(1));
        QString host;
        int end = 0;
        if (atyp == 1 && payload.size() >= 8) {
            const auto *p = reinterpret_cast<const quint8 *>(payload.constData() + 2);
            host = QStringLiteral("%1.%2.%3.%4").arg(p[0]).arg(p[1]).arg(p[2]).arg(p[3]);
            end = 6;
        } else if (atyp == 4 && payload.size() >= 20) {
            Q_IPV6ADDR a;
            std::memcpy(a.c, payload.constData() + 2, 16);
            host = QHostAddress(a).toString();
            end = 18;
        } else if (atyp == 3 && payload.size() >= 3 && payload.size() >= 5 + quint8(payload.at(2))) {
            host = QString::fromLatin1(payload.mid(3, quint8(payload.at(2))));
            end = 3 + quint8(payload.at(2));
        } else {
            log("udp-bad-frame", {{"key", QString(key.toHex())}, {"atyp", atyp}});
            return;
        }
        const quint16 port = be16(payload, end);
        const QByteArray destHeader = payload.mid(1, end + 1); // ATYP .. port
        const QByteArray data = payload.mid(end + 2);
        const QString dest = host + QLatin1Char(':') + QString::number(port);
        log("udp-frame", {{"key", QString(key.toHex())}, {"dest", dest}, {"bytes", data.size()}});

        if (data.startsWith("!close")) {
            finish("closed on request");
            return;
        }
        if (data.startsWith("!invalid")) {
            send(QByteArray::fromHex("000509") + key);
            return;
        }
        if (data.startsWith("!oversize")) {
            // The largest datagram the relay can still hand to its client
            // (65507 bytes of UDP payload, RSV included).
            QByteArray big = QByteArray(1, '\0') + destHeader;
            big += QByteArray(65505 - big.size(), 'o');
            send(frameOf(key, big));
            return;
        }

        const auto target = m_ctx.config->destinations.constFind(dest);
        if (target == m_ctx.config->destinations.constEnd()) {
            log("udp-refused", {{"key", QString(key.toHex())}, {"dest", dest}});
            return;
        }
        QUdpSocket *socket = socketFor(key);
        const QString targetKey = target->address.toString() + QLatin1Char(':') + QString::number(target->port);
        m_names[socket].insert(targetKey, destHeader);
        if (socket->writeDatagram(data, target->address, target->port) == data.size())
            m_toDest += data.size();
    }

    QUdpSocket *socketFor(const QByteArray &key)
    {
        QUdpSocket *&socket = m_sockets[key];
        if (socket)
            return socket;
        socket = new QUdpSocket(this);
        socket->bind(QHostAddress(QHostAddress::Any), 0);
        connect(socket, &QUdpSocket::readyRead, this, [this, socket, key]() {
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram d = socket->receiveDatagram();
                QHostAddress from = d.senderAddress();
                bool isV4 = false;
                const quint32 v4 = from.toIPv4Address(&isV4);
                if (isV4)
                    from = QHostAddress(v4);
                const QString source = from.toString() + QLatin1Char(':') + QString::number(d.senderPort());
                const QByteArray destHeader = m_names.value(socket).value(source);
                if (destHeader.isEmpty())
                    continue; // not a destination this key sent to
                log("udp-reply", {{"key", QString(key.toHex())}, {"from", source}, {"bytes", d.data().size()}});
                send(frameOf(key, QByteArray(1, '\0') + destHeader + d.data()));
            }
        });
        return socket;
    }

    void send(const QByteArray &frame)
    {
        m_toClient += frame.size();
        if (!m_split) {
            m_ctx.socket->write(frame);
            return;
        }
        const int half = frame.size() / 2;
        m_out.enqueue(frame.left(half));
        m_out.enqueue(frame.mid(half));
        if (!m_writing)
            writeNextPart();
    }

    // Split mode: one part per 20 ms, so that the parts arrive apart.
    void writeNextPart()
    {
        if (m_done || m_out.isEmpty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        m_ctx.socket->write(m_out.dequeue());
        m_ctx.socket->flush();
        QTimer::singleShot(20, this, [this]() { writeNextPart(); });
    }

    void finish(const char *result)
    {
        if (m_done)
            return;
        m_done = true;
        log("close", {{"dest", "udp"}, {"toDest", m_toDest}, {"toClient", m_toClient},
                      {"result", QLatin1String(result)}});
        m_ctx.socket->disconnectFromHost();
        deleteLater();
    }

    QByteArray m_buf;
    QHash<QByteArray, QUdpSocket *> m_sockets;
    QHash<QUdpSocket *, QHash<QString, QByteArray>> m_names;
    QQueue<QByteArray> m_out;
    qint64 m_toDest = 0;   // datagram bytes sent to destinations
    qint64 m_toClient = 0; // frame bytes sent back on the stream
    bool m_split = false;
    bool m_writing = false;
    bool m_done = false;
};

const KindRegistration reg({0}, [](const StreamContext &c) { return new UdpRelayHandler(c); });

} // namespace
