#pragma once

#include <rtaudio/RtAudio.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;

// The devices of a JACK server as the audio library numbers and describes them, asked through one
// client of our own that stays connected. The library opens a short-lived client for every such
// question; opening a client while our stream's client is live can deadlock inside libjack (the
// opening thread holds the library's lock while the server waits for the stream client's
// notification thread, which needs that lock), and a 3 s scan made that happen every few minutes.
// Asking the server's port list through a client that is already open opens nothing.
class JackDeviceList
{
public:
    JackDeviceList() = default;
    ~JackDeviceList();
    JackDeviceList(const JackDeviceList &) = delete;
    JackDeviceList &operator=(const JackDeviceList &) = delete;

    // 0 when no server answers.
    unsigned int count();
    // Throws RtAudioError (INVALID_USE) for an index past the last device. Without a server, a
    // description with no name that was never probed, as the library gives for a refused client.
    RtAudio::DeviceInfo info(unsigned int index);
    // How many times the server shut our client down (it stopped, died or was replaced). Every
    // other client of this process lost the server with it, the stream's too. Any thread.
    unsigned int serverLosses() const { return m_losses.load(std::memory_order_acquire); }
    // The shutdown callback of our client, which the library's shutdown handling leaves alone.
    static void (*shutdownCallback())(void *) { return &JackDeviceList::serverGone; }

private:
    bool connect();
    std::vector<std::string> deviceNames() const;
    unsigned int portCount(const std::string &device, unsigned long flags) const;
    static void serverGone(void *list);

    std::mutex m_lock;
    jack_client_t *m_client = nullptr;
    std::atomic<bool> m_lost{false};
    std::atomic<unsigned int> m_losses{0};
};
