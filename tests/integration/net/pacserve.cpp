// pacserve [DOWNLOADED-PAC-FILE]: runs the client's PAC server alone, as the
// client does while its local proxy runs (SOCKS port 1080), and prints
// "listening PORT" once browsers can fetch the scripts.
#include "net/pacserver.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    if (app.arguments().size() > 1)
        PacServer::setDownloadedPacFile(app.arguments().at(1));
    PacServer server;
    server.setSocksPortSource([] { return 1080; });
    server.listen();
    if (server.serverPort() == 0) {
        QTextStream(stderr) << "pacserve: cannot listen\n";
        return 1;
    }
    QTextStream(stdout) << "listening " << server.serverPort() << Qt::endl;
    return app.exec();
}
