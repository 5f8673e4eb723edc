/*
 * Keeps a list of wanted port pairs and connects them again on a timer, so a wire comes back after
 * a client drops and remakes its ports. A command either adds a pair or only asks, and both end in
 * the same pass the timer runs. That pass lists the server's ports afresh, turns each end of a
 * pair into the real port names that match, and connects each source to each destination. Nothing
 * here takes a wire away again.
 */
#include "JackWires.h"

#include <QRegularExpression>
#include <QStringList>

#include <jack/jack.h>

#include <cerrno>

namespace {

QStringList allPorts(jack_client_t *client)
{
    QStringList names;
    // JACK returns null, not an empty array, when there are no ports. The array ends with a null
    // entry and is released as a whole with jack_free.
    if (const char **ports = jack_get_ports(client, nullptr, nullptr, 0)) {
        for (const char **p = ports; *p; ++p)
            names.append(QString::fromUtf8(*p));
        jack_free(ports);
    }
    return names;
}

// The ports named "Client:port" or "Client-NN:port"; with a leading "=", that port alone (two
// clients of one name on one server get the same name with and without the number).
QStringList resolve(const QString &port, const QStringList &ports)
{
    if (port.startsWith(QLatin1Char('=')))
        return ports.contains(port.mid(1)) ? QStringList{port.mid(1)} : QStringList();
    const int colon = port.indexOf(QLatin1Char(':'));
    // Both halves are escaped, so only the optional number is a pattern: "Tallowmere:inport 0"
    // matches "Tallowmere-01:inport 0" but not "Tallowmere-x:inport 0".
    const QRegularExpression any(QStringLiteral("^%1(-\\d+)?:%2$")
                                     .arg(QRegularExpression::escape(port.left(colon)),
                                          QRegularExpression::escape(port.mid(colon + 1))));
    QStringList found;
    for (const QString &candidate : ports) {
        if (any.match(candidate).hasMatch())
            found.append(candidate);
    }
    return found;
}

} // namespace

JackWires::JackWires(jack_client_t *client)
    : m_client(client)
{
    QObject::connect(&m_keeper, &QTimer::timeout, [this] { rewire(); });
    m_keeper.start(100);
}

bool JackWires::handle(const QJsonObject &command, QJsonObject *answer)
{
    const QString cmd = command.value(QStringLiteral("cmd")).toString();
    if (cmd == QLatin1String("wire")) {
        m_wires.emplace_back(command.value(QStringLiteral("from")).toString(),
                             command.value(QStringLiteral("to")).toString());
    } else if (cmd != QLatin1String("wired")) {
        return false;
    }
    *answer = QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("wired"), rewire()}};
    return true;
}

bool JackWires::rewire()
{
    if (!m_client)
        return false;
    const QStringList ports = allPorts(m_client);
    bool all = true;
    for (const auto &wire : m_wires) {
        const QStringList sources = resolve(wire.first, ports);
        const QStringList destinations = resolve(wire.second, ports);
        // An end that has no port yet makes the answer false, but the remaining wires are still
        // made in this pass.
        if (sources.isEmpty() || destinations.isEmpty()) {
            all = false;
            continue;
        }
        for (const QString &source : sources) {
            for (const QString &destination : destinations) {
                const int r = jack_connect(m_client, source.toUtf8().constData(), destination.toUtf8().constData());
                // EEXIST means the pair is already connected, the usual result on a repeated pass,
                // so it counts as success.
                all = (r == 0 || r == EEXIST) && all;
            }
        }
    }
    return all;
}
