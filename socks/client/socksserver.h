#pragma once

#include "socks/socksudpserver.h"

#include <QHostAddress>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>

// The client's handle on its local relay. It does not serve SOCKS itself
// (it never listens): it keeps the chosen node, announces the local SOCKS
// port, and runs the relay program (vexaloserver) with the six-argument
// command line that makes it listen on 127.0.0.1 at that port and relay to
// the node.
//
// The relay runs detached, so that it outlives neither more nor less than
// the program wants it to; its standard error goes to a file beside the
// program ("<name>.log", rewritten at each start). A start stops any relay
// still running first and counts as done only once 127.0.0.1 accepts
// connections at the listen port.
//
// The relay trusts what the client's own node streams trust: the system
// store of the same environment, plus the certificates of every CA bundle
// the client reads (caBundleFiles(), VEXALO_CA_FILE of the client's
// environment included). The relay takes one file, named by VEXALO_CA_FILE in
// its environment: they go into one, beside the program ("<name>.ca.pem",
// rewritten at each start).
//
// The command line carries the account's token, as the relay requires; it is
// never written to the log.
class SocksServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr quint16 kListenPort = 1080;
    static constexpr int kIdleCheckMs = 60 * 1000;

    explicit SocksServer(QObject *parent = nullptr);
    ~SocksServer() override;

    // The relay program as the service core copied it out.
    void setToolPath(const QString &path);
    QString toolPath() const { return m_toolPath; }
    // The signed-in user's values for the command line (token: 32
    // hexadecimal characters).
    void setAuth(int accountValue, int userId, const QString &tokenText);
    void setRemote(const QHostAddress &address, quint16 port);
    // Listen port 1080, the idle timer, and listenOn(1080).
    void startListening();
    quint16 listenPort() const { return m_listenPort; }
    QHostAddress remoteAddress() const { return m_nodeAddress; }
    quint16 remotePort() const { return m_nodePort; }

    // Stops a relay still running, starts a new one for the current node and
    // waits (bounded, in a local event loop that takes every event, the
    // window's input included) until it accepts connections. False, with the
    // reason in the log, when it does not, and when a newer start or a stop
    // calls this one off during its wait, or the program is ending.
    bool launchTool();
    // Stops the relay program (every process of its file name) and waits
    // until it has ended; a start still waiting is called off. False when
    // one is still there.
    bool stopTool();
    // The arguments of the last start (token included: never log them).
    QStringList toolArguments() const { return m_toolArguments; }
    // The process id of the relay started last, 0 when none started.
    qint64 toolProcessId() const { return m_toolPid; }
    // How long launchTool waits for the relay to accept (the setting
    // client/relayStartTimeoutMs by default).
    void setStartTimeout(int milliseconds) { m_startTimeoutMs = milliseconds; }

    // Forgets the node (address cleared, port 0) and emits shutdownSession.
    void clearRemote();
    // shutdownSession, then closes the UDP relay and the server socket.
    void shutdown();

    // The file the relay's standard error goes to.
    QString toolLogPath() const;
    // The file of the relay's extra trust anchors (none when the client has
    // none).
    QString toolCaBundlePath() const;

signals:
    void bytesRead(qint64 count);
    void bytesSend(qint64 count);
    void listenOn(quint16 port);
    void checkIdle();
    void shutdownSession();

private:
    bool stopRunningTools();
    bool shareTrustAnchors(QProcessEnvironment *environment) const;
    bool listenPortFree() const;
    bool toolRunning(qint64 pid) const;
    bool accepting() const;
    QString toolImageName() const;
    QString toolReason() const;

    quint16 m_listenPort = 0;
    QHostAddress m_nodeAddress{QHostAddress::LocalHost};
    quint16 m_nodePort = 0;
    SocksUdpServer m_udpRelay;
    QTimer m_idleTimer;
    QStringList m_toolArguments;
    QString m_toolPath;
    int m_accountValue = 1;
    int m_userId = 0;
    QString m_tokenText;
    qint64 m_toolPid = 0;
    int m_startTimeoutMs;
    // moved on by every start and stop: a start whose number is no longer
    // the last one has been called off
    quint64 m_launchSerial = 0;
};
