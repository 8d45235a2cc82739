#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpSocket>
#include <QUdpSocket>

// Blocking SOCKS5 UDP client (RFC 1928): greeting without authentication,
// UDP ASSOCIATE on a TCP control connection, then datagrams with the SOCKS5
// UDP header to the relay address the server named. For tests against a
// server in another process.
class SocksUdpTestClient
{
public:
    struct Reply
    {
        QByteArray header; // RSV, FRAG, ATYP, address, port as received
        QHostAddress from;
        quint16 fromPort = 0;
        QByteArray data;
    };

    // Connects the control connection, asks for UDP ASSOCIATE and binds the
    // datagram socket to udpBind (port chosen by the system). The default
    // limit is what a loaded machine meets for a relay's first answer.
    bool associate(const QHostAddress &proxy, quint16 port,
                   const QHostAddress &udpBind = QHostAddress::LocalHost, int timeoutMs = 60000);
    // Ends the association by closing the control connection.
    void closeControl();

    QHostAddress relayAddress() const { return m_relayAddress; }
    quint16 relayPort() const { return m_relayPort; }
    quint16 localPort() const { return m_udp.localPort(); }
    QString errorString() const { return m_error; }

    bool sendTo(const QHostAddress &destination, quint16 port, const QByteArray &data);
    // A datagram exactly as given (header included) to the relay.
    bool sendRaw(const QByteArray &datagram);
    // Waits for one datagram from the relay.
    bool receive(Reply *reply, int timeoutMs);

    // SOCKS5 UDP header for an IPv4 or IPv6 destination.
    static QByteArray header(const QHostAddress &destination, quint16 port);

    // DNS helpers, independent of the product's DNS code.
    static QByteArray dnsQuery(quint16 id, const QByteArray &name, quint16 type = 1);
    struct DnsReply
    {
        quint16 id = 0;
        int rcode = -1;
        bool truncated = false;
        QList<QHostAddress> addresses; // A records of the answer section
        QList<quint32> ttls;
    };
    // Reads the header and the A records of a reply; false when malformed.
    static bool readDnsReply(const QByteArray &bytes, DnsReply *reply);

private:
    bool readExactly(QByteArray *out, int n, int timeoutMs);

    QTcpSocket m_control;
    QUdpSocket m_udp;
    QHostAddress m_relayAddress;
    quint16 m_relayPort = 0;
    QString m_error;
};
