// Kind 25: the node probe. The client sends its identity, the kind byte and
// some filler bytes; the node answers a 2-byte big-endian length and a text:
// "HelloWorld" for the configured identity, "NotAuthorized" for another one.
//
// Options:
//   probe.answer=TEXT   answer this text instead (whatever the identity)
//   probe.split=1       send the answer in two writes, 200 ms apart, the first
//                       ending inside the text
//   probe.silent=1      never answer
//   probe.holdFile=PATH hold the answer until that file exists (the client
//                       may go meanwhile: then it is never sent)
//
// Log: {"event":"probe","stream":N,"preamble":HEX,"answer":TEXT} once the
// client has gone; "preamble" is every byte the client sent, identity
// included; "answer" is what was sent ("" when nothing was). With a hold:
// {"event":"probe-held","stream":N} when the probe came in, and
// {"event":"probe-released","stream":N,"client":"there"|"gone"} when the
// file appeared.

#include "nodelog.h"
#include "nodeconfig.h"
#include "streamkind.h"

#include <QFile>
#include <QJsonObject>
#include <QTimer>
#include <QtEndian>

namespace {

class ProbeHandler : public StreamHandler
{
public:
    using StreamHandler::StreamHandler;

    void start() override
    {
        QSslSocket *s = m_ctx.socket;
        m_received = m_ctx.pending;
        connect(s, &QSslSocket::readyRead, this, [this, s]() { m_received += s->readAll(); });
        connect(s, &QSslSocket::disconnected, this, &ProbeHandler::finish);
        connect(s, &QAbstractSocket::errorOccurred, this, &ProbeHandler::finish);
        const QHash<QString, QString> &opt = m_ctx.config->options;
        if (opt.value(QStringLiteral("probe.silent")) == QLatin1String("1"))
            return;
        const QString holdFile = opt.value(QStringLiteral("probe.holdFile"));
        if (!holdFile.isEmpty()) {
            m_ctx.log->write({{"event", "probe-held"}, {"stream", m_ctx.streamId}});
            auto *poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, [this, poll, holdFile]() {
                if (!QFile::exists(holdFile))
                    return;
                poll->stop();
                m_ctx.log->write({{"event", "probe-released"},
                                  {"stream", m_ctx.streamId},
                                  {"client", m_done ? "gone" : "there"}});
                if (!m_done)
                    answer();
            });
            poll->start(20);
            return;
        }
        answer();
    }

private:
    void answer()
    {
        QSslSocket *s = m_ctx.socket;
        const QHash<QString, QString> &opt = m_ctx.config->options;
        m_answer = opt.value(QStringLiteral("probe.answer"),
                             m_ctx.identityOk ? QStringLiteral("HelloWorld") : QStringLiteral("NotAuthorized"))
                       .toUtf8();
        QByteArray wire(2, '\0');
        qToBigEndian<quint16>(quint16(m_answer.size()), wire.data());
        wire += m_answer;
        if (opt.value(QStringLiteral("probe.split")) == QLatin1String("1")) {
            const int cut = 2 + m_answer.size() / 2;
            s->write(wire.left(cut));
            s->flush();
            const QByteArray rest = wire.mid(cut);
            QTimer::singleShot(200, this, [s, rest]() {
                s->write(rest);
                s->flush();
            });
        } else {
            s->write(wire);
            s->flush();
        }
    }

    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        m_received += m_ctx.socket->readAll();
        QByteArray identity(8, '\0');
        qToBigEndian<qint32>(m_ctx.userId, identity.data());
        qToBigEndian<qint32>(m_ctx.accountValue, identity.data() + 4);
        identity += m_ctx.token;
        m_ctx.log->write({{"event", "probe"},
                          {"stream", m_ctx.streamId},
                          {"preamble", QString::fromLatin1((identity + m_received).toHex())},
                          {"answer", QString::fromUtf8(m_answer)}});
        deleteLater();
    }

    QByteArray m_received;
    QByteArray m_answer;
    bool m_done = false;
};

const KindRegistration reg({25}, [](const StreamContext &c) { return new ProbeHandler(c); }, false);

} // namespace
