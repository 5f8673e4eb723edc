#pragma once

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
};
