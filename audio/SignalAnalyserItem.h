#pragma once

#include <QColor>
#include <QMutex>
#include <QQuickItem>

#include <vector>

// The scrolling scope of the recording signal. The audio thread appends each block's values
// under the item's lock; neither side waits for the other: the renderer keeps the previous picture
// and the audio thread leaves the block out when the lock is busy.
class SignalAnalyserItem : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int bufferSize READ bufferSize WRITE setBufferSize NOTIFY bufferSizeChanged)
    Q_PROPERTY(float updatePeriod READ updatePeriod WRITE setUpdatePeriod NOTIFY updatePeriodChanged)

public:
    explicit SignalAnalyserItem(QQuickItem *parent = nullptr);
    ~SignalAnalyserItem() override;

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    int bufferSize() const;
    void setBufferSize(int size);
    float updatePeriod() const { return m_updatePeriod; }
    void setUpdatePeriod(float period);

    // Audio thread: one block of the solo and session tracks (interleaved stereo).
    void process(const short *solo, const short *session, int frames);
    // A copy of the values kept, oldest first.
    std::vector<qint16> history() const;

public slots:
    void clear();

signals:
    void colorChanged();
    void bufferSizeChanged();
    void updatePeriodChanged();
    // Emitted first thing in the destructor: the feeder drops its reference here.
    void detaching();

protected:
    // Held by whoever reads or changes the history; the audio thread only ever tries it.
    QMutex &historyLock() const { return m_lock; }
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *data) override;
    void timerEvent(QTimerEvent *event) override;

private:
    QColor m_color = Qt::white;
    float m_updatePeriod = 30.0f;
    int m_timer = 0;

    mutable QMutex m_lock;
    int m_bufferSize = 1024;
    std::vector<qint16> m_history;
};
