// fakenode: a stand-in for the service's node, for tests, the demo and the
// benchmark. It is written on its own from the wire formats and never links
// or includes the product's code, so that a parsing fault cannot hide itself
// on both sides.
//
// Streams: TLS, then 24 identity bytes (big-endian user id, big-endian
// account value, 16 token bytes) checked against --user/--account/--token,
// then one byte that says what the stream is. nodeserver.cpp reads those and
// dispatches on the byte to the kind that registered it.
//
// Adding a kind: create a new source file here (this folder's CMakeLists
// picks every .cpp up) with a StreamHandler subclass and one line
//     static const KindRegistration reg({KIND}, [](const StreamContext &c) {
//         return new MyHandler(c); });
// The handler gets the socket with every byte after the identity in
// ctx.pending (kind byte first), serves the stream, writes JSON lines through
// ctx.log and calls deleteLater() on itself when done. Kind-specific settings
// come in as "--opt name=value" (ctx.config->options).
//
// Kinds: 1, 3, 4 TCP relay (the byte is the destination's ATYP, tcprelay.cpp).
// A TCP destination without a --dest of its own goes to the one given as
// "--dest *:PORT=ADDR:PORT" for its port, if any; else it is refused.
//
// Log (--log FILE, JSON lines): {"event":"open","stream":N,"kind":K,
// "identity":"ok"|"bad","peerPort":N,...}, {"event":"close",...,"toDest":N,"toClient":N,
// "result":...}, {"event":"tls-error",...}.
//
// Prints "listening PORT" on stdout once it accepts connections.
#include "nodeconfig.h"
#include "nodeserver.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    NodeConfig config;
    const QString err = config.parse(app.arguments().mid(1));
    QTextStream out(stdout), errOut(stderr);
    if (!err.isEmpty()) {
        errOut << "fakenode: " << err << "\n" << NodeConfig::usage() << "\n";
        return 2;
    }
    NodeServer server(config);
    const QString startErr = server.start();
    if (!startErr.isEmpty()) {
        errOut << "fakenode: " << startErr << "\n";
        return 1;
    }
    out << "listening " << server.serverPort() << "\n";
    out.flush();
    return app.exec();
}
