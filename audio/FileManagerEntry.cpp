#include "FileManagerEntry.h"

FileManagerEntry::FileManagerEntry(QObject *parent)
    : QObject(parent)
{
}
