/*
 * Orders labels without regard to ASCII letter case and rejects labels over 63 bytes at
 * construction. The header's equality operators are built on this ordering.
 */
#include "dns/dnswirelabel.h"

#include <stdexcept>

namespace {

// Only a-z fold. The result is signed, so bytes 0x80 and above sort before every ASCII byte.
signed char folded(char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return static_cast<signed char>(c);
}

} // namespace

WireLabel::WireLabel(std::string bytes)
    : m_bytes(std::move(bytes))
{
    if (m_bytes.size() > kMaxSize)
        throw std::out_of_range("label too long");
}

bool WireLabel::operator<(const WireLabel &other) const
{
    const std::size_t n = std::min(m_bytes.size(), other.m_bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        const signed char a = folded(m_bytes[i]);
        const signed char b = folded(other.m_bytes[i]);
        if (a != b)
            return a < b;
    }
    return m_bytes.size() < other.m_bytes.size();
}
