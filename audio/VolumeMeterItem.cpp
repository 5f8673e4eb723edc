/*
 * Follows the level of each channel sample by sample and paints it as one or two three-coloured
 * bars on a decibel scale. process() publishes the levels through atomics and then raises m_dirty;
 * timerEvent() takes that flag down and requests a repaint, in which paint() converts the levels
 * and hands each bar to paintBar(). Several blocks between two ticks cost a single repaint.
 */
#include "VolumeMeterItem.h"

#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
const QColor kLow(QStringLiteral("#00dcb4"));

// Smoothed in double precision: in single precision the rise stalls just short of full scale.
inline double follow(double level, double x)
{
    // Rise with a time constant of about 42 ms, fall about 41.7 dB per second at 48000 Hz.
    return x > level ? level * 0.9995 + x * 0.0005 : level * 0.9999;
}

// Maps the -70 to 0 dB scale onto 0 to 1: -35 dB gives 0.5. The result stays in that range only
// because toDecibels() clamps first.
float fraction(float decibels)
{
    return (decibels + 70.0f) / 70.0f;
}
}

VolumeMeterItem::VolumeMeterItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents, true);
    setAntialiasing(false);
    m_timer = startTimer(30, Qt::CoarseTimer);
}

VolumeMeterItem::~VolumeMeterItem()
{
    emit detaching();
}

void VolumeMeterItem::setOrientation(Orientation orientation)
{
    m_orientation = static_cast<int>(orientation);
    emit orientationChanged();
}

void VolumeMeterItem::process(const short *samples, int frames, int channels)
{
    // Stored ahead of the early return, so even a block without samples can switch the layout
    // between one bar and two.
    m_channelCount.store(channels, std::memory_order_relaxed);
    if (!samples || frames <= 0)
        return;

    // The load, the loop and the store are not one atomic step, so just one thread at a time may
    // call process().
    double left = m_leftLevel.load(std::memory_order_relaxed);
    double right = m_rightLevel.load(std::memory_order_relaxed);
    if (channels == 1) {
        for (int i = 0; i < frames; ++i)
            left = follow(left, std::abs(int(samples[i])) / 32767.0);
    } else {
        for (int i = 0; i < frames; ++i) {
            left = follow(left, std::abs(int(samples[2 * i])) / 32767.0);
            right = follow(right, std::abs(int(samples[2 * i + 1])) / 32767.0);
        }
    }
    m_leftLevel.store(float(left), std::memory_order_relaxed);
    m_rightLevel.store(float(right), std::memory_order_relaxed);
    // Released after the levels are stored; the acquiring exchange in timerEvent() therefore
    // guarantees that they are visible once the flag is seen.
    m_dirty.store(true, std::memory_order_release);
}

void VolumeMeterItem::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer) {
        QQuickPaintedItem::timerEvent(event);
        return;
    }
    // Lowered before the repaint is requested, so a block arriving afterwards raises it again for
    // the next tick.
    if (m_dirty.exchange(false, std::memory_order_acq_rel))
        update();
}

float VolumeMeterItem::toDecibels(float level)
{
    if (level <= 0.0f)
        return -70.0f;
    // A level of 0.5 gives about -6 dB. A sample of -32768 can push the level just above 1, and
    // the upper clamp keeps that at 0 dB.
    return std::clamp(20.0f * std::log10(level), -70.0f, 0.0f);
}

void VolumeMeterItem::paintBar(QPainter *painter, float decibels, const QRect &area)
{
    // Three fills over each other: red to the level, yellow to -3 dB, the low colour to -6 dB.
    const float stops[3] = {decibels, std::min(decibels, -3.0f), std::min(decibels, -6.0f)};
    const QColor colours[3] = {Qt::red, Qt::yellow, kLow};
    // The order matters, as each later fill covers the start of the one before. At -10 dB all
    // three stops are equal and only the low colour remains visible; at -1 dB red and yellow show
    // at the end.
    for (int i = 0; i < 3; ++i) {
        const float f = fraction(stops[i]);
        if (m_orientation == Horizontal) {
            const int length = int(f * float(area.width()));
            painter->fillRect(QRect(area.x(), area.y(), length, area.height()), colours[i]);
        } else {
            const int h = area.height();
            // Painter y grows downwards, so the bar hangs from its top edge: h = 200 at -35 dB
            // gives top = 100 and a fill of the lower 100 rows.
            const int top = int(float(h) - f * float(h));
            painter->fillRect(QRect(area.x(), area.y() + top, area.width(), h - top), colours[i]);
        }
    }
}

void VolumeMeterItem::paint(QPainter *painter)
{
    const int w = int(width());
    const int h = int(height());
    painter->fillRect(QRect(0, 0, w, h), Qt::black);
    if (m_orientation != Horizontal && m_orientation != Vertical)
        return;

    m_leftDecibels = toDecibels(leftLevel());
    m_rightDecibels = toDecibels(rightLevel());

    if (channelCount() == 1) {
        paintBar(painter, m_leftDecibels, QRect(0, 0, w, h));
        return;
    }
    if (m_orientation == Horizontal) {
        const int rows = h / 2;
        paintBar(painter, m_leftDecibels, QRect(0, 0, w, rows));
        paintBar(painter, m_rightDecibels, QRect(0, int(std::floor(h / 2.0 + 1)), w, rows));
    } else {
        // Leaves a gap between the bars: w = 20 gives 9 columns each, at 0 to 8 and 11 to 19.
        const int columns = int(std::floor(w / 2.0 - 1));
        paintBar(painter, m_leftDecibels, QRect(0, 0, columns, h));
        paintBar(painter, m_rightDecibels, QRect(int(std::floor(w / 2.0 + 1)), 0, columns, h));
    }
}
