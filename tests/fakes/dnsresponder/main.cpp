// fake-dns: a UDP DNS responder with fixed answers for the tests.
//
//   fake-dns --listen ADDR:PORT [options]
//     --answer NAME=IPV4[/TTL]   A record(s) for NAME (repeatable; TTL 60)
//     --default IPV4[/TTL]       answer every other name with this address
//     --rcode NAME=N             answer NAME with RCODE N and no records
//     --tc NAME                  set the TC bit in answers for NAME
//     --oversize NAME            answer NAME with 250 A records (about 4 KB)
//     --drop NAME=N              ignore the first N queries for NAME
//     --log FILE                 one JSON line per query received
// Names that no option covers get NXDOMAIN. The program writes "ready" on
// stdout once its sockets are bound. Only loopback and TEST-NET addresses
// may be listened on.
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QSet>
#include <QTextStream>
#include <QUdpSocket>
#include <QVector>

#include <cstdio>

namespace {

// One A record: an IPv4 address as a host-order number and a TTL in seconds.
struct Record
{
    quint32 address = 0;
    quint32 ttl = 60;
};

// Names are keyed lower-case without trailing dots, as normalName() makes them; answer() works
// through the fields in a fixed order.
struct Config
{
    QHash<QByteArray, QVector<Record>> answers;
    bool hasDefault = false;
    Record fallback;
    QHash<QByteArray, int> rcodes;
    QSet<QByteArray> truncated;
    QSet<QByteArray> oversize;
    // Queries still to ignore per name, counted down by answer().
    QHash<QByteArray, int> drops;
};

bool localAddress(const QHostAddress &a)
{
    return a.isLoopback() || a.isInSubnet(QHostAddress("192.0.2.0"), 24)
           || a.isInSubnet(QHostAddress("198.51.100.0"), 24) || a.isInSubnet(QHostAddress("203.0.113.0"), 24);
}

bool parseEndpoint(const QString &text, QHostAddress *address, quint16 *port)
{
    // Splitting at the last colon lets "::1:53" become ::1 and port 53; no colon gives -1 and
    // fails the colon > 0 test.
    const int colon = text.lastIndexOf(':');
    bool ok = false;
    *address = QHostAddress(text.left(colon));
    *port = quint16(text.mid(colon + 1).toUInt(&ok));
    return colon > 0 && ok && !address->isNull() && localAddress(*address);
}

bool parseRecord(const QString &text, Record *record)
{
    const QStringList parts = text.split('/');
    QHostAddress a(parts.value(0));
    bool ok = false;
    // toIPv4Address clears ok for IPv6 or unreadable text, so only IPv4 answers are taken.
    record->address = a.toIPv4Address(&ok);
    if (!ok)
        return false;
    if (parts.size() > 1)
        record->ttl = parts[1].toUInt(&ok);
    return ok;
}

QByteArray normalName(const QString &name)
{
    // "Example.COM." and "example.com" become one key.
    QByteArray n = name.toLower().toUtf8();
    while (n.endsWith('.'))
        n.chop(1);
    return n;
}

void put16(QByteArray *out, quint16 v)
{
    out->append(char(v >> 8)).append(char(v & 0xFF));
}

void put32(QByteArray *out, quint32 v)
{
    put16(out, quint16(v >> 16));
    put16(out, quint16(v & 0xFFFF));
}

class Responder : public QObject
{
public:
    // The config is copied so that drop counts can be decremented; a null log turns logging off.
    Responder(const Config &config, QFile *log) : m_config(config), m_log(log) {}

    void serve(QUdpSocket *socket)
    {
        // Drains every pending datagram on each readyRead; an empty reply sends nothing, which is
        // how dropped and malformed queries go unanswered.
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] {
            while (socket->hasPendingDatagrams()) {
                const QNetworkDatagram d = socket->receiveDatagram();
                const QByteArray reply = answer(d.data());
                if (!reply.isEmpty())
                    socket->writeDatagram(reply, d.senderAddress(), quint16(d.senderPort()));
            }
        });
    }

private:
    QByteArray answer(const QByteArray &query)
    {
        // Header, then one uncompressed question.
        if (query.size() < 17)
            return {};
        const auto *p = reinterpret_cast<const uchar *>(query.constData());
        const quint16 id = quint16(p[0] << 8 | p[1]);
        const quint16 flags = quint16(p[2] << 8 | p[3]);
        // Ignores responses (QR bit set) and anything whose question count is not exactly one.
        if ((flags & 0x8000) || (p[4] << 8 | p[5]) != 1)
            return {};
        int pos = 12;
        QByteArray name;
        // A length over 63, which includes compression pointers, or a label running to the
        // datagram's end gets no reply.
        while (pos < query.size() && p[pos] != 0) {
            const int len = p[pos];
            if (len > 63 || pos + 1 + len >= query.size())
                return {};
            if (!name.isEmpty())
                name.append('.');
            name.append(query.mid(pos + 1, len));
            pos += 1 + len;
        }
        // pos is at the name's zero byte; that byte plus type and class make 5, so questionEnd is
        // just past the class.
        if (pos + 5 > query.size())
            return {};
        const int questionEnd = pos + 5;
        const quint16 type = quint16(p[pos + 1] << 8 | p[pos + 2]);
        // Lower-casing makes the lookups below case-insensitive.
        name = name.toLower();

        // Logged before the drop check, so dropped queries are logged too; the flush after each
        // line lets a test read the log while the responder runs.
        if (m_log) {
            QJsonObject line{{"name", QString::fromUtf8(name)}, {"type", type}, {"id", id}};
            m_log->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
            m_log->flush();
        }
        // value() gives 0 for names never listed. With --drop a=2, the first two queries for a get
        // no reply and the third is answered as usual.
        if (m_config.drops.value(name) > 0) {
            --m_config.drops[name];
            return {};
        }

        int rcode = 0;
        QVector<Record> records;
        // Precedence: rcode, then oversize, then explicit answers, then the default, then NXDOMAIN
        // (rcode 3).
        if (m_config.rcodes.contains(name)) {
            rcode = m_config.rcodes.value(name);
        } else if (m_config.oversize.contains(name)) {
            // Each answer record takes 16 bytes, so 250 of them give 4000 bytes plus header and
            // question.
            for (int i = 0; i < 250; ++i)
                records.append(Record{0xC6336400u + quint32(i), 60}); // 198.51.100.x
        } else if (m_config.answers.contains(name)) {
            records = m_config.answers.value(name);
        } else if (m_config.hasDefault) {
            records.append(m_config.fallback);
        } else {
            rcode = 3;
        }
        // Other query types keep the chosen rcode but get no records, so a name with A answers
        // gets an empty NOERROR reply for them.
        if (type != 1)
            records.clear();

        // Sets QR, copies RD from the query, sets RA, and puts the rcode in the low four bits.
        quint16 replyFlags = 0x8000 | (flags & 0x0100) | 0x0080 | quint16(rcode & 0xF);
        // TC is set whatever the records, so it combines with any answer.
        if (m_config.truncated.contains(name))
            replyFlags |= 0x0200;
        QByteArray out;
        put16(&out, id);
        put16(&out, replyFlags);
        // One question, one answer per record, and no authority or additional records.
        put16(&out, 1);
        put16(&out, quint16(records.size()));
        put16(&out, 0);
        put16(&out, 0);
        // Echoes the question bytes as received, in their original case.
        out.append(query.mid(12, questionEnd - 12));
        for (const Record &r : qAsConst(records)) {
            // 0xC00C is a compression pointer to offset 12, the question's name, which every
            // record reuses; then type A and class IN.
            put16(&out, 0xC00C);
            put16(&out, 1);
            put16(&out, 1);
            put32(&out, r.ttl);
            // RDLENGTH 4 for an IPv4 address.
            put16(&out, 4);
            put32(&out, r.address);
        }
        return out;
    }

    Config m_config;
    QFile *m_log;
};

int usage(const char *why)
{
    std::fprintf(stderr, "fake-dns: %s\n", why);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    Config config;
    QHostAddress listenAddress;
    quint16 listenPort = 0;
    QString logPath;
    for (int i = 0; i < args.size(); ++i) {
        const QString opt = args[i];
        // Every option takes exactly one value; the value splits at its first '=' into key and
        // rest for the NAME= options. A final option with no value sees an empty string.
        const QString value = args.value(i + 1);
        const QString key = value.section('=', 0, 0);
        const QString rest = value.section('=', 1);
        ++i;
        if (opt == "--listen") {
            if (!parseEndpoint(value, &listenAddress, &listenPort))
                return usage("--listen needs a local ADDR:PORT");
        } else if (opt == "--answer") {
            Record r;
            if (!parseRecord(rest, &r))
                return usage("--answer NAME=IPV4[/TTL]");
            // Repeating --answer for one name appends, and the name is answered with every record
            // in that order.
            config.answers[normalName(key)].append(r);
        } else if (opt == "--default") {
            if (!parseRecord(value, &config.fallback))
                return usage("--default IPV4[/TTL]");
            config.hasDefault = true;
        } else if (opt == "--rcode") {
            // toInt gives 0 for text that is not a number.
            config.rcodes[normalName(key)] = rest.toInt();
        } else if (opt == "--tc") {
            config.truncated.insert(normalName(value));
        } else if (opt == "--oversize") {
            config.oversize.insert(normalName(value));
        } else if (opt == "--drop") {
            config.drops[normalName(key)] = rest.toInt();
        } else if (opt == "--log") {
            logPath = value;
        } else {
            return usage(qPrintable("unknown option " + opt));
        }
    }
    // listenPort stays 0 until --listen parses, so a listen port of 0 is refused as well.
    if (listenPort == 0)
        return usage("--listen is required");

    QFile log(logPath);
    // Opened for appending, so several runs can share one log.
    if (!logPath.isEmpty() && !log.open(QIODevice::WriteOnly | QIODevice::Append))
        return usage("cannot open the log file");
    Responder responder(config, logPath.isEmpty() ? nullptr : &log);
    QUdpSocket dns;
    if (!dns.bind(listenAddress, listenPort))
        return usage(qPrintable("cannot bind: " + dns.errorString()));
    responder.serve(&dns);
    // "ready" follows the bind, so a test that waits for it can send at once.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
