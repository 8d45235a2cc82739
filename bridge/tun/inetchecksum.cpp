#include "bridge/tun/inetchecksum.h"

#include <cstring>

namespace InetChecksum {

namespace {

uint32_t fold64(uint64_t s)
{
    s = (s & 0xFFFFFFFFu) + (s >> 32);
    s = (s & 0xFFFFFFFFu) + (s >> 32);
    uint32_t t = uint32_t(s);
    t = (t & 0xFFFF) + (t >> 16);
    t = (t & 0xFFFF) + (t >> 16);
    return t;
}

// One's-complement sums do not depend on the byte order of the words, as
// long as the result is swapped back the same way (RFC 1071, 2.B): add the
// bytes as native 32-bit words into 64-bit accumulators, several at a time,
// and fold once at the end.
uint32_t nativeSum(const uint8_t *d, size_t n)
{
    uint64_t a = 0, b = 0, c = 0, e = 0;
    while (n >= 32) {
        uint32_t w[8];
        std::memcpy(w, d, 32);
        a += uint64_t(w[0]) + w[4];
        b += uint64_t(w[1]) + w[5];
        c += uint64_t(w[2]) + w[6];
        e += uint64_t(w[3]) + w[7];
        d += 32;
        n -= 32;
    }
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, d, 4);
        a += w;
        d += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, d, 2);
        b += w;
        d += 2;
        n -= 2;
    }
    if (n) {
        // The odd byte is the first byte of a word whose second byte is 0.
        uint8_t last[2] = {d[0], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        c += w;
    }
    // Each accumulator takes at most two 32-bit words per 32 bytes: no
    // overflow below 2^31 bytes, far beyond any packet.
    return fold64(a) + fold64(b) + fold64(c) + fold64(e);
}

uint16_t foldTo16(uint32_t s)
{
    s = (s & 0xFFFF) + (s >> 16);
    s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

uint16_t toBigEndianWords(uint16_t native)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return uint16_t(native << 8 | native >> 8);
#else
    return native;
#endif
}

} // namespace

uint16_t sum(const uint8_t *data, size_t length, uint32_t initial)
{
    const uint16_t native = foldTo16(nativeSum(data, length));
    return foldTo16(uint32_t(toBigEndianWords(native)) + foldTo16(initial));
}

uint16_t sumInMemoryOrder(const void *data, size_t length)
{
    return foldTo16(nativeSum(static_cast<const uint8_t *>(data), length));
}

} // namespace InetChecksum
