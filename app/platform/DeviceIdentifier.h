#pragma once

#include <QByteArray>
#include <QString>

// A stable text naming this machine to the service. It is derived from the machine id with a
// keyed hash, so the service never learns the raw id and other programs' identifiers cannot be
// matched with ours. Empty where the machine has no id.
class DeviceIdentifier
{
public:
    static QString current();
    // The identifier for the given machine id (surrounding white space ignored); empty for none.
    static QString fromMachineId(const QByteArray &machineId);

private:
    DeviceIdentifier() = delete;
};
