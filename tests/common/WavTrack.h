#pragma once

#include <QString>

#include <vector>

// A sound file read back whole as 16-bit samples, for tests that check what was written.
struct WavTrack
{
    int format = 0;
    int channels = 0;
    int rate = 0;
    std::vector<short> samples;

    // Everything stays empty when the file cannot be opened.
    static WavTrack read(const QString &path);
};
