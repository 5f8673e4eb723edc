#pragma once

// What the audio library does when a JACK server shuts its stream's client down, made safe.
//
// The library answers libjack's shutdown callback by closing the stream on a thread it starts
// there and then. libjack's close cancels the client's notification thread asynchronously, and
// that thread is then still inside the callback (writing the library's message to the standard
// error stream) or handling the server's last notifications under libjack's own lock. Cancelled
// there, it ends the process ("terminate called without an active exception") or leaves the lock
// held, and the close, every later close and every later open wait on it for ever. A plain
// program with a stream on a JACK server that is then stopped shows both within a few stops on a
// loaded machine.
//
// So the library's shutdown callback is not registered: jack_on_shutdown is defined here, ahead of
// libjack's, and a callback other than our own is replaced by one that only counts the loss. The
// audio engine closes the lost stream itself, once the client's notification thread is done.
class JackShutdownWatch
{
public:
    // How many times a JACK server shut down a client whose shutdown callback the audio library
    // had asked for: a stream's client. Any thread.
    static unsigned int streamClientLosses();
    // Our own callbacks, which are registered as they are.
    using Callback = void (*)(void *);
    static bool isOwnCallback(Callback callback);
};
