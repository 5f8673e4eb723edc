/*
 * Keeps CameraScanner's back-end lock on a separate thread, which polls every 5 ms for the release
 * flag or the timeout. Two atomics link the threads: one reports the lock taken, the other asks
 * for its release.
 */
#include "CameraBackEndHolder.h"

#include "CameraScanner.h"

#include <QElapsedTimer>
#include <QMutexLocker>

#include <chrono>

CameraBackEndHolder::CameraBackEndHolder(int timeoutMs)
{
    m_thread = std::thread([this, timeoutMs] {
        QMutexLocker lock(&CameraScanner::backEndLock());
        m_holding = true;
        QElapsedTimer held;
        held.start();
        while (!m_release && (timeoutMs < 0 || held.elapsed() < timeoutMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // A scan under way has the lock first: it ends by itself.
    while (!m_holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CameraBackEndHolder::~CameraBackEndHolder()
{
    release();
}

void CameraBackEndHolder::release()
{
    m_release = true;
    // False after the first join, so the destructor can follow an explicit release().
    if (m_thread.joinable())
        m_thread.join();
}
