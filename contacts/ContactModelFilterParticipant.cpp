#include "ContactModelFilterParticipant.h"

ContactModelFilterParticipant::ContactModelFilterParticipant(QObject *parent)
    : QSortFilterProxyModel(parent)
{
}
