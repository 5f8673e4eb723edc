#pragma once

#include <QObject>
#include <QString>

class QCamera;

// Placeholder until its own issue lands: only the members the wiring, the QML and the session
// manager need. It keeps the state the session manager drives (source, enabled, camera) and
// captures nothing.
class VideoProvider : public QObject
{
    Q_OBJECT

public:
    enum VideoSource { Camera = 0, Screen = 1 };
    Q_ENUM(VideoSource)

    explicit VideoProvider(QObject *parent = nullptr);
    ~VideoProvider() override;

    void refreshScreens() {}
    void setPreviewOnly(bool previewOnly) { m_previewOnly = previewOnly; }
    int source() const { return m_source; }
    void setSource(int source) { m_source = source; }
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // Takes ownership of the camera (null for none); the previous one is released.
    void setCamera(QCamera *camera);
    QCamera *camera() const { return m_camera; }
    QString pixelFormat() const { return QString(); }
    QString frameResolution() const { return QString(); }

signals:
    void enabledChanged();

private:
    bool m_previewOnly = false;
    int m_source = Camera;
    bool m_enabled = false;
    QCamera *m_camera = nullptr;
};
