#include "WaveformView.h"

WaveformView::WaveformView(QQuickItem *parent)
    : QQuickItem(parent)
{
}
