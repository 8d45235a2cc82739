/*
 * Parses DNS wire messages with a bounds-checked cursor: the header words, the single question,
 * then the answer, authority and additional sections, with each record's RDATA decoded by type
 * into a QVariant. WireReader keeps the whole message, so compression pointers, including those
 * inside RDATA names, can reach any offset. Any read that would run past the end fails the whole
 * parse. Bytes after the last counted record are ignored.
 */
#include "socks/dnsmessage.h"

#include <QHostAddress>

namespace {

// A name is at most 255 bytes on the wire; following more pointers than a
// name of that size could hold means the pointers loop.
constexpr int kMaxNameWireLength = 255;
constexpr int kMaxPointerJumps = 127;

class WireReader
{
public:
    explicit WireReader(const QByteArray &bytes)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData())), m_size(bytes.size())
    {
    }

    int pos() const { return m_pos; }
    void setPos(int pos) { m_pos = pos; }
    int size() const { return m_size; }
    const uchar *data() const { return m_data; }

    // Big-endian: bytes 0x01 0xBB read as 443.
    bool word(quint16 *value)
    {
        if (m_size - m_pos < 2)
            return false;
        *value = quint16(m_data[m_pos] << 8 | m_data[m_pos + 1]);
        m_pos += 2;
        return true;
    }

    bool dword(quint32 *value)
    {
        if (m_size - m_pos < 4)
            return false;
        *value = quint32(m_data[m_pos]) << 24 | quint32(m_data[m_pos + 1]) << 16
                 | quint32(m_data[m_pos + 2]) << 8 | quint32(m_data[m_pos + 3]);
        m_pos += 4;
        return true;
    }

    // Reads the name at the cursor, following compression pointers, and
    // moves the cursor past it. Labels are joined by dots and each ends with
    // one, so the root name reads as empty text.
    bool name(QByteArray *text)
    {
        int end = 0;
        if (!nameAt(m_pos, text, &end))
            return false;
        m_pos = end;
        return true;
    }

    bool nameAt(int offset, QByteArray *text, int *end) const
    {
        QByteArray out;
        int pos = offset;
        int jumps = 0;
        int wireLength = 1; // the terminating zero
        bool jumped = false;
        for (;;) {
            if (pos < 0 || pos >= m_size)
                return false;
            const quint8 length = m_data[pos];
            // When the top two bits are set, the byte starts a pointer whose 14-bit offset is its
            // low six bits followed by the next byte, so C0 0C points to offset 12.
            if (length >= 0xC0) {
                if (pos + 1 >= m_size || ++jumps > kMaxPointerJumps)
                    return false;
                // Only the first pointer decides where the cursor resumes, two bytes after it;
                // later hops stay inside the pointed-to data.
                if (!jumped) {
                    *end = pos + 2;
                    jumped = true;
                }
                pos = (length & 0x3F) << 8 | m_data[pos + 1];
                continue;
            }
            if (length == 0) {
                if (!jumped)
                    *end = pos + 1;
                break;
            }
            // Lengths from 64 to 191 have no defined meaning; they are read
            // as plain label lengths.
            wireLength += 1 + length;
            if (wireLength > kMaxNameWireLength || m_size - (pos + 1) < length)
                return false;
            out.append(reinterpret_cast<const char *>(m_data + pos + 1), length).append('.');
            pos += 1 + length;
        }
        *text = out;
        return true;
    }

private:
    const uchar *m_data;
    int m_size;
    int m_pos = 0;
};

// The length is checked only against the fixed-size fields; names are read by nameAt over the
// whole message from the given offset.
QVariant decodeRdata(const WireReader &reader, quint16 type, int start, int length)
{
    const uchar *p = reader.data() + start;
    QByteArray name;
    int end = 0;
    switch (type) {
    case DnsResourceRecord::A:
        if (length < 4)
            return {};
        return QVariant::fromValue(QHostAddress(quint32(p[0]) << 24 | quint32(p[1]) << 16
                                                | quint32(p[2]) << 8 | quint32(p[3])));
    case DnsResourceRecord::CNAME:
    case DnsResourceRecord::PTR:
        if (length < 1 || !reader.nameAt(start, &name, &end))
            return {};
        return QString::fromUtf8(name);
    case DnsResourceRecord::MX:
        if (length < 3 || !reader.nameAt(start + 2, &name, &end))
            return {};
        // The preference is the first two bytes, big-endian; the exchange name follows at start +
        // 2.
        return QVariant::fromValue(Preference_Domain(quint16(p[0] << 8 | p[1]), QString::fromUtf8(name)));
    default:
        return {};
    }
}

// Reads the owner name and the fixed fields, checks that RDATA fits, then decodes it. The cursor
// is set past rdLength whatever decodeRdata read, so a type it does not decode is still skipped
// correctly.
bool readRecord(WireReader &reader, DnsResourceRecord *record)
{
    QByteArray name;
    quint16 type = 0, dnsClass = 0, rdLength = 0;
    quint32 ttl = 0;
    if (!reader.name(&name) || !reader.word(&type) || !reader.word(&dnsClass) || !reader.dword(&ttl)
        || !reader.word(&rdLength))
        return false;
    const int start = reader.pos();
    if (reader.size() - start < rdLength)
        return false;
    record->setName(name);
    record->setType(type);
    record->setDnsClass(dnsClass);
    record->setTtl(ttl);
    record->setData(decodeRdata(reader, type, start, rdLength));
    reader.setPos(start + rdLength);
    return true;
}

bool readSection(WireReader &reader, quint16 count, QVector<DnsResourceRecord> *section)
{
    for (quint16 i = 0; i < count; ++i) {
        DnsResourceRecord record;
        if (!readRecord(reader, &record))
            return false;
        section->append(record);
    }
    return true;
}

} // namespace

DnsMessage DnsMessage::parse(const QByteArray &bytes)
{
    // Registration comes before any record stores a QHostAddress or a Preference_Domain in a
    // QVariant.
    DnsResourceRecord::registerMetaTypes();
    DnsMessage message;
    WireReader reader(bytes);
    quint16 id = 0, flags = 0, qdCount = 0, anCount = 0, nsCount = 0, arCount = 0;
    if (!reader.word(&id) || !reader.word(&flags) || !reader.word(&qdCount) || !reader.word(&anCount)
        || !reader.word(&nsCount) || !reader.word(&arCount))
        return message;
    if (qdCount != 1)
        return message;

    QByteArray name;
    quint16 type = 0, dnsClass = 0;
    if (!reader.name(&name) || !reader.word(&type) || !reader.word(&dnsClass))
        return message;
    DnsQuestion question;
    question.setName(name);
    question.setType(type);
    question.setDnsClass(dnsClass);
    message.m_questions.append(question);

    // A failure partway leaves the question and earlier records in place, so the message is
    // cleared to match the early-return cases.
    if (!readSection(reader, anCount, &message.m_answers)
        || !readSection(reader, nsCount, &message.m_authorities)
        || !readSection(reader, arCount, &message.m_additionals)) {
        message.clear();
        return message;
    }
    // Id and flags are set only after every section has parsed, so any failure reports 0 for both.
    message.m_id = id;
    message.m_flags = flags;
    return message;
}

void DnsMessage::clear()
{
    m_id = 0;
    m_flags = 0;
    m_questions.clear();
    m_answers.clear();
    m_authorities.clear();
    m_additionals.clear();
}
