#pragma once

#include <cstddef>
#include <cstdint>

// Splits a fuzzer's input into a sequence of datagrams: each is a 16-bit little-endian length and
// that many bytes (cut at the end of the input), optionally preceded by one byte of choice.
class FuzzInput
{
public:
    FuzzInput(const std::uint8_t *data, std::size_t size)
        : m_data(data), m_size(size)
    {
    }

    bool atEnd() const { return m_offset >= m_size; }

    std::uint8_t byte()
    {
        return m_offset < m_size ? m_data[m_offset++] : 0;
    }

    // The next datagram; its length is at most 65535.
    const std::uint8_t *datagram(int *length)
    {
        const int wanted = byte() | byte() << 8;
        const std::size_t left = m_size - (m_offset < m_size ? m_offset : m_size);
        const int taken = int(left < std::size_t(wanted) ? left : std::size_t(wanted));
        const std::uint8_t *start = m_data + (m_offset < m_size ? m_offset : m_size);
        m_offset += std::size_t(taken);
        *length = taken;
        return start;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};
