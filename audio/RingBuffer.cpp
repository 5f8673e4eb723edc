/*
 * Moves bytes through a circular array, with the free count as the single point where the two
 * sides meet. The producer copies in, advances its position and lowers the count; the consumer
 * copies out, advances its own position and raises it. Equal positions can mean empty or full, so
 * fill level is taken from the count and not from the positions.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>

// A size below 1 becomes 1, which keeps the modulo by the size valid. The ring starts with its
// whole size free.
RingBuffer::RingBuffer(QObject *parent, int size)
    : QObject(parent)
    , m_storage(new unsigned char[static_cast<size_t>(std::max(size, 1))]())
    , m_size(std::max(size, 1))
    , m_freeCount(std::max(size, 1))
{
}

RingBuffer::~RingBuffer() = default;

int RingBuffer::write(const unsigned char *data, int count)
{
    if (!data || count <= 0)
        return 0;
    // Acquire pairs with the consumer's release: the bytes it has read are no longer needed.
    const int freeCount = m_freeCount.load(std::memory_order_acquire);
    if (freeCount == 0)
        return 0;
    const int n = std::min(count, freeCount);
    // Relaxed order is enough because this position is stored only here, on the producer's side.
    const int position = m_writePosition.load(std::memory_order_relaxed);
    // Splits the copy at the end of the array: with size 8, position 6 and 5 bytes, 2 go to the
    // end and 3 to the start, and the next position is (6 + 5) % 8 = 3.
    const int first = std::min(n, m_size - position);
    std::memcpy(m_storage.get() + position, data, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(m_storage.get(), data + first, static_cast<size_t>(n - first));
    m_writePosition.store((position + n) % m_size, std::memory_order_relaxed);
    // Release publishes the copied bytes before the consumer can see them counted.
    m_freeCount.fetch_sub(n, std::memory_order_acq_rel);
    return n;
}

int RingBuffer::read(unsigned char *data, int count)
{
    if (!data || count <= 0)
        return 0;
    const int buffered = m_size - m_freeCount.load(std::memory_order_acquire);
    if (buffered <= 0)
        return 0;
    const int n = std::min(count, buffered);
    const int position = m_readPosition.load(std::memory_order_relaxed);
    const int first = std::min(n, m_size - position);
    std::memcpy(data, m_storage.get() + position, static_cast<size_t>(first));
    if (n > first)
        std::memcpy(data + first, m_storage.get(), static_cast<size_t>(n - first));
    m_readPosition.store((position + n) % m_size, std::memory_order_relaxed);
    // Space is handed back only after the bytes are copied out, so the producer cannot overwrite
    // them while they are being read.
    m_freeCount.fetch_add(n, std::memory_order_acq_rel);
    return n;
}

int RingBuffer::discard(int count)
{
    if (count <= 0)
        return 0;
    const int buffered = m_size - m_freeCount.load(std::memory_order_acquire);
    const int n = std::min(count, buffered);
    if (n <= 0)
        return 0;
    // Moves the same position that read() moves, so it must not run at the same time as a read.
    const int position = m_readPosition.load(std::memory_order_relaxed);
    m_readPosition.store((position + n) % m_size, std::memory_order_relaxed);
    m_freeCount.fetch_add(n, std::memory_order_acq_rel);
    return n;
}

int RingBuffer::getReadAvail() const
{
    return m_size - m_freeCount.load(std::memory_order_acquire);
}

int RingBuffer::getWriteAvail() const
{
    return m_freeCount.load(std::memory_order_acquire);
}
