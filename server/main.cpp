// vexaloserver ACCOUNT USER TOKEN NODE_ADDRESS NODE_PORT LISTEN_PORT
//
// Local SOCKS5 relay: listens on 127.0.0.1:LISTEN_PORT and relays every
// connection over TLS to the node, each stream opened with the account's
// identity. With fewer than six arguments it waits, serving nothing, until
// it is stopped. The node's certificate is checked against the system's
// trust store and, when VEXALO_CA_FILE names a PEM file, its CA
// certificates as well. Sessions silent for more than 180 s are closed;
// VEXALO_RELAY_IDLE_SECONDS sets another limit (tests use a short one).
#include "server/relayprocess.h"
#include "server/servercommandline.h"
#include "server/socksserver.h"
#include "socks/nodestream.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>

namespace {

// Every kTrimCheckMs: when at least kTrimAfterSessions sessions have ended
// since the last look, the memory they held goes back to the system.
constexpr int kTrimCheckMs = 5000;
constexpr int kTrimAfterSessions = 32;

int fail(const QString &message)
{
    std::fprintf(stderr, "vexaloserver: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    prepareRelayProcess();
    // Qt's own poll loop: a little less work per wake-up than GLib's, and
    // the relay needs nothing of GLib.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    SocksServer server;

    const ServerCommandLine cmd = ServerCommandLine::parse(app.arguments());
    if (cmd.complete) {
        const QString problem = cmd.problem();
        if (!problem.isEmpty())
            return fail(problem);
        if (!QSslSocket::supportsSsl())
            return fail(QStringLiteral("TLS is not available (OpenSSL missing)"));
        const QByteArray caFile = qgetenv("VEXALO_CA_FILE");
        QString caError;
        if (!caFile.isEmpty() && !NodeStream::addTrustedCaFile(QString::fromLocal8Bit(caFile), &caError))
            return fail(caError);

        const QByteArray idle = qgetenv("VEXALO_RELAY_IDLE_SECONDS");
        if (!idle.isEmpty()) {
            bool ok = false;
            const int seconds = idle.toInt(&ok);
            if (!ok || seconds <= 0)
                return fail(QStringLiteral("VEXALO_RELAY_IDLE_SECONDS must be a positive number of seconds"));
            server.setIdleLimit(seconds);
        }

        server.setAuth(cmd.accountValue, cmd.userId, cmd.token);
        server.setRemote(cmd.nodeAddress, cmd.nodePort);
        if (!server.startListening(cmd.listenPort)) {
            return fail(QStringLiteral("cannot listen on 127.0.0.1 port %1: %2")
                            .arg(cmd.listenPort)
                            .arg(server.errorString()));
        }
    }
    QTimer trim;
    QObject::connect(&trim, &QTimer::timeout, &server, [&server] {
        if (server.takeSessionPeak() - server.sessionCount() >= kTrimAfterSessions)
            releaseFreeMemory();
    });
    trim.start(kTrimCheckMs);
    return app.exec();
}
