#include "VideoScreen.h"

VideoScreen::VideoScreen(QQuickItem *parent)
    : QQuickItem(parent)
{
}
