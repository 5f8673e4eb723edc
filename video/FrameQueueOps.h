#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QVideoFrame>

// The video frame queues of providers and participants: each guarded by a lock of its own and
// bounded, so neither a fast camera nor a flood from the network can make them grow.
namespace FrameQueueOps {

inline bool hasFrames(QMutex &lock, const QQueue<QVideoFrame> &queue)
{
    QMutexLocker guard(&lock);
    return !queue.isEmpty();
}

// Queues the frame and gives up the oldest beyond maxFrames; returns how many were given up.
inline int enqueueBounded(QMutex &lock, QQueue<QVideoFrame> &queue, const QVideoFrame &frame, int maxFrames)
{
    QMutexLocker guard(&lock);
    queue.enqueue(frame);
    int dropped = 0;
    for (; queue.size() > maxFrames; ++dropped)
        queue.dequeue();
    return dropped;
}

inline QVideoFrame dequeueOrNull(QMutex &lock, QQueue<QVideoFrame> &queue)
{
    QMutexLocker guard(&lock);
    return queue.isEmpty() ? QVideoFrame() : queue.dequeue();
}

} // namespace FrameQueueOps
