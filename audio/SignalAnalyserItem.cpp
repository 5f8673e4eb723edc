#include "SignalAnalyserItem.h"

SignalAnalyserItem::SignalAnalyserItem(QQuickItem *parent)
    : QQuickItem(parent)
{
}
