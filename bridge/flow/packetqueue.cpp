/*
 * A ring of equal slots in one buffer: the next free slot is (head + count) mod slots, at offset
 * slot * mtu. With 4 slots, head 3 and count 2, the next write goes to slot 1.
 */
#include "bridge/flow/packetqueue.h"

PacketQueue::PacketQueue(size_t slots, size_t mtu)
    : m_storage(slots * mtu), m_lengths(slots), m_mtu(mtu), m_slots(slots)
{
}

uint8_t *PacketQueue::beginWrite()
{
    if (m_count == m_slots)
        return nullptr;
    return m_storage.data() + ((m_head + m_count) % m_slots) * m_mtu;
}

void PacketQueue::commitWrite(size_t length)
{
    // Same index as beginWrite, since nothing moves head or count between the two calls.
    m_lengths[(m_head + m_count) % m_slots] = length;
    ++m_count;
}

const uint8_t *PacketQueue::front(size_t &length) const
{
    if (m_count == 0)
        return nullptr;
    length = m_lengths[m_head];
    return m_storage.data() + m_head * m_mtu;
}

void PacketQueue::pop()
{
    if (m_count == 0)
        return;
    m_head = (m_head + 1) % m_slots;
    --m_count;
}
