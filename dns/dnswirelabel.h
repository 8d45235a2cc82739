#pragma once

#include <string>

// One label of a DNS name: 0 to 63 bytes. Labels compare without regard to
// ASCII letter case, as DNS names do.
class WireLabel
{
public:
    static constexpr std::size_t kMaxSize = 63;

    WireLabel() = default;
    // Throws std::out_of_range "label too long" for more than 63 bytes.
    explicit WireLabel(std::string bytes);

    const std::string &bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

    // Letters a-z fold to A-Z, then bytes compare as signed 8-bit values; a
    // prefix sorts before the longer label.
    bool operator<(const WireLabel &other) const;
    bool operator==(const WireLabel &other) const { return !(*this < other) && !(other < *this); }
    bool operator!=(const WireLabel &other) const { return !(*this == other); }

private:
    std::string m_bytes;
};
