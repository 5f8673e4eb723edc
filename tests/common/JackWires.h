#pragma once

#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <utility>
#include <vector>

typedef struct _jack_client jack_client_t;

// The wires a JACK test probe keeps between ports of its server. A client under test that
// restarts its stream makes new ports, so every wire is made again every 100 ms while it is
// missing; a client that restarts before its old instance is gone comes back as "Name-01", and a
// wire to "Name:port" goes to whichever instance is there.
//
// Answers the probes' JSON commands {"cmd": "wire", "from", "to"} (a wire is added) and
// {"cmd": "wired"} with {"ok": true, "wired": whether every wire is connected now}.
class JackWires
{
public:
    explicit JackWires(jack_client_t *client);

    // True when the command was one of the two above; *answer is then its answer.
    bool handle(const QJsonObject &command, QJsonObject *answer);
    // Connects what is missing; true when every wire is connected.
    bool rewire();

private:
    jack_client_t *m_client;
    std::vector<std::pair<QString, QString>> m_wires;
    QTimer m_keeper;
};
