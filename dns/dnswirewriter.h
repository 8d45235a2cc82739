#pragma once

#include "dns/dnswirename.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CompressionNode;

// Builds one DNS message that starts with a question. The buffer has a fixed
// capacity; a write past it throws std::out_of_range, malformed content
// std::runtime_error.
class WireWriter
{
public:
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxStringSize = 255;

    WireWriter(const WireName &name, uint16_t type, uint16_t qclass, uint16_t maxSize);
    ~WireWriter();
    WireWriter(const WireWriter &) = delete;
    WireWriter &operator=(const WireWriter &) = delete;

    void setId(uint16_t id) { setHeaderWord(0, id); }
    void setFlags(uint16_t flags) { setHeaderWord(2, flags); }
    uint16_t id() const { return headerWord(0); }
    uint16_t flags() const { return headerWord(2); }

    // Names are remembered as they are written; with compress, the longest
    // suffix written before becomes a pointer to it.
    void writeName(const WireName &name, bool compress);
    void write8(uint8_t v);
    void write16(uint16_t v);
    void write32(uint32_t v);
    void writeBlob(const std::string &bytes);
    // A length byte and the bytes; more than 255 bytes throws.
    void writeString(const std::string &s);

    // Asks for an OPT record (added by toBytes) and raises the buffer to the
    // UDP size; the buffer never shrinks below what is already written.
    void enableEdns(uint16_t udpSize, bool doBit, int extendedRcode);

    std::string toBytes();

    uint16_t position() const { return m_position; }
    std::size_t capacity() const { return m_payload.size(); }

private:
    uint16_t headerWord(int offset) const;
    void setHeaderWord(int offset, uint16_t v);
    void need(std::size_t n) const;
    void reset();
    bool addOpt(uint16_t udpSize);

    std::array<uint8_t, kHeaderSize> m_header{};
    std::vector<uint8_t> m_payload;
    uint16_t m_position = 0;
    WireName m_questionName;
    uint16_t m_questionType;
    uint16_t m_questionClass;
    bool m_ednsRequested = false;
    bool m_ednsDo = false;
    int m_ednsRcode = 0;
    bool m_ednsAdded = false;
    std::unique_ptr<CompressionNode> m_tree;
};
