#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment of a whole client process started by a test or a benchmark: a home of its own
// (settings, data, cache, runtime and documents directories beneath it), the JACK server it is to
// use, no window system, and "system" as the audio device the user chose before.
class ClientHome
{
public:
    // Makes the directories beneath home and returns the environment that points there.
    static QProcessEnvironment environment(const QString &home, const QString &jackServer);
};
