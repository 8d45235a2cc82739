// Kind 13: the backend's direct JSON channel. The stream must carry the
// channel's fixed identity (user 0, account 1, token bytes 00..0F); the node
// answers 16 bytes and then reads request frames (2-byte big-endian length,
// compact JSON with "path") and answers each with one reply frame.
//
// Options:
//   direct.replies=FILE     JSON object: path -> the reply object to send for
//                           it (a path not listed gets {"path":P,"errorCode":0,
//                           "data":{}})
//   direct.answerDelayMs=N  wait N ms before the 16-byte answer
//   direct.push=JSON        a frame sent in the same write as the answer
//   direct.split=1          send every reply in pieces: each length byte on its
//                           own, then the body 5 bytes at a time, 20 ms apart
//   direct.silent=1         read the preamble and never answer
//   direct.partialAnswer=N  send only the first N bytes of the answer, then
//                           nothing more
//   direct.partialReply=N   send only the first N bytes of the first reply
//                           frame, then nothing more
//
// Log: {"event":"direct-open","stream":N,"preamble":HEX,"fixedIdentity":bool},
// {"event":"direct-answer"}, {"event":"direct-request","frame":OBJECT,
// "length":N,"beforeAnswer":bool} for every request frame,
// {"event":"direct-partial-answer","bytes":N} and
// {"event":"direct-partial-reply","bytes":N} when a part is sent.

#include "nodelog.h"
#include "nodeconfig.h"
#include "streamkind.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QtEndian>

namespace {

QByteArray frameOf(const QJsonObject &o)
{
    const QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    QByteArray out(2, '\0');
    qToBigEndian<quint16>(quint16(body.size()), out.data());
    return out + body;
}

class DirectChannelHandler : public StreamHandler
{
public:
    using StreamHandler::StreamHandler;

    void start() override
    {
        QSslSocket *s = m_ctx.socket;
        const QHash<QString, QString> &opt = m_ctx.config->options;

        QByteArray identity(8, '\0');
        qToBigEndian<qint32>(m_ctx.userId, identity.data());
        qToBigEndian<qint32>(m_ctx.accountValue, identity.data() + 4);
        identity += m_ctx.token;
        QByteArray fixedToken;
        for (int i = 0; i < 16; ++i)
            fixedToken.append(char(i));
        const bool fixed = m_ctx.userId == 0 && m_ctx.accountValue == 1 && m_ctx.token == fixedToken;
        m_ctx.log->write({{"event", "direct-open"},
                          {"stream", m_ctx.streamId},
                          {"preamble", QString::fromLatin1((identity + m_ctx.pending.left(1)).toHex())},
                          {"fixedIdentity", fixed}});
        if (!fixed) {
            s->abort();
            deleteLater();
            return;
        }
        m_buffer = m_ctx.pending.mid(1);
        connect(s, &QSslSocket::readyRead, this, [this, s]() {
            m_buffer += s->readAll();
            readFrames();
        });
        connect(s, &QSslSocket::disconnected, this, &QObject::deleteLater);

        const QString repliesFile = opt.value(QStringLiteral("direct.replies"));
        if (!repliesFile.isEmpty()) {
            QFile f(repliesFile);
            if (f.open(QIODevice::ReadOnly))
                m_replies = QJsonDocument::fromJson(f.readAll()).object();
        }
        m_split = opt.value(QStringLiteral("direct.split")) == QLatin1String("1");
        m_pump.setInterval(20);
        connect(&m_pump, &QTimer::timeout, this, [this]() {
            if (m_pieces.isEmpty()) {
                m_pump.stop();
                return;
            }
            m_ctx.socket->write(m_pieces.takeFirst());
            m_ctx.socket->flush();
        });
        if (opt.value(QStringLiteral("direct.silent")) == QLatin1String("1"))
            return;
        m_partialReply = opt.value(QStringLiteral("direct.partialReply")).toInt();
        const int delay = opt.value(QStringLiteral("direct.answerDelayMs")).toInt();
        QTimer::singleShot(delay, this, [this]() { sendAnswer(); });
    }

private:
    void sendAnswer()
    {
        QByteArray out(16, '\0');
        for (int i = 0; i < 16; ++i)
            out[i] = char(0xA0 + i);
        const QString push = m_ctx.config->options.value(QStringLiteral("direct.push"));
        if (!push.isEmpty())
            out += frameOf(QJsonDocument::fromJson(push.toUtf8()).object());
        const int partial = m_ctx.config->options.value(QStringLiteral("direct.partialAnswer")).toInt();
        if (partial > 0) {
            m_ctx.log->write({{"event", "direct-partial-answer"}, {"stream", m_ctx.streamId}, {"bytes", partial}});
            m_ctx.socket->write(out.left(partial));
            m_ctx.socket->flush();
            return;
        }
        m_ctx.log->write({{"event", "direct-answer"}, {"stream", m_ctx.streamId}});
        m_answered = true;
        m_ctx.socket->write(out);
        m_ctx.socket->flush();
        readFrames();
    }

    void readFrames()
    {
        while (m_buffer.size() >= 2) {
            const int length = qFromBigEndian<quint16>(m_buffer.constData());
            if (m_buffer.size() < 2 + length)
                return;
            const QByteArray body = m_buffer.mid(2, length);
            m_buffer.remove(0, 2 + length);
            const QJsonObject request = QJsonDocument::fromJson(body).object();
            m_ctx.log->write({{"event", "direct-request"},
                              {"stream", m_ctx.streamId},
                              {"frame", request},
                              {"length", length},
                              {"beforeAnswer", !m_answered}});
            if (!m_answered)
                continue;
            const QString path = request.value(QStringLiteral("path")).toString();
            QJsonObject reply = m_replies.value(path).toObject();
            if (reply.isEmpty())
                reply = {{"path", path}, {"errorCode", 0}, {"data", QJsonObject()}};
            send(frameOf(reply));
        }
    }

    void send(const QByteArray &frame)
    {
        if (m_stalled)
            return;
        if (m_partialReply > 0) {
            m_stalled = true;
            m_ctx.log->write({{"event", "direct-partial-reply"}, {"stream", m_ctx.streamId}, {"bytes", m_partialReply}});
            m_ctx.socket->write(frame.left(m_partialReply));
            m_ctx.socket->flush();
            return;
        }
        if (!m_split) {
            m_ctx.socket->write(frame);
            m_ctx.socket->flush();
            return;
        }
        m_pieces.append(frame.left(1));
        m_pieces.append(frame.mid(1, 1));
        for (int at = 2; at < frame.size(); at += 5)
            m_pieces.append(frame.mid(at, 5));
        if (!m_pump.isActive())
            m_pump.start();
    }

    QList<QByteArray> m_pieces;
    QTimer m_pump;
    QByteArray m_buffer;
    QJsonObject m_replies;
    bool m_split = false;
    bool m_answered = false;
    int m_partialReply = 0;
    bool m_stalled = false;
};

const KindRegistration reg({13}, [](const StreamContext &c) { return new DirectChannelHandler(c); }, false);

} // namespace
