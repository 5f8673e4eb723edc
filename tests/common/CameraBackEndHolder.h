#pragma once

#include <atomic>
#include <thread>

// Holds the camera back-end's lock on a thread of its own, as a camera scan or the back-end's
// first load does: from the construction (which returns once the lock is held) until release(),
// the destruction, or the end of the given time.
class CameraBackEndHolder
{
public:
    // timeoutMs < 0: held until released.
    explicit CameraBackEndHolder(int timeoutMs = -1);
    ~CameraBackEndHolder();
    CameraBackEndHolder(const CameraBackEndHolder &) = delete;
    CameraBackEndHolder &operator=(const CameraBackEndHolder &) = delete;

    // Lets go of the lock; returns once the thread has.
    void release();

private:
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};
