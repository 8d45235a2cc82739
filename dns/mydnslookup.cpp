/*
 * Performs one DNS-over-TLS lookup. The constructor builds the query bytes at once and arms a
 * single-shot time limit. lookup() opens the TLS connection, send() writes the length-prefixed
 * query once encryption is up, and receive() gathers the length-prefixed answer across readyRead
 * signals. Every ending (answer, socket error or time limit) goes through fail() or finish(),
 * which set m_done so the lookup ends only once, stop the timer and emit finished(). addresses()
 * parses the stored answer only when it is complete and no error was recorded.
 */
#include "dns/mydnslookup.h"

#include "core/appsettings.h"
#include "dns/dnsrecords.h"
#include "dns/dnswirereader.h"
#include "dns/dnswirewriter.h"
#include "core/tlsconfig.h"

#include <QDebug>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cstdlib>
#include <exception>

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kFlagResponse = 0x8000;
// Capacity while the constructor writes the question; enableEdns then raises it to kEdnsUdpSize
// for the OPT record.
constexpr uint16_t kQueryBufferSize = 500;
constexpr uint16_t kEdnsUdpSize = 4000;

QByteArray buildQuery(const QString &name)
{
    try {
        WireWriter writer(WireName::fromDotted(name.toUtf8().toStdString()), kTypeA, kClassIN, kQueryBufferSize);
        // Masked to 15 bits; receive() compares the answer's first header word with this ID.
        writer.setId(static_cast<uint16_t>(std::rand() & 0x7FFF));
        writer.setFlags(kFlagRecursionDesired);
        // Makes toBytes append an OPT record advertising 4000 bytes, with the DO bit clear and
        // extended rcode 0.
        writer.enableEdns(kEdnsUdpSize, false, 0);
        const std::string bytes = writer.toBytes();
        return QByteArray(bytes.data(), int(bytes.size()));
    } catch (const std::exception &e) {
        qWarning().noquote() << "DNS query for" << name << "not built:" << e.what();
        return QByteArray();
    }
}

QList<QHostAddress> parseAddresses(const QByteArray &message)
{
    QList<QHostAddress> result;
    // A DNS header is 12 bytes, so a message of 11 bytes or fewer cannot hold one.
    if (message.size() <= 11) {
        qWarning() << "Response too short: " << message.size();
        return result;
    }
    try {
        WireReader reader(reinterpret_cast<const uint8_t *>(message.constData()), uint16_t(message.size()));
        WireReader::Section section;
        WireName name;
        uint16_t type = 0;
        uint32_t ttl = 0;
        std::unique_ptr<RRGen> content;
        // readRecord walks the records of every section and fills the out-parameters; only A and
        // AAAA records of the answer section contribute.
        while (reader.readRecord(section, name, type, ttl, content)) {
            if (section != WireReader::Answer || (type != kTypeA && type != kTypeAAAA))
                continue;
            // Each record's text form is parsed back into an address, keeping message order.
            result.append(QHostAddress(QString::fromStdString(content->toText())));
        }
    } catch (const std::exception &e) {
        qWarning().noquote() << "DNS answer rejected:" << e.what();
        // A malformed record discards the addresses already gathered, so a partial list is never
        // returned.
        return {};
    }
    return result;
}

uint16_t word(const QByteArray &b, int at)
{
    // Big-endian 16-bit word starting at byte at: bytes 0x12 0x34 give 0x1234; the caller ensures
    // at + 1 is in range.
    return static_cast<uint16_t>(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

} // namespace

MyDnsLookup::MyDnsLookup(const QString &name, const QString &server, QObject *parent)
    : QObject(parent)
    , m_query(buildQuery(name))
    , m_server(server)
    , m_socket(std::make_unique<QSslSocket>())
    , m_timer(new QTimer(this))
{
    qDebug() << "DNS-over-TLS lookup of" << name << "at" << server;
    bool ok = false;
    // A missing, unparsable or non-positive setting falls back to 15 seconds.
    m_timeLimitMs = AppSettings::instance().integer(QStringLiteral("dnsOverTls/timeLimitMs"), &ok);
    if (!ok || m_timeLimitMs <= 0)
        m_timeLimitMs = 15000;
    m_timer->setSingleShot(true);
    // A coarse timer may fire up to 5% early; the limit is a promise to callers.
    m_timer->setTimerType(Qt::PreciseTimer);
    // The socket's signals are cut first, so an error raised while it closes cannot replace the
    // timeout text.
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (m_done)
            return;
        m_socket->disconnect(this);
        m_socket->close();
        fail(timeoutText(m_timeLimitMs));
    });
}

MyDnsLookup::~MyDnsLookup()
{
    // The socket has no parent; its signals must not reach a half-destroyed
    // object while it closes.
    m_socket->disconnect(this);
}

QString MyDnsLookup::timeoutText(int ms)
{
    // Seconds with fractions as needed: 15000 gives "15", 2500 gives "2.5".
    return tr("timed out after %1 seconds").arg(QString::number(ms / 1000.0));
}

void MyDnsLookup::lookup()
{
    // fail() emits finished() before lookup() returns, so callers must connect to finished()
    // first.
    if (m_query.isEmpty()) {
        fail(tr("Failed to serialize query"));
        return;
    }
    m_socket->setSslConfiguration(clientTlsConfiguration());
    connect(m_socket.get(), &QAbstractSocket::errorOccurred, this, [this] {
        fail(tr("Socket error connecting to '%1'%2").arg(m_server, m_socket->errorString()));
    });
    // The query goes out only after the TLS handshake completes.
    connect(m_socket.get(), &QSslSocket::encrypted, this, &MyDnsLookup::send);
    connect(m_socket.get(), &QIODevice::readyRead, this, &MyDnsLookup::receive);
    // Started before connecting, so the limit covers connection, handshake and answer.
    m_timer->start(m_timeLimitMs);
    m_socket->connectToHostEncrypted(m_server, kPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MyDnsLookup::send()
{
    QByteArray framed;
    // Two-byte big-endian length prefix that DNS over TLS puts before each message: a 45-byte
    // query goes out as 0x00 0x2D followed by its bytes.
    framed.append(char(m_query.size() >> 8));
    framed.append(char(m_query.size() & 0xFF));
    framed.append(m_query);
    m_socket->write(framed);
}

bool MyDnsLookup::answerComplete() const
{
    // Complete when the buffer holds exactly the prefix plus the length it announces: a prefix of
    // 0x00 0x40 needs 66 bytes in all.
    return m_answer.size() >= 2 && m_answer.size() == word(m_answer, 0) + 2;
}

void MyDnsLookup::receive()
{
    if (m_done)
        return;
    while (m_socket->bytesAvailable() > 0) {
        // Reads only up to the end of the current stage: first the two prefix bytes, then exactly
        // the announced length. With one byte buffered it asks for 1; with prefix 64 and 32 bytes
        // buffered it asks for 64 - 32 + 2 = 34, so bytes past one answer stay in the socket.
        const int need = m_answer.size() < 2 ? 2 - m_answer.size() : word(m_answer, 0) - m_answer.size() + 2;
        m_answer.append(m_socket->read(need));
        if (!answerComplete())
            continue;
        // An answer must carry the query's ID and the response bit.
        const QByteArray message = m_answer.mid(2);
        // A message shorter than 12 bytes skips this check and still finishes; addresses() then
        // returns nothing for it.
        if (message.size() >= 12
            && (word(message, 0) != word(m_query, 0) || !(word(message, 2) & kFlagResponse))) {
            fail(tr("Answer does not match the query"));
            return;
        }
        // Stops after one answer; anything further is left unread.
        finish();
        return;
    }
}

QList<QHostAddress> MyDnsLookup::addresses() const
{
    // Parses on each call, from the stored answer without its two-byte prefix.
    if (!answerComplete() || !m_error.isEmpty())
        return {};
    return parseAddresses(m_answer.mid(2));
}

void MyDnsLookup::fail(const QString &error)
{
    // Once the lookup has ended, later failures are ignored and the first outcome stands.
    if (m_done)
        return;
    m_error = error;
    finish();
}

void MyDnsLookup::finish()
{
    // One lookup ends once: a later socket error or the time limit must not
    // turn a finished lookup into a failed one.
    m_done = true;
    m_timer->stop();
    emit finished();
}
