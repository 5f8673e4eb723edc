// The cost of one screen frame on the capture thread: the shared-memory grab and the scaling to
// at most 1920 wide, per screen of the display. Needs an X server with the screens to measure:
//   Xvfb :N -screen 0 1280x800x24 -screen 1 2560x1440x24 &  DISPLAY=:N bench_screencapture
#include "ScreenCapture.h"
#include "ScreenGrabber.h"

#include <QGuiApplication>
#include <QScreen>

#include <benchmark/benchmark.h>

static void BM_GrabScreen(benchmark::State &state)
{
    const QList<QScreen *> screens = ScreenCapture::screens();
    if (state.range(0) >= screens.size()) {
        state.SkipWithError("no such screen");
        return;
    }
    QScreen *screen = screens.at(int(state.range(0)));
    quint32 root = 0;
    QRect area;
    if (!ScreenCapture::locate(screen, &root, &area)) {
        state.SkipWithError("screen not on an X11 display");
        return;
    }
    const QSize size = ScreenCapture::frameSize(area.size());
    ScreenGrabber grabber;
    for (auto _ : state) {
        const QImage frame = grabber.grab(root, area, size);
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.SetLabel(QStringLiteral("%1x%2 -> %3x%4").arg(area.width()).arg(area.height())
                       .arg(size.width()).arg(size.height()).toStdString());
}
BENCHMARK(BM_GrabScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
