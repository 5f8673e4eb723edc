/*
 * Carries out one blocking port-mapping exchange with the gateway through miniupnpc and hands the
 * outcome back as a signal. map() passes the request number through untouched and exchange() does
 * the work: discovery, choice of gateway, external address, then the mappings. A step that fails
 * logs its reason and returns the result before it is marked as mapped. Nothing is kept between
 * calls.
 */
#include "UpnpMapper.h"

#include "Logger.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace {

void log(const QString &line)
{
    // The console takes lines from any thread.
    Logger::instance()->setConsole(QStringLiteral("SocketManager - ") + line);
}

// Releases what one UPnP attempt obtained from miniupnpc, whichever way it ends.
struct UpnpResources {
    UPNPDev *devices = nullptr;
    UPNPUrls urls{};
    bool urlsFilled = false;
    ~UpnpResources()
    {
        if (urlsFilled)
            FreeUPNPUrls(&urls);
        if (devices)
            freeUPNPDevlist(devices);
    }
};

} // namespace

UpnpMapper::UpnpMapper(QObject *parent)
    : QObject(parent)
{
    // finished() carries a Result across threads through a queued connection, which needs the type
    // registered.
    qRegisterMetaType<UpnpMapper::Result>();
}

void UpnpMapper::map(quint64 request, const QByteArray &multicastInterface, const QStringList &ports)
{
    emit finished(request, exchange(multicastInterface, ports));
}

UpnpMapper::Result UpnpMapper::exchange(const QByteArray &multicastInterface, const QStringList &ports)
{
    Result result;
    // The code below indexes ports 0 to 2 without further tests.
    if (ports.size() != 3)
        return result;

    UpnpResources upnp;
    IGDdatas data{};
    char lanAddress[64] = {};
    char externalAddress[46] = {};

    int error = 0;
    // Waits 100 milliseconds for answers, over IPv4 and with a time-to-live of 2. A null interface
    // leaves the choice to the system.
    upnp.devices = upnpDiscover(100, multicastInterface.isEmpty() ? nullptr : multicastInterface.constData(),
                                nullptr, 0, 0, 2, &error);
    if (!upnp.devices || error != 0) {
        log(QStringLiteral("UPNP failed: could not discover UPNP device"));
        return result;
    }

    const int igd = UPNP_GetValidIGD(upnp.devices, &upnp.urls, &data, lanAddress, sizeof lanAddress);
    // Set before the test below, because a device that is found but not usable can also have
    // filled the URLs, and they need freeing on that return too.
    upnp.urlsFilled = igd != 0;
    if (igd != 1) {
        log(QStringLiteral("UPNP failed: no valid Internet Gateway Device could be connected to"));
        return result;
    }

    if (UPNP_GetExternalIPAddress(upnp.urls.controlURL, data.first.servicetype, externalAddress) != 0) {
        log(QStringLiteral("UPNP failed: could not get external IP address"));
        return result;
    }
    externalAddress[sizeof externalAddress - 1] = '\0';
    lanAddress[sizeof lanAddress - 1] = '\0';

    log(QStringLiteral("Attempting to map UPNP ports: Audio: %1 Video: %2").arg(ports[0], ports[1]));

    // Named arrays keep the bytes alive for the calls below, which take plain pointers into them.
    const QByteArray texts[3] = {ports[0].toLatin1(), ports[1].toLatin1(), ports[2].toLatin1()};
    // An old mapping on these ports could make the new one fail. The return values are ignored, as
    // there may be nothing to delete.
    UPNP_DeletePortMapping(upnp.urls.controlURL, data.first.servicetype, texts[0].constData(), "UDP", nullptr);
    UPNP_DeletePortMapping(upnp.urls.controlURL, data.first.servicetype, texts[1].constData(), "UDP", nullptr);

    int results[3];
    for (int i = 0; i < 3; ++i) {
        // The same text is given as external and internal port, which upnpFinished() relies on
        // when it uses one number for both.
        results[i] = UPNP_AddPortMapping(upnp.urls.controlURL, data.first.servicetype, texts[i].constData(),
                                         texts[i].constData(), lanAddress, "Tallowmere", "UDP", nullptr,
                                         nullptr);
    }
    // Checked after the loop, so the log shows all three codes. A single failure, such as 0, 0 and
    // 718, makes the whole attempt count as not mapped.
    if (results[0] != 0 || results[1] != 0 || results[2] != 0) {
        log(QStringLiteral("UPNP could not map ports: %1 %2 %3").arg(results[0]).arg(results[1]).arg(results[2]));
        return result;
    }

    result.mapped = true;
    result.localAddress = QString::fromLatin1(lanAddress);
    result.publicAddress = QString::fromLatin1(externalAddress);
    return result;
}
