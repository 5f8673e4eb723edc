#pragma once

#include <QImage>
#include <QVideoFrame>

// Test pictures for the video tests: a smooth moving picture with the frame stamp of
// FrameStamp.h, and video frames of any of the camera formats built from it, with padded lines
// and planes in separate buffers when asked, as capture back-ends deliver them.
namespace TestPictures {

// A width x height RGB32 picture for frame number n.
QImage picture(int width, int height, int n);

// The picture in the given format; padding bytes after every line of every plane; split puts
// each plane in a buffer of its own.
QVideoFrame frame(const QImage &picture, QVideoFrame::PixelFormat format, int padding = 0, bool split = false);

// Peak signal-to-noise ratio in dB of b against a over the area both cover (RGB channels).
double psnr(const QImage &a, const QImage &b);

} // namespace TestPictures
