/*
 * Ends the process with _exit when teardown outlasts its bound. start() launches one detached
 * thread that sleeps until a deadline, while hold() and resume() change the shared State under its
 * mutex and wake that thread to look again.
 */
#include "ShutdownWatchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct State
{
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    // A flag, not a count: one resume() ends any number of holds.
    bool held = false;
    int boundMs = 0;
    int exitCode = 0;
    Clock::time_point deadline;
};

State &state()
{
    // Never destroyed: the watchdog thread may still wait on it while static objects go.
    static State *s = new State;
    return *s;
}

void watch()
{
    State &s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        if (s.held) {
            s.changed.wait(guard);
            continue;
        }
        // A wait can time out just as resume() moves the deadline, so both the hold and the clock
        // are checked again under the lock before the process is ended.
        if (s.changed.wait_until(guard, s.deadline) == std::cv_status::timeout && !s.held
            && Clock::now() >= s.deadline) {
            std::fprintf(stderr, "Tallowmere - The quit took longer than %d ms; ending now\n", s.boundMs);
            // _exit does not flush stdio buffers, so the message is pushed out first.
            std::fflush(stderr);
            _exit(s.exitCode);
        }
    }
}

} // namespace

void ShutdownWatchdog::start(int boundMs, int exitCode)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // A second start() changes neither the bound nor the exit code.
        if (s.started)
            return;
        s.started = true;
        s.boundMs = boundMs;
        s.exitCode = exitCode;
        s.deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    }
    std::thread(watch).detach();
}

void ShutdownWatchdog::hold()
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.started)
        return;
    s.held = true;
    s.changed.notify_all();
}

void ShutdownWatchdog::resume()
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.started || !s.held)
        return;
    s.held = false;
    s.deadline = Clock::now() + std::chrono::milliseconds(s.boundMs);
    s.changed.notify_all();
}
