#pragma once

#include <QByteArray>

// Follows the frame numbers of an H.264 stream, picture by picture, to tell when a reference
// picture went missing. Each reference picture's number is one more than the previous one's
// (modulo the stream's maximum), and the decoder does not report a picture that skips one: it
// decodes it against the wrong reference and shows a damaged picture. The video datagrams carry
// no frame number, and a frame whose datagrams were all lost leaves no trace but this gap.
//
// Reads the sequence parameters (from the payloads that carry them, with every key frame) and
// the first slice header of each payload; bounded reads only, whatever the payload holds.
class H264FrameNumbers
{
public:
    enum Order {
        Follows, // the picture follows the previous reference picture, or starts over (a key frame)
        Gap,     // a reference picture between the previous one and this one is missing
        Unknown  // no sequence parameters or no slice yet, or a header that does not parse
    };

    // The order of the picture in this payload (one access unit); unless it is a Gap, it is then
    // the previous picture.
    Order next(const QByteArray &payload);

private:
    bool readSequence(const unsigned char *nal, int size);

    bool m_haveSequence = false;
    int m_log2MaxFrameNum = 0;
    bool m_separateColourPlanes = false;
    bool m_gapsAllowed = false;
    bool m_havePrevious = false;
    unsigned m_previousReference = 0;
};
