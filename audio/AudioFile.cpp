#include "AudioFile.h"

AudioFile::AudioFile(QObject *parent)
    : QObject(parent)
{
}
