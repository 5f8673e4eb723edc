#pragma once

#include <QRectF>
#include <QString>

class QQuickItem;

// Finding the items of a real window by name, for tests and benchmarks that click through it.
class SceneSearch
{
public:
    // The first item of the item tree under root (root included) with that object name.
    static QQuickItem *findItem(QQuickItem *root, const QString &name);
    // The row of a list, by the rows' object name, that shows the given person (its "name").
    static QQuickItem *findRow(QQuickItem *root, const QString &rowName, const QString &person);
    // Waits until the item is visible, enabled, opaque and has stood still for stillMs, and gives
    // its place in the scene; an empty rectangle when that does not happen within timeoutMs or the
    // item goes away. A page that lays itself out again (the queue after a person joins it) moves
    // a button a click aimed a moment earlier would miss.
    static QRectF whenStill(QQuickItem *item, int stillMs, int timeoutMs);
};
