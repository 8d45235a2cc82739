// fake-echo: echoes every UDP datagram and every TCP byte back to its sender.
//   fake-echo [--udp ADDR:PORT]... [--tcp ADDR:PORT]...
// Only loopback and TEST-NET addresses may be listened on. Writes "ready" on
// stdout once every socket is bound.
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cstdio>

#include <sys/socket.h>

namespace {
// Splits at the last colon, so "::1:7" gives ::1 and port 7, and takes only loopback and TEST-NET
// addresses.
bool endpoint(const QString &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.lastIndexOf(':');
    bool ok = false;
    *address = QHostAddress(text.left(colon));
    *port = quint16(text.mid(colon + 1).toUInt(&ok));
    const QHostAddress &a = *address;
    return colon > 0 && ok && (a.isLoopback() || a.isInSubnet(QHostAddress("192.0.2.0"), 24)
                               || a.isInSubnet(QHostAddress("198.51.100.0"), 24)
                               || a.isInSubnet(QHostAddress("203.0.113.0"), 24));
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Arguments are read as flag and value pairs; the loop stops once no value follows.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        QHostAddress address;
        quint16 port = 0;
        // The address is checked before the flag, so a bad address is reported even under an
        // unknown flag.
        if (!endpoint(args[i + 1], &address, &port)) {
            std::fprintf(stderr, "fake-echo: %s needs a local ADDR:PORT\n", qPrintable(args[i]));
            return 2;
        }
        if (args[i] == "--udp") {
            // Sockets and servers are parented to the application and live until it exits.
            auto *udp = new QUdpSocket(&app);
            if (!udp->bind(address, port)) {
                std::fprintf(stderr, "fake-echo: %s\n", qPrintable(udp->errorString()));
                return 1;
            }
            // Drains every pending datagram on each readyRead and sends each back to its sender's
            // address and port.
            QObject::connect(udp, &QUdpSocket::readyRead, udp, [udp] {
                while (udp->hasPendingDatagrams()) {
                    const QNetworkDatagram d = udp->receiveDatagram();
                    udp->writeDatagram(d.data(), d.senderAddress(), quint16(d.senderPort()));
                }
            });
        } else if (args[i] == "--tcp") {
            auto *server = new QTcpServer(&app);
            if (!server->listen(address, port)) {
                std::fprintf(stderr, "fake-echo: %s\n", qPrintable(server->errorString()));
                return 1;
            }
            // Qt's backlog of 50 drops connections that come by the hundred.
            ::listen(int(server->socketDescriptor()), SOMAXCONN);
            // One newConnection may stand for several connections, so the loop takes them until
            // none is pending.
            QObject::connect(server, &QTcpServer::newConnection, server, [server] {
                while (QTcpSocket *s = server->nextPendingConnection()) {
                    // Writes back whatever has arrived, with no framing, so the order of bytes is
                    // kept.
                    QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
                    // Each socket deletes itself once its peer disconnects.
                    QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                }
            });
        } else {
            std::fprintf(stderr, "usage: fake-echo [--udp ADDR:PORT]... [--tcp ADDR:PORT]...\n");
            return 2;
        }
    }
    // Reached only once every socket is bound; any failure has already exited with status 1 or 2.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
