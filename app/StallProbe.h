#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Measures how long the event loop of the thread it lives on (the GUI thread) is kept from
// running: a timer that should fire every interval records how late each of its firings comes.
// For tests and benchmarks; the application starts one only when the environment variable
// TALLOWMERE_STALL_PROBE is set (to the interval in milliseconds, or to anything else for the
// default), and then writes every stall over kReportMs and the longest one at exit to the standard
// error stream.
class StallProbe : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultIntervalMs = 10;
    // Stalls the application reports as they happen.
    static constexpr qint64 kReportMs = 100;
    static constexpr const char *kVariable = "TALLOWMERE_STALL_PROBE";

    explicit StallProbe(int intervalMs = kDefaultIntervalMs, QObject *parent = nullptr);

    // The probe the environment asks for, started, or null when the variable is not set.
    static StallProbe *fromEnvironment(QObject *parent = nullptr);

    void start();
    void stop();
    bool running() const { return m_timer.isActive(); }
    int interval() const { return m_timer.interval(); }

    // The longest delay, in milliseconds, past a firing's due time since the start or the last
    // reset; a stall still under way counts once the loop runs again.
    qint64 longestStall() const { return m_longest; }
    // The number of firings that were due since the start or the last reset.
    int firings() const { return m_firings; }
    void reset();
    // longestStall(), then reset().
    qint64 takeLongestStall();

signals:
    // A firing came this many milliseconds late, over the report threshold.
    void stalled(qint64 milliseconds);

private:
    void fired();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    int m_firings = 0;
};
