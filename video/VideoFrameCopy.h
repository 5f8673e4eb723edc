#pragma once

#include <QVideoFrame>

// A frame's pixels in memory of our own.
//
// A camera's frames live in the capture back-end's buffers, which go back to its pool once
// released and may be unmapped at any time; frames that wait in the send queues must not hold
// them. The copy has even width and height (the last odd column or row is left out: 4:2:0
// chroma and the H.264 encoder need even sizes), Qt's own contiguous plane layout, and each
// source plane is read with its own stride. Formats other than the packed RGB and 4:2:2 formats
// and the planar 4:2:0 formats are returned as they are.
class VideoFrameCopy
{
public:
    // An invalid frame when the source cannot be mapped or its strides are too short for its
    // size (a frame that would have us read past its buffer).
    static QVideoFrame owned(const QVideoFrame &frame);
    // Whether a mapped frame's planes hold the rows of its even-sized picture at their strides:
    // enough planes, each stride at least a row, and a single plane within the mapped bytes.
    static bool planesFit(const QVideoFrame &mapped);
};
