#include "VolumeMeterItem.h"

VolumeMeterItem::VolumeMeterItem(QQuickItem *parent)
    : QQuickItem(parent)
{
}
