#pragma once

#include <cstddef>
#include <cstdint>

// The Internet checksum (RFC 1071) over packet bytes, fast enough to run over
// every byte the bridge moves.
namespace InetChecksum {

// One's-complement sum of the bytes taken as big-endian 16-bit words (an odd
// last byte padded with zero), added to initial and folded to 16 bits; not
// complemented.
uint16_t sum(const uint8_t *data, size_t length, uint32_t initial = 0);

// The same sum as lwIP's checksum hook wants it: the words as the machine
// loads them from memory (in network order when stored back).
uint16_t sumInMemoryOrder(const void *data, size_t length);

// The complement of a folded sum: the value of a checksum field.
inline uint16_t finish(uint16_t folded) { return uint16_t(~folded); }

} // namespace InetChecksum
