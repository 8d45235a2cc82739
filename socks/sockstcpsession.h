#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

#include "socks/streampreamble.h"

class LocalConnection;
class QSslSocket;
class ReadyNodeStreams;
class UdpAssociations;

// One accepted SOCKS5 connection. A CONNECT is relayed through its own TLS
// stream to the node, which reaches the destination: the session tells it
// where by the stream preamble. A UDP ASSOCIATE is answered with the address
// of the server's UDP relay (127.0.0.1, the listen port) and nothing more.
//
// Flow control: a side is read only while less than kQueueBound bytes wait
// for the other side. When the client ends its sending side, the session
// stops reading from it and keeps delivering the node's answer until the
// node ends (or the session idles out). When the node ends, what it sent is
// delivered to the client before the client's connection is closed; a
// client that takes it slowly keeps its session for as long as it takes
// some of it within the idle limit, as it would with the node still there.
//
// How the client's connection ends tells the client whether it has the
// whole answer: after the node's orderly end, an orderly end; when the
// node's stream fails, or the session gives up on bytes still on their way
// (idle limit), a reset.
class SocksTcpSession : public QObject
{
    Q_OBJECT
public:
    enum Stage {
        Greeting = 0,
        Request = 1,
        Associated = 2,
        Connecting = 3,
        Relaying = 5,
        Closed = 6,
    };

    static constexpr qint64 kReadBufferSize = 65536;
    static constexpr qint64 kQueueBound = 64 * 1024;
    // How far the node stream reads ahead while the client lags behind.
    static constexpr qint64 kLaggingReadBufferSize = 16 * 1024;
    static constexpr int kIdleSeconds = 180;

    using Clock = std::function<qint64()>; // seconds since the epoch

    // What every session of a listening server needs, fixed before the
    // server listens and shared, unchanged, by its sessions on every thread.
    struct Settings
    {
        quint16 listenPort = 0; // BND.PORT of a UDP ASSOCIATE
        QHostAddress nodeAddress;
        quint16 nodePort = 0;
        NodeIdentity identity; // for the stream preamble
        // A UDP ASSOCIATE lets the client's address send the server's UDP
        // relay datagrams for as long as its connection lasts; none: the
        // association is answered and nothing more.
        std::shared_ptr<UdpAssociations> udpAssociations;
        Clock clock; // the idle check's time source; empty: the system's
        // Sessions silent for more than this many seconds end at the next
        // idle check, whether they ever spoke or not. Bytes taken by the
        // client count as activity.
        int idleSeconds = kIdleSeconds;
    };

    SocksTcpSession(qintptr descriptor, std::shared_ptr<const Settings> settings, QObject *parent = nullptr);
    ~SocksTcpSession() override;

    // Node streams opened ahead of time on this session's thread: a CONNECT
    // takes one when it can instead of opening its own.
    void setReadyStreams(ReadyNodeStreams *streams);

    int stage() const { return m_stage; }
    // What the node sent that this session holds and the client has not
    // taken yet: waiting for the client, decrypted, and still encrypted.
    qint64 heldForClient() const;
    bool isValid() const { return m_local != nullptr; }

signals:
    // The client's request has been answered: a CONNECT has its node stream
    // (taken or on its way), an association stands, a SOCKS4 request has been
    // refused. Not raised for a session that closes before.
    void requestDone();
    // The session has closed (its deletion follows).
    void finished();

public slots:
    void onLocalReadyRead();
    void onLocalError();
    void onRemoteConnected();
    void onRemoteReadyRead();
    void onRemoteError();
    void close();
    void checkIdle();
    void onLocalWritten(qint64 len);
    void onRemoteWitten(qint64 len);
    void onLocalDisconnect();
    void onRemoteDisconnect();

private:
    void handshake();
    void createRemote(QSslSocket *ready);
    void writeRemoteHeader(const QByteArray &requestTail);
    bool replyToClient(const QByteArray &reply);
    qint64 readLocalInto(QByteArray &buffer, int limit);
    void localGone(qint64 result);
    void pumpToNode();
    void pumpToClient();
    bool passToClient(qint64 limit);
    void followClient();
    void finishIfDrained();
    void touch();
    void cut();
    bool carriesData() const;
    bool nodeWasReset() const;
    bool nodeSentCloseNotify() const;
    void nodeEnded();
    void dropRemote();
    void releaseRemoteWatch();
    qint64 queuedForNode() const;
    void endAssociation();

    qint64 now() const;

    const std::shared_ptr<const Settings> m_settings;
    int m_stage = Greeting;
    LocalConnection *m_local = nullptr;
    QSslSocket *m_remote = nullptr;
    qint64 m_lastActivity = 0;
    QByteArray m_handshake; // greeting and request bytes not yet complete
    QByteArray m_toNode;    // preamble, request tail and client data until the stream is ready
    bool m_localClosed = false;
    bool m_remoteClosed = false;
    bool m_localEnded = false;  // the client closed its side
    bool m_remoteEnded = false; // the node closed its side
    // A second descriptor of the node stream's socket, held only while the
    // stream is open. Qt reads a reset as the end of the stream and closes
    // its own descriptor before it says so; this one keeps the socket until
    // then, so that its TCP state still tells a reset (closed) from the
    // node's FIN (close-wait) when no close_notify came before them.
    // Released the moment the end is known, with the stream.
    int m_remoteWatch = -1;
    bool m_closeAfterReply = false;
    bool m_pumpingToNode = false;
    bool m_resetClient = false; // close() ends the client's connection with a reset
    bool m_clientLagging = false; // the node stream reads only a little ahead
    QTimer m_toClientTimer; // a pump toward the client is on its way
    ReadyNodeStreams *m_readyStreams = nullptr;
    QHostAddress m_associatedPeer; // null while no association is held
};
