#include "Participant.h"

Participant::Participant(QObject *parent)
    : QObject(parent)
{
}
