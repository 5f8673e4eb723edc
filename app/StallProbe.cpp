/*
 * Detects a blocked event loop by comparing the time between two timer firings with the timer's
 * interval.
 */
#include "StallProbe.h"

#include <QByteArray>

StallProbe::StallProbe(int intervalMs, QObject *parent)
    : QObject(parent)
{
    // A coarse timer may be moved by up to 5 % on purpose, which would read as a stall.
    m_timer.setTimerType(Qt::PreciseTimer);
    // An interval of 0 would fire whenever the loop is idle, so 1 ms is the least.
    m_timer.setInterval(qMax(1, intervalMs));
    connect(&m_timer, &QTimer::timeout, this, &StallProbe::fired);
}

StallProbe *StallProbe::fromEnvironment(QObject *parent)
{
    if (!qEnvironmentVariableIsSet(kVariable))
        return nullptr;
    bool ok = false;
    int interval = qEnvironmentVariableIntValue(kVariable, &ok);
    // Text, zero and negative numbers all select the default of 10 ms.
    if (!ok || interval <= 0)
        interval = kDefaultIntervalMs;
    auto *probe = new StallProbe(interval, parent);
    probe->start();
    return probe;
}

void StallProbe::start()
{
    m_clock.start();
    m_last = 0;
    m_timer.start();
}

void StallProbe::stop()
{
    m_timer.stop();
}

void StallProbe::reset()
{
    m_longest = 0;
    m_firings = 0;
}

qint64 StallProbe::takeLongestStall()
{
    const qint64 longest = m_longest;
    reset();
    return longest;
}

void StallProbe::fired()
{
    const qint64 now = m_clock.elapsed();
    // With a 10 ms interval, a firing at 175 ms after one at 50 ms is 115 ms late, enough to be
    // reported.
    const qint64 late = now - m_last - m_timer.interval();
    m_last = now;
    ++m_firings;
    if (late > m_longest)
        m_longest = late;
    if (late > kReportMs)
        emit stalled(late);
}
