#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A first-in first-out queue of datagrams with a fixed number of slots, each
// as large as the largest datagram, allocated once. A writer asks for a slot,
// fills it and commits its length; the reader takes packets in order.
class PacketQueue
{
public:
    PacketQueue(size_t slots, size_t mtu);

    size_t mtu() const { return m_mtu; }
    size_t count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

    // A buffer of mtu() bytes for the next packet, or nullptr when full.
    uint8_t *beginWrite();
    void commitWrite(size_t length);

    // The oldest packet; valid until pop().
    const uint8_t *front(size_t &length) const;
    void pop();

private:
    std::vector<uint8_t> m_storage;
    std::vector<size_t> m_lengths;
    size_t m_mtu;
    size_t m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
};
