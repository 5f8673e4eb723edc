#include "AudioKernel.h"

AudioKernel::AudioKernel(QObject *parent)
    : QObject(parent)
{
}

void AudioKernel::setRecordingManager(RecordingManager *recordingManager)
{
    m_recordingManager = recordingManager;
}

void AudioKernel::setSessionManager(SessionManager *sessionManager)
{
    m_sessionManager = sessionManager;
}
