#include "AudioPlayer.h"

AudioPlayer::AudioPlayer(QObject *parent)
    : QObject(parent)
{
}
