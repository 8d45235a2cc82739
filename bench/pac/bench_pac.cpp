// PAC requests per second: the client's PAC server against a baseline
// measured in the same run, a bare Qt responder on the same event loop that
// writes the same answer bytes without looking at the request. Clients are
// plain blocking sockets on their own threads (connect, request, read until
// the server closes). Prints the median of several runs and the ratio
// PacServer / baseline.
// Runs inside a network namespace: scripts/netns-run <build>/bench/pac/bench_pac
// VEXALO_BENCH_SMOKE=1 makes one small run that only checks the answers.

#include "net/pacserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Answers every connection with fixed bytes at its first arrival of data.
class BareResponder : public QTcpServer
{
public:
    explicit BareResponder(const QByteArray &answer) : m_answer(answer) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *s = new QTcpSocket(this);
        s->setSocketDescriptor(descriptor);
        connect(s, &QTcpSocket::readyRead, s, [this, s]() {
            s->readAll();
            s->write(m_answer);
            s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }

private:
    QByteArray m_answer;
};

// One request; returns the number of answer bytes, -1 on a failure.
long fetch(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long got = -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
        && ::send(fd, request.constData(), size_t(request.size()), 0) == request.size()) {
        got = 0;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got += n;
        }
    }
    ::close(fd);
    return got;
}

// Requests per second with `clients` threads doing `perClient` requests each;
// 0 when an answer had the wrong size.
double run(quint16 port, const QByteArray &request, long expected, int clients, int perClient)
{
    std::atomic<bool> bad{false};
    QElapsedTimer t;
    t.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&]() {
            for (int i = 0; i < perClient; ++i) {
                if (fetch(port, request) != expected)
                    bad = true;
            }
        });
    }
    // the servers run on this thread's event loop meanwhile
    std::atomic<int> finished{0};
    std::thread joiner([&]() {
        for (auto &th : threads)
            th.join();
        finished = 1;
    });
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    joiner.join();
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    return bad ? 0.0 : clients * perClient / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const bool smoke = qEnvironmentVariableIntValue("VEXALO_BENCH_SMOKE") == 1;
    const int runs = smoke ? 1 : 5;
    const int clients = 4;
    const int perClient = smoke ? 25 : 2000;

    PacServer pac;
    pac.setSocksPortSource([] { return 1080; });
    pac.listen();
    if (pac.serverPort() == 0) {
        std::fprintf(stderr, "bench_pac: PAC server cannot listen\n");
        return 1;
    }
    const QByteArray answer = PacServer::httpAnswer(PacServer::pacScript(1080));
    BareResponder bare(answer);
    if (!bare.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "bench_pac: baseline cannot listen\n");
        return 1;
    }
    const QByteArray pacRequest = "GET /pac HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(pac.serverPort())
        + "\r\nAccept: */*\r\n\r\n";
    const QByteArray bareRequest = "GET /pac HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bare.serverPort())
        + "\r\nAccept: */*\r\n\r\n";

    std::vector<double> ours, base;
    for (int r = 0; r < runs; ++r) {
        base.push_back(run(bare.serverPort(), bareRequest, answer.size(), clients, perClient));
        ours.push_back(run(pac.serverPort(), pacRequest, answer.size(), clients, perClient));
    }
    const double o = median(ours), b = median(base);
    std::printf("PAC requests/s (%d clients, %d requests each, %d runs, answer %d bytes)\n", clients, perClient, runs,
                int(answer.size()));
    std::printf("  baseline (bare responder): %.0f\n", b);
    std::printf("  PacServer:                 %.0f\n", o);
    std::printf("  ratio PacServer/baseline:  %.2f\n", b > 0 ? o / b : 0.0);
    if (o <= 0 || b <= 0) {
        std::fprintf(stderr, "bench_pac: an answer had the wrong size\n");
        return 1;
    }
    return 0;
}
