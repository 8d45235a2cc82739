/*
 * Builds an outgoing message in a fixed-size buffer, keeping header and payload apart. reset
 * writes the question first, and records then go in through the write helpers, which throw
 * std::out_of_range rather than overrun the buffer. Names are compressed through a tree of
 * CompressionNode keyed by labels from the root side. Each node remembers the message offset where
 * that suffix was written. EDNS is only requested by enableEdns; toBytes appends the OPT record
 * once, after all other content.
 */
#include "dns/dnswirewriter.h"

#include "dns/private/dnscompressionnode.h"

#include <iostream>
#include <stdexcept>

namespace {

// Pointers carry 14 bits of offset.
constexpr uint32_t kMaxPointerOffset = 0x3FFF;

} // namespace

// The buffer holds maxSize minus the 12 header bytes. A maxSize of 12 or less leaves no payload,
// so the question write in reset throws.
WireWriter::WireWriter(const WireName &name, uint16_t type, uint16_t qclass, uint16_t maxSize)
    : m_payload(maxSize > kHeaderSize ? maxSize - kHeaderSize : 0)
    , m_questionName(name)
    , m_questionType(type)
    , m_questionClass(qclass)
{
    reset();
}

WireWriter::~WireWriter() = default;

void WireWriter::reset()
{
    // A fresh tree drops offsets of earlier content, which now points at bytes about to be
    // overwritten.
    m_tree = std::make_unique<CompressionNode>();
    setHeaderWord(4, 1);
    setHeaderWord(6, 0);
    setHeaderWord(8, 0);
    setHeaderWord(10, 0);
    m_position = 0;
    // Written uncompressed, but its suffixes are still registered, so later names can point into
    // the question.
    writeName(m_questionName, false);
    write16(m_questionType);
    write16(m_questionClass);
}

uint16_t WireWriter::headerWord(int offset) const
{
    return static_cast<uint16_t>(m_header[offset] << 8 | m_header[offset + 1]);
}

void WireWriter::setHeaderWord(int offset, uint16_t v)
{
    m_header[offset] = static_cast<uint8_t>(v >> 8);
    m_header[offset + 1] = static_cast<uint8_t>(v & 0xFF);
}

void WireWriter::need(std::size_t n) const
{
    if (m_position + n > m_payload.size())
        throw std::out_of_range("write past the end of the message buffer");
}

void WireWriter::writeName(const WireName &name, bool compress)
{
    for (const WireLabel &label : name.labels()) {
        // An empty label is the root's terminator on the wire: inside a name
        // it would cut the name short and shift everything after it.
        if (label.empty())
            throw std::runtime_error("empty label inside a name");
    }
    const std::size_t n = name.size();

    // Longest suffix already written: walk from the last label down.
    std::size_t matched = 0;
    CompressionNode *match = nullptr;
    if (compress) {
        CompressionNode *node = m_tree.get();
        while (matched < n) {
            auto it = node->children.find(name.label(n - 1 - matched));
            // An offset of 0 marks a node with no usable target. Real offsets start at 12, past
            // the header, and suffixes written beyond the 14-bit pointer range stay at 0.
            if (it == node->children.end() || it->second->offset == 0)
                break;
            node = it->second.get();
            match = node;
            ++matched;
        }
    }

    // Check the space first so a failed write leaves nothing half-written.
    std::size_t bytes = matched > 0 ? 2 : 1;
    // Writing "mail.example.com" after "example.com" matches two labels, so bytes = 2 for the
    // pointer + 5 for "mail" = 7.
    for (std::size_t i = 0; i < n - matched; ++i)
        bytes += 1 + name.label(i).size();
    need(bytes);

    for (std::size_t i = 0; i < n - matched; ++i) {
        // Register the name from label i to the end.
        CompressionNode *node = m_tree.get();
        for (std::size_t j = n; j-- > i;) {
            auto &child = node->children[name.label(j)];
            if (!child) {
                child = std::make_unique<CompressionNode>();
                child->label = name.label(j);
            }
            node = child.get();
        }
        const uint32_t offset = m_position + kHeaderSize;
        // The first copy of a suffix keeps its offset; later copies never replace it.
        if (node->offset == 0 && offset <= kMaxPointerOffset)
            node->offset = static_cast<uint16_t>(offset);
        const std::string &bytes = name.label(i).bytes();
        write8(static_cast<uint8_t>(bytes.size()));
        writeBlob(bytes);
    }
    if (match) {
        // The top two bits 11 mark a pointer. Offsets were capped at 0x3FFF, so the high byte fits
        // in the low six bits.
        write8(static_cast<uint8_t>(0xC0 | match->offset >> 8));
        write8(static_cast<uint8_t>(match->offset & 0xFF));
    } else {
        write8(0);
    }
}

void WireWriter::write8(uint8_t v)
{
    need(1);
    m_payload[m_position++] = v;
}

void WireWriter::write16(uint16_t v)
{
    need(2);
    m_payload[m_position] = static_cast<uint8_t>(v >> 8);
    m_payload[m_position + 1] = static_cast<uint8_t>(v & 0xFF);
    m_position = static_cast<uint16_t>(m_position + 2);
}

void WireWriter::write32(uint32_t v)
{
    need(4);
    for (int i = 0; i < 4; ++i)
        m_payload[m_position + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    m_position = static_cast<uint16_t>(m_position + 4);
}

void WireWriter::writeBlob(const std::string &bytes)
{
    need(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m_payload.begin() + m_position);
    m_position = static_cast<uint16_t>(m_position + bytes.size());
}

void WireWriter::writeString(const std::string &s)
{
    if (s.size() > kMaxStringSize)
        throw std::runtime_error("character string longer than 255 bytes");
    need(1 + s.size());
    write8(static_cast<uint8_t>(s.size()));
    writeBlob(s);
}

void WireWriter::enableEdns(uint16_t udpSize, bool doBit, int extendedRcode)
{
    if (udpSize > kHeaderSize)
        m_payload.resize(std::max<std::size_t>(udpSize - kHeaderSize, m_position));
    m_ednsDo = doBit;
    m_ednsRcode = extendedRcode;
    m_ednsRequested = true;
}

bool WireWriter::addOpt(uint16_t udpSize)
{
    const uint16_t before = m_position;
    try {
        // Checks all 11 bytes at once: root 1, type 2, size 2, extended RCODE 1, version 1, flags
        // 2, option length 2. If any write still fails, the catch rewinds.
        need(11);
        write8(0); // root name
        write16(41);
        write16(udpSize);
        write8(static_cast<uint8_t>(m_ednsRcode >> 4));
        write8(0); // version
        write8(static_cast<uint8_t>(m_ednsDo ? 0x80 : 0));
        write8(0);
        write16(0); // no options
    } catch (const std::out_of_range &) {
        m_position = before;
        return false;
    }
    // ARCOUNT rises only when the whole record fit.
    setHeaderWord(10, static_cast<uint16_t>(headerWord(10) + 1));
    return true;
}

std::string WireWriter::toBytes()
{
    if (m_ednsRequested && !m_ednsAdded) {
        // Set first, so a later call never appends a second OPT record, even after a failed
        // attempt.
        m_ednsAdded = true;
        // Advertises the buffer size plus the header, capped at 65535.
        const auto udpSize = static_cast<uint16_t>(std::min<std::size_t>(m_payload.size() + kHeaderSize, 0xFFFF));
        if (!addOpt(udpSize)) {
            std::cerr << "EDNS record did not fit, message truncated: haveEDNS=" << (m_ednsRequested ? 1 : 0)
                      << ", payloadpos=" << m_position << std::endl;
            // A message of the question and the OPT record alone, with
            // counts that say so.
            WireWriter small(m_questionName, m_questionType, 1, 500);
            // Copying the header keeps the id and flags. The counts are then reset to one question
            // and no records, and addOpt raises ARCOUNT to 1.
            small.m_header = m_header;
            small.setHeaderWord(4, 1);
            small.setHeaderWord(6, 0);
            small.setHeaderWord(8, 0);
            small.setHeaderWord(10, 0);
            small.m_ednsDo = m_ednsDo;
            small.m_ednsRcode = m_ednsRcode;
            small.m_ednsRequested = small.m_ednsAdded = true;
            small.addOpt(udpSize);
            // The small message replaces all content, including the compression tree, so later
            // writes continue after its OPT record.
            m_header = small.m_header;
            m_payload = small.m_payload;
            m_position = small.m_position;
            m_tree = std::move(small.m_tree);
        }
    }
    std::string out(m_header.begin(), m_header.end());
    out.append(m_payload.begin(), m_payload.begin() + m_position);
    return out;
}
