#pragma once

#include "dns/dnswirename.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RRGen;

// Reads one received DNS message (RFC 1035, EDNS of RFC 6891). Malformed
// content throws std::runtime_error, a read past the message std::out_of_range.
class WireReader
{
public:
    enum Section : uint8_t { Answer = 1, Authority = 2, Additional = 3 };

    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxNameSize = 255;
    static constexpr int kMaxPointerHops = 127;

    // Reads the header, the first question and the EDNS information of an OPT
    // record in the last position of the message.
    WireReader(const uint8_t *data, uint16_t size);

    uint16_t id() const { return headerWord(0); }
    uint16_t flags() const { return headerWord(2); }
    uint16_t questionCount() const { return headerWord(4); }
    uint16_t answerCount() const { return headerWord(6); }
    uint16_t authorityCount() const { return headerWord(8); }
    uint16_t additionalCount() const { return headerWord(10); }

    const WireName &questionName() const { return m_questionName; }
    uint16_t questionType() const { return m_questionType; }
    uint16_t questionClass() const { return m_questionClass; }

    bool ednsPresent() const { return m_ednsPresent; }
    uint16_t ednsUdpSize() const { return m_ednsUdpSize; }
    uint8_t ednsVersion() const { return m_ednsVersion; }
    bool ednsDo() const { return m_ednsDo; }

    uint16_t position() const { return m_position; }
    uint16_t payloadSize() const { return static_cast<uint16_t>(m_payload.size()); }
    uint16_t recordsRead() const { return m_recordsRead; }
    // Payload position where the data of the record being read ends.
    uint16_t dataEnd() const { return m_dataEnd; }

    // A name at the read position, or at pos (which is advanced instead).
    // Pointers must point before themselves and after the header.
    WireName readName();
    WireName readName(uint16_t &pos) const;

    std::string readBlob(uint16_t n);
    std::string readBlob(uint16_t n, uint16_t &pos) const;
    uint8_t read8();
    uint16_t read16();
    uint32_t read32();

    // The next resource record after the question; false once the counted
    // records have been read or the payload ends. The record data must use
    // exactly its RDLENGTH bytes.
    bool readRecord(Section &section, WireName &name, uint16_t &type, uint32_t &ttl,
                    std::unique_ptr<RRGen> &content);

private:
    uint16_t headerWord(int offset) const;
    void need(uint32_t pos, uint32_t n) const;
    void detectEdns();

    std::array<uint8_t, kHeaderSize> m_header{};
    std::vector<uint8_t> m_payload;
    uint16_t m_position = 0;
    WireName m_questionName;
    uint16_t m_questionType = 0;
    uint16_t m_questionClass = 0;
    uint16_t m_ednsUdpSize = 0;
    uint8_t m_ednsVersion = 0;
    bool m_ednsDo = false;
    bool m_ednsPresent = false;
    uint16_t m_recordsRead = 0;
    uint16_t m_dataEnd = 0;
};
