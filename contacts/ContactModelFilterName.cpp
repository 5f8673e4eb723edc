#include "ContactModelFilterName.h"

ContactModelFilterName::ContactModelFilterName(QObject *parent)
    : QSortFilterProxyModel(parent)
{
}
