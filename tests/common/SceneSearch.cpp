/*
 * Searches a Qt Quick item tree depth first for an item by object name, or for a list row by
 * object name and its "name" property, and waits for an item to stop moving. The usual path is to
 * find an item and pass it to whenStill(), whose rectangle is in scene coordinates.
 */
#include "SceneSearch.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QtTest/QTest>

QQuickItem *SceneSearch::findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    // An item is tested before its children, and one child's whole subtree before the next child,
    // so the first match in that order wins.
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem *SceneSearch::findRow(QQuickItem *root, const QString &rowName, const QString &person)
{
    if (!root)
        return nullptr;
    if (root->objectName() == rowName && root->property("name").toString() == person)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findRow(child, rowName, person))
            return found;
    }
    return nullptr;
}

QRectF SceneSearch::whenStill(QQuickItem *item, int stillMs, int timeoutMs)
{
    // The wait runs the event loop, in which the item may be deleted; the QPointer then turns null
    // instead of dangling.
    const QPointer<QQuickItem> target(item);
    QRectF last;
    QElapsedTimer still;
    const bool settled = QTest::qWaitFor([&] {
        if (!target || !target->isVisible() || !target->isEnabled() || target->opacity() <= 0.99)
            return false;
        const QRectF at = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
        // Each move restarts the clock. The isValid() test starts it on the first pass, even if
        // the item's rectangle happens to equal the empty starting value.
        if (at != last || !still.isValid()) {
            last = at;
            still.start();
            return false;
        }
        return still.elapsed() >= stillMs;
    }, timeoutMs);
    return settled && target ? last : QRectF();
}
