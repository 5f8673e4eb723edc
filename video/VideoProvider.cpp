#include "VideoProvider.h"

VideoProvider::VideoProvider(QObject *parent)
    : QObject(parent)
{
}
