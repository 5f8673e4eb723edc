// Encode and decode time per frame, H.264 (libx264 through FFmpeg) and JPEG (Qt), at the three
// sizes a camera or a screen delivers, from YUYV frames as the camera choice prefers them. The
// pictures move (a cycle of 60, a multiple of the key-frame interval), so the encoder codes motion.

#include "TestPictures.h"
#include "VideoEncoder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QVector>

namespace {

constexpr int kCycle = 60;

QVector<QVideoFrame> frames(int width, int height)
{
    QVector<QVideoFrame> result;
    for (int n = 0; n < kCycle; ++n)
        result.append(TestPictures::frame(TestPictures::picture(width, height, n), QVideoFrame::Format_YUYV));
    return result;
}

void encode(benchmark::State &state, int type)
{
    const QVector<QVideoFrame> input = frames(int(state.range(0)), int(state.range(1)));
    VideoEncoder encoder;
    qint64 bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const QByteArray payload = encoder.encode(input[n++ % kCycle], type);
        bytes += payload.size();
        benchmark::DoNotOptimize(payload.constData());
    }
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
}

void decode(benchmark::State &state, int type)
{
    const QVector<QVideoFrame> input = frames(int(state.range(0)), int(state.range(1)));
    VideoEncoder encoder;
    QVector<QByteArray> payloads;
    for (const QVideoFrame &frame : input)
        payloads.append(encoder.encode(frame, type));
    VideoEncoder decoder;
    int n = 0;
    for (auto _ : state) {
        const QImage image = decoder.decode(payloads[n++ % kCycle], type);
        if (image.isNull())
            state.SkipWithError("nothing decoded");
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_EncodeH264(benchmark::State &state) { encode(state, VideoEncoder::H264); }
void BM_EncodeJpeg(benchmark::State &state) { encode(state, VideoEncoder::Jpeg); }
void BM_DecodeH264(benchmark::State &state) { decode(state, VideoEncoder::H264); }
void BM_DecodeJpeg(benchmark::State &state) { decode(state, VideoEncoder::Jpeg); }

void sizes(benchmark::internal::Benchmark *b)
{
    b->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_EncodeH264)->Apply(sizes);
BENCHMARK(BM_EncodeJpeg)->Apply(sizes);
BENCHMARK(BM_DecodeH264)->Apply(sizes);
BENCHMARK(BM_DecodeJpeg)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
