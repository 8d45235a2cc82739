/*
 * Parses a received message held in a private copy. The 12-byte header is kept apart, and every
 * position counts from the first byte after it. The constructor reads the first question and looks
 * ahead for an OPT record; readRecord then walks the remaining records one by one. For each record
 * it sets dataEnd so the record class knows where its data stops. All read helpers advance one
 * shared position and throw through need() rather than read beyond the payload.
 */
#include "dns/dnswirereader.h"

#include "dns/dnsrecords.h"

#include <stdexcept>

WireReader::WireReader(const uint8_t *data, uint16_t size)
{
    if (size < kHeaderSize)
        throw std::runtime_error("DNS message too small");
    std::copy(data, data + kHeaderSize, m_header.begin());
    m_payload.assign(data + kHeaderSize, data + size);
    // With no question, the question fields stay at their empty defaults.
    if (questionCount() != 0) {
        m_questionName = readName();
        m_questionType = read16();
        m_questionClass = read16();
    }
    // Guarded because detectEdns skips all counted records but one, and that count would wrap for
    // zero.
    if (additionalCount() != 0)
        detectEdns();
}

uint16_t WireReader::headerWord(int offset) const
{
    return static_cast<uint16_t>(m_header[offset] << 8 | m_header[offset + 1]);
}

void WireReader::need(uint32_t pos, uint32_t n) const
{
    if (pos + n > m_payload.size())
        throw std::out_of_range("read past the end of the message");
}

void WireReader::detectEdns()
{
    const uint16_t saved = m_position;
    // Skips every record before the last, since only a final OPT record is recognised.
    const uint32_t skip = uint32_t(answerCount()) + authorityCount() + additionalCount() - 1;
    for (uint32_t i = 0; i < skip; ++i) {
        readName();
        // Type, class and TTL take 8 bytes; the RDLENGTH that follows gives the data to skip.
        need(m_position, 8);
        m_position = static_cast<uint16_t>(m_position + 8);
        const uint16_t length = read16();
        // Uses >= because the last record still has to follow.
        if (uint32_t(m_position) + length >= m_payload.size())
            throw std::out_of_range("skip past the end of the message");
        m_position = static_cast<uint16_t>(m_position + length);
    }
    need(m_position, 3);
    if (m_payload[m_position] == 0 && (m_payload[m_position + 1] << 8 | m_payload[m_position + 2]) == 41) {
        m_position = static_cast<uint16_t>(m_position + 3);
        m_ednsUdpSize = read16();
        read8(); // extended RCODE
        m_ednsVersion = read8();
        m_ednsDo = (read8() & 0x80) != 0;
        read8();
        read16(); // option data length; options are not read
        m_ednsPresent = true;
    }
    // Restoring the position lets readRecord start right after the question.
    m_position = saved;
}

WireName WireReader::readName()
{
    return readName(m_position);
}

WireName WireReader::readName(uint16_t &pos) const
{
    // Iterative walk: a pointer must point before its own first byte and
    // past the header; the name and the chain of pointers are bounded, so a
    // crafted message cannot loop.
    WireName name;
    // Counts the final zero byte. Each label adds its length plus one, capped at 255 in total.
    std::size_t wireSize = 1;
    int hops = 0;
    uint32_t p = pos;
    bool jumped = false;
    for (;;) {
        need(p, 1);
        const uint8_t c = m_payload[p];
        if (c == 0) {
            ++p;
            break;
        }
        if (c >= 0x40) {
            need(p, 2);
            // Offsets count from the message start: 0xC00C gives offset 12, which is payload
            // position 0.
            const uint32_t offset = uint32_t(c & 0x3F) << 8 | m_payload[p + 1];
            if (offset < kHeaderSize)
                throw std::runtime_error("compression pointer into the header: " + std::to_string(offset));
            const uint32_t target = offset - kHeaderSize;
            // A strictly backward pointer lowers p on every hop, so a chain cannot cycle even
            // before the hop limit.
            if (target >= p)
                throw std::runtime_error("compression pointer not backwards: " + std::to_string(target) + " >= "
                                         + std::to_string(p));
            if (++hops > kMaxPointerHops)
                throw std::runtime_error("compression pointer chain longer than "
                                         + std::to_string(kMaxPointerHops) + " hops");
            // After a pointer, the caller's position resumes after the first pointer's two bytes,
            // not after the data it points to.
            if (!jumped) {
                pos = static_cast<uint16_t>(p + 2);
                jumped = true;
            }
            p = target;
            continue;
        }
        need(p + 1, c);
        wireSize += 1 + c;
        if (wireSize > kMaxNameSize)
            throw std::runtime_error("name longer than " + std::to_string(kMaxNameSize) + " bytes");
        name.pushBack(WireLabel(std::string(m_payload.begin() + p + 1, m_payload.begin() + p + 1 + c)));
        p += 1 + c;
    }
    if (!jumped)
        pos = static_cast<uint16_t>(p);
    return name;
}

std::string WireReader::readBlob(uint16_t n)
{
    return readBlob(n, m_position);
}

std::string WireReader::readBlob(uint16_t n, uint16_t &pos) const
{
    need(pos, n);
    std::string out(m_payload.begin() + pos, m_payload.begin() + pos + n);
    pos = static_cast<uint16_t>(pos + n);
    return out;
}

uint8_t WireReader::read8()
{
    need(m_position, 1);
    return m_payload[m_position++];
}

uint16_t WireReader::read16()
{
    need(m_position, 2);
    const uint16_t v = static_cast<uint16_t>(m_payload[m_position] << 8 | m_payload[m_position + 1]);
    m_position = static_cast<uint16_t>(m_position + 2);
    return v;
}

uint32_t WireReader::read32()
{
    need(m_position, 4);
    const uint32_t v = uint32_t(m_payload[m_position]) << 24 | uint32_t(m_payload[m_position + 1]) << 16
        | uint32_t(m_payload[m_position + 2]) << 8 | m_payload[m_position + 3];
    m_position = static_cast<uint16_t>(m_position + 4);
    return v;
}

bool WireReader::readRecord(Section &section, WireName &name, uint16_t &type, uint32_t &ttl,
                            std::unique_ptr<RRGen> &content)
{
    const uint32_t counted = uint32_t(answerCount()) + authorityCount() + additionalCount();
    if (m_position == m_payload.size() || m_recordsRead >= counted)
        return false;
    // The section follows from the record index. With 2 answers and 1 authority record, indexes 0
    // and 1 are Answer, 2 is Authority, and 3 onward are Additional.
    if (m_recordsRead < answerCount())
        section = Answer;
    else if (m_recordsRead < uint32_t(answerCount()) + authorityCount())
        section = Authority;
    else
        section = Additional;
    ++m_recordsRead;

    name = readName();
    type = read16();
    read16(); // class
    ttl = read32();
    const uint16_t length = read16();
    // Checked before parsing, so dataEnd never lies past the payload.
    need(m_position, length);
    // Set before RRGen::read because TXT and RRSIG read up to it.
    m_dataEnd = static_cast<uint16_t>(m_position + length);
    const uint16_t start = m_position;
    content = RRGen::read(type, *this, length);
    // Catches data that a record class left partly unread or read past.
    if (m_position != m_dataEnd)
        throw std::runtime_error("record data of type " + std::to_string(type) + " uses "
                                 + std::to_string(m_position - start) + " of its " + std::to_string(length)
                                 + " bytes");
    return true;
}
