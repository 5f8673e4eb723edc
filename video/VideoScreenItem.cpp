#include "VideoScreenItem.h"

VideoScreenItem::VideoScreenItem(QQuickItem *parent)
    : QQuickItem(parent)
{
}
