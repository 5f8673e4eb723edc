#pragma once

#include <QQuickPaintedItem>

#include <atomic>

// A level meter fed with 16-bit blocks from the audio thread. The audio thread only updates a few
// atomic values; a 30 ms timer on the GUI thread repaints when new levels arrived.
class VolumeMeterItem : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(Orientation orientation READ orientation WRITE setOrientation NOTIFY orientationChanged)

public:
    enum Orientation { Horizontal = 0, Vertical = 1 };
    Q_ENUM(Orientation)

    explicit VolumeMeterItem(QQuickItem *parent = nullptr);
    ~VolumeMeterItem() override;

    Orientation orientation() const { return static_cast<Orientation>(m_orientation); }
    void setOrientation(Orientation orientation);

    // Audio thread: one block of interleaved samples; channels 1 reads single samples, any other
    // value stereo pairs.
    void process(const short *samples, int frames, int channels);

    void paint(QPainter *painter) override;

    float leftLevel() const { return m_leftLevel.load(std::memory_order_relaxed); }
    float rightLevel() const { return m_rightLevel.load(std::memory_order_relaxed); }
    int channelCount() const { return m_channelCount.load(std::memory_order_relaxed); }
    // Level in dB as painted: 20 log10(level), held within -70 and 0.
    static float toDecibels(float level);

signals:
    void orientationChanged();
    // Emitted first thing in the destructor: whoever feeds this item from the audio thread drops
    // its reference here (directly, under its lock), before any part of the item is torn down.
    void detaching();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void paintBar(QPainter *painter, float decibels, const QRect &area);

    // Kept as a plain int: QML may hand over any value, which paints only the background.
    int m_orientation = Horizontal;
    std::atomic<bool> m_dirty{false};
    std::atomic<int> m_channelCount{0};
    std::atomic<float> m_leftLevel{0.0f};
    std::atomic<float> m_rightLevel{0.0f};
    float m_leftDecibels = -70.0f;
    float m_rightDecibels = -70.0f;
    int m_timer = 0;
};
