/*
 * Declares a Qt Quick item that shows a file it does not own and redraws on the file's signal or,
 * if asked, on a timer.
 */
#pragma once

#include <QColor>
#include <QPointer>
#include <QQuickItem>

class AudioFile;

// The static waveform of an AudioFile: one sample per even column, a centre line per channel.
class WaveformView : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(AudioFile *file READ file WRITE setFile NOTIFY fileChanged)
    Q_PROPERTY(bool autoRefresh READ autoRefresh WRITE setAutoRefresh NOTIFY autoRefreshChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool showCenterLine READ showCenterLine WRITE setShowCenterLine NOTIFY showCenterLineChanged)

public:
    explicit WaveformView(QQuickItem *parent = nullptr);
    ~WaveformView() override;

    AudioFile *file() const { return m_file; }
    void setFile(AudioFile *file);
    // Derived from the timer id, so there is no separate flag to keep in step with it.
    bool autoRefresh() const { return m_timer != -1; }
    void setAutoRefresh(bool autoRefresh);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    bool showCenterLine() const { return m_showCenterLine; }
    void setShowCenterLine(bool show);

signals:
    void fileChanged();
    void autoRefreshChanged();
    void colorChanged();
    void showCenterLineChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *data) override;
    void timerEvent(QTimerEvent *event) override;

private:
    // Becomes null by itself when the file is destroyed, after which the item paints as if no file
    // were set.
    QPointer<AudioFile> m_file;
    // Kept so that setFile() can cut exactly this link when the file changes.
    QMetaObject::Connection m_framesConnection;
    QColor m_color = Qt::white;
    bool m_showCenterLine = true;
    // -1 means no timer is running; setAutoRefresh() relies on it to avoid starting a second one.
    int m_timer = -1;
};
