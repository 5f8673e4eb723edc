#pragma once

// Bounds the application's end. Once started (when the event loop has ended), the process ends
// by _exit with the loop's exit code if it is still tearing down when the bound runs out: a sound
// server or a camera driver that stopped answering must not keep a closed application running.
// The countdown is held while something is being written that must not be cut off (a take) and
// starts again in full after it. Until start(), hold() and resume() do nothing.
class ShutdownWatchdog
{
public:
    static void start(int boundMs, int exitCode);
    static void hold();
    static void resume();
};
