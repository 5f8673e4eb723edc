#include "SceneSearch.h"

#include <QQuickItem>

QQuickItem *SceneSearch::findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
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
