#include "JackShutdownWatch.h"

#include "JackDeviceList.h"

#include <jack/jack.h>

#include <atomic>

#include <dlfcn.h>

namespace {

std::atomic<unsigned int> losses{0};

void streamClientGone(void *)
{
    // On libjack's notification thread, which ends right after: nothing here may block or print.
    losses.fetch_add(1, std::memory_order_acq_rel);
}

using RealOnShutdown = void (*)(jack_client_t *, JackShutdownCallback, void *);

RealOnShutdown realOnShutdown()
{
    static const RealOnShutdown real = reinterpret_cast<RealOnShutdown>(dlsym(RTLD_NEXT, "jack_on_shutdown"));
    return real;
}

} // namespace

unsigned int JackShutdownWatch::streamClientLosses()
{
    return losses.load(std::memory_order_acquire);
}

bool JackShutdownWatch::isOwnCallback(Callback callback)
{
    return callback == JackDeviceList::shutdownCallback();
}

// Defined in the executable, this one is found before libjack's by every caller, the audio
// library included; libjack's is reached through the next definition in the lookup order.
extern "C" void jack_on_shutdown(jack_client_t *client, JackShutdownCallback callback, void *arg)
{
    const RealOnShutdown real = realOnShutdown();
    if (!real)
        return;
    if (!callback || JackShutdownWatch::isOwnCallback(callback))
        real(client, callback, arg);
    else
        real(client, &streamClientGone, arg);
}
