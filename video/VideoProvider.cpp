#include "VideoProvider.h"

#include <QCamera>

VideoProvider::VideoProvider(QObject *parent)
    : QObject(parent)
{
}

VideoProvider::~VideoProvider()
{
    delete m_camera;
}

void VideoProvider::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

void VideoProvider::setCamera(QCamera *camera)
{
    if (m_camera == camera)
        return;
    delete m_camera;
    m_camera = camera;
}
