#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <QScreen>

// One screen of the computer as the screen chooser offers it: the screen itself, its logical size
// and a screenshot for the thumbnail.
class VideoScreen : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QImage screenshot READ screenshot WRITE setScreenshot NOTIFY screenshotChanged)
    Q_PROPERTY(QSize size READ size WRITE setSize NOTIFY sizeChanged)

public:
    explicit VideoScreen(QObject *parent = nullptr);

    // A description of the screen with its size and a screenshot of exactly the area it covers.
    static VideoScreen *fromScreen(QScreen *screen, QObject *parent);

    QImage screenshot() const { return m_screenshot; }
    void setScreenshot(const QImage &screenshot);
    QSize size() const { return m_size; }
    void setSize(const QSize &size);
    // Not owned; cleared by Qt when the screen goes away.
    QScreen *screen() const { return m_screen; }
    void setScreen(QScreen *screen) { m_screen = screen; }

signals:
    void screenshotChanged();
    void sizeChanged();

private:
    QImage m_screenshot;
    QSize m_size{-1, -1};
    QPointer<QScreen> m_screen;
};
