#pragma once

#include <QObject>

#include <atomic>
#include <memory>

// A fixed-capacity byte FIFO for one producer and one consumer that never allocates after
// construction and takes no locks, so the audio thread can use it. The positions and the free
// count are atomic: the producer and the consumer may run on different threads, and another thread
// may read the fill level at any time.
class RingBuffer : public QObject
{
    Q_OBJECT

public:
    RingBuffer(QObject *parent, int size);
    ~RingBuffer() override;

    // Appends up to count bytes; returns how many were written.
    int write(const unsigned char *data, int count);
    // Removes up to count bytes into data; returns how many were read.
    int read(unsigned char *data, int count);
    // Gives up to count of the oldest bytes without copying them; returns how many. Consumer side.
    int discard(int count);

    int getReadAvail() const;
    int getWriteAvail() const;
    int size() const { return m_size; }

signals:
    void ready();
    void dataWritten(int numBytes);

private:
    std::unique_ptr<unsigned char[]> m_storage;
    const int m_size;
    std::atomic<int> m_readPosition{0};
    std::atomic<int> m_writePosition{0};
    std::atomic<int> m_freeCount;
};
