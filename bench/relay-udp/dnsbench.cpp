// dnsbench: DNS queries per second and latency, either straight to a
// responder or through a SOCKS5 UDP relay.
//   dnsbench (--proxy ADDR:PORT | --direct) --server ADDR:PORT
//            --mode unique|repeat --count N [--window W] [--tag T]
// unique: every query asks a new name (u<i>.T.bench.test); repeat: every
// query asks r.T.bench.test under a new id. W queries are kept in flight. Prints one
// line: mode, path, count, answered, lost, qps, p50_us, p99_us.
#include "socksudptestclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
bool endpoint(const QString &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.lastIndexOf(':');
    bool ok = false;
    *address = QHostAddress(text.left(colon));
    *port = quint16(text.mid(colon + 1).toUInt(&ok));
    return colon > 0 && ok && *port != 0
           && (address->isLoopback() || address->isInSubnet(QHostAddress("192.0.2.0"), 24));
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QHostAddress proxy, server;
    quint16 proxyPort = 0, serverPort = 0;
    bool direct = false;
    QString mode = "repeat";
    QByteArray tag = "t";
    int count = 10000, window = 8;
    // Every option except --direct takes the next argument as its value; args.value gives an empty
    // string past the end, and unknown options are skipped along with their value.
    for (int i = 1; i < args.size(); ++i) {
        const QString opt = args[i], value = args.value(i + 1);
        if (opt == "--direct") {
            direct = true;
            continue;
        }
        ++i;
        if ((opt == "--proxy" && !endpoint(value, &proxy, &proxyPort))
            || (opt == "--server" && !endpoint(value, &server, &serverPort))) {
            std::fprintf(stderr, "dnsbench: %s needs a loopback or 192.0.2.0/24 ADDR:PORT\n", qPrintable(opt));
            return 2;
        }
        if (opt == "--mode")
            mode = value;
        else if (opt == "--count")
            count = value.toInt();
        else if (opt == "--tag")
            tag = value.toUtf8();
        else if (opt == "--window")
            window = qBound(1, value.toInt(), 30000);
    }
    // count is not checked here, so a count of 0 or less gives no timed queries.
    if (!serverPort || (!direct && !proxyPort) || (mode != "unique" && mode != "repeat")) {
        std::fprintf(stderr, "usage: dnsbench (--proxy ADDR:PORT | --direct) --server ADDR:PORT --mode unique|repeat --count N\n");
        return 2;
    }

    SocksUdpTestClient client;
    QUdpSocket plain;
    if (direct) {
        plain.bind(QHostAddress(QHostAddress::LocalHost), 0);
    } else if (!client.associate(proxy, proxyPort)) {
        std::fprintf(stderr, "dnsbench: %s\n", qPrintable(client.errorString()));
        return 1;
    }
    const QByteArray header = SocksUdpTestClient::header(server, serverPort);
    // The SOCKS5 UDP header is built once above; only the relay path prepends it, and the direct
    // path sends the bare DNS query.
    auto send = [&](quint16 id, const QByteArray &name) {
        const QByteArray q = SocksUdpTestClient::dnsQuery(id, name);
        if (direct)
            plain.writeDatagram(q, server, serverPort);
        else
            client.sendRaw(header + q);
    };
    auto receive = [&](int timeoutMs, QByteArray *data) {
        if (direct) {
            // Pending datagrams are checked first because waitForReadyRead waits for new data and
            // could time out with an answer already queued.
            if (!plain.hasPendingDatagrams() && !plain.waitForReadyRead(timeoutMs))
                return false;
            *data = plain.receiveDatagram().data();
            return true;
        }
        SocksUdpTestClient::Reply reply;
        if (!client.receive(&reply, timeoutMs))
            return false;
        *data = reply.data;
        return true;
    };
    // Unique mode with i=7 and tag "t" gives "u7.t.bench.test"; repeat mode always gives
    // "r.t.bench.test".
    auto nameOf = [&](int i) {
        return (mode == "unique" ? "u" + QByteArray::number(i) : QByteArray("r")) + "." + tag + ".bench.test";
    };

    // Warm-up: one answered query (fills the cache in repeat mode).
    send(0xFFFF, nameOf(count));
    QByteArray data;
    // The warm-up id 0xFFFF is above every timed id (at most 59999), and name index count is past
    // the last timed index, so in unique mode it asks no timed name.
    if (!receive(3000, &data)) {
        std::fprintf(stderr, "dnsbench: no answer to the first query\n");
        return 1;
    }

    // The clock starts after the warm-up, so its round trip is not in qps or the latencies.
    QElapsedTimer clock;
    clock.start();
    // Maps query id to send time in ns; its size is the number of queries in flight, kept up to
    // window.
    QHash<quint16, qint64> sentAt;
    std::vector<qint64> latencies;
    latencies.reserve(size_t(count));
    int next = 0, lost = 0;
    while (next < count && sentAt.size() < window) {
        // Ids wrap at 60000: query 60001 goes out with id 1.
        sentAt.insert(quint16(next % 60000), clock.nsecsElapsed());
        send(quint16(next % 60000), nameOf(next));
        ++next;
    }
    while (!sentAt.isEmpty()) {
        if (!receive(1000, &data)) {
            // Nothing for a second: count what is in flight as lost.
            lost += sentAt.size();
            sentAt.clear();
        } else {
            SocksUdpTestClient::DnsReply dns;
            // A reply that does not parse or whose id is not in flight is dropped, and no refill
            // follows since nothing left the window.
            if (!SocksUdpTestClient::readDnsReply(data, &dns) || !sentAt.contains(dns.id))
                continue;
            // take removes the id, so a second answer with the same id is ignored.
            latencies.push_back(clock.nsecsElapsed() - sentAt.take(dns.id));
        }
        while (next < count && sentAt.size() < window) {
            sentAt.insert(quint16(next % 60000), clock.nsecsElapsed());
            send(quint16(next % 60000), nameOf(next));
            ++next;
        }
    }
    // After losses this time includes the one-second wait that detected them.
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        if (latencies.empty())
            return 0.0;
        // Index floor(p*n), clamped to n-1: with 200 latencies p99 is element 198, converted from
        // ns to µs.
        return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))] / 1000.0;
    };
    // qps counts answered queries only, not lost ones.
    std::printf("mode=%s path=%s count=%d answered=%zu lost=%d qps=%.0f p50_us=%.1f p99_us=%.1f\n",
                qPrintable(mode), direct ? "direct" : "relay", count, latencies.size(), lost,
                latencies.size() / seconds, percentile(0.50), percentile(0.99));
    return 0;
}
