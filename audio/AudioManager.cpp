#include "AudioManager.h"

AudioManager::AudioManager(QObject *parent)
    : QObject(parent)
{
}
