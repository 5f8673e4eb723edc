#pragma once

#include <QObject>

class RecordingManager;
class SessionManager;

// Placeholder until its own issue lands: only the members the wiring and the QML need.
class AudioKernel : public QObject
{
    Q_OBJECT

public:
    explicit AudioKernel(QObject *parent = nullptr);
    void setRecordingManager(RecordingManager *recordingManager);
    void setSessionManager(SessionManager *sessionManager);

private:
    RecordingManager *m_recordingManager = nullptr;
    SessionManager *m_sessionManager = nullptr;
};
