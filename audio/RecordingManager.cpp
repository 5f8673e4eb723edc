#include "RecordingManager.h"

RecordingManager::RecordingManager(QObject *parent)
    : QObject(parent)
{
}
