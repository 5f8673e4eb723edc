#include "JackDeviceList.h"

#include <jack/jack.h>

JackDeviceList::~JackDeviceList()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_client)
        jack_client_close(m_client);
}

void JackDeviceList::serverGone(void *list)
{
    // On libjack's thread: the client is closed by the next question, on the engine's.
    auto *self = static_cast<JackDeviceList *>(list);
    self->m_lost.store(true, std::memory_order_release);
    self->m_losses.fetch_add(1, std::memory_order_acq_rel);
}

bool JackDeviceList::connect()
{
    // A client whose server went away is closed before another opens: libjack would otherwise
    // keep that server's state for the next one, and free the old client itself.
    if (m_client && m_lost.load(std::memory_order_acquire)) {
        jack_client_close(m_client);
        m_client = nullptr;
    }
    if (m_client)
        return true;
    m_lost.store(false, std::memory_order_release);
    m_client = jack_client_open("Tallowmere devices", JackNoStartServer, nullptr);
    if (!m_client)
        return false;
    jack_on_shutdown(m_client, &JackDeviceList::serverGone, this);
    // Activated like any client; without a process callback it takes no part in the server's
    // cycles.
    if (jack_activate(m_client) != 0) {
        jack_client_close(m_client);
        m_client = nullptr;
        return false;
    }
    return true;
}

std::vector<std::string> JackDeviceList::deviceNames() const
{
    // A device is a run of ports whose names share what comes before the first colon, in the
    // server's port order: the numbering the library uses when it opens a stream.
    std::vector<std::string> names;
    const char **ports = jack_get_ports(m_client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (!ports)
        return names;
    for (int i = 0; ports[i]; ++i) {
        const std::string port(ports[i]);
        const size_t colon = port.find(':');
        if (colon == std::string::npos)
            continue;
        std::string device = port.substr(0, colon);
        if (names.empty() || device != names.back())
            names.push_back(std::move(device));
    }
    jack_free(ports);
    return names;
}

unsigned int JackDeviceList::portCount(const std::string &device, unsigned long flags) const
{
    // The device's name is matched as the library matches it when it opens the stream, so the
    // channels counted here are the ports it will connect.
    const char **ports = jack_get_ports(m_client, device.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags);
    if (!ports)
        return 0;
    unsigned int count = 0;
    while (ports[count])
        ++count;
    jack_free(ports);
    return count;
}

unsigned int JackDeviceList::count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!connect())
        return 0;
    return static_cast<unsigned int>(deviceNames().size());
}

RtAudio::DeviceInfo JackDeviceList::info(unsigned int index)
{
    RtAudio::DeviceInfo info;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!connect())
        return info;
    const std::vector<std::string> names = deviceNames();
    if (index >= names.size())
        throw RtAudioError("JackDeviceList: no device with this index", RtAudioError::INVALID_USE);
    info.name = names[index];
    const unsigned int rate = jack_get_sample_rate(m_client);
    info.preferredSampleRate = rate;
    info.sampleRates.push_back(rate);
    // JACK's input ports take what a device plays (its output channels), and its output ports give
    // what it captures.
    info.outputChannels = portCount(info.name, JackPortIsInput);
    info.inputChannels = portCount(info.name, JackPortIsOutput);
    if (info.outputChannels == 0 && info.inputChannels == 0)
        return info;
    if (info.outputChannels > 0 && info.inputChannels > 0)
        info.duplexChannels = std::min(info.outputChannels, info.inputChannels);
    info.nativeFormats = RTAUDIO_FLOAT32;
    // JACK has no default device: the first one stands for it.
    info.isDefaultOutput = index == 0 && info.outputChannels > 0;
    info.isDefaultInput = index == 0 && info.inputChannels > 0;
    info.probed = true;
    return info;
}
