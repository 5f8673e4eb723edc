// What the audio callback spends per block on received datagrams: attribution of an audio
// datagram among the session's participants and its intake into the inbound ring, and the video
// datagram hand-over to the receiver's queue; plus the receiver's reassembly of a frame.
#include "DatagramRouter.h"
#include "Participant.h"
#include "RingBuffer.h"
#include "VideoFrameAssembler.h"
#include "VideoPacket.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

struct Session {
    std::vector<std::unique_ptr<Participant>> owned;
    QList<Participant *> list;
    explicit Session(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto p = std::make_unique<Participant>();
            p->setEndpoint(QStringLiteral("192.168.1.%1").arg(10 + i), 50000, 50001, 50002);
            p->setConnected(true);
            list << p.get();
            owned.push_back(std::move(p));
        }
    }
};

void BM_AudioIntake(benchmark::State &state)
{
    Session session(int(state.range(0)));
    // The last participant sends: the longest walk.
    const PeerEndpoint sender = PeerEndpoint::fromText(
        QStringLiteral("192.168.1.%1").arg(10 + state.range(0) - 1), 50000);
    char block[DatagramRouter::kStereoDatagramSize] = {};
    unsigned char sink[DatagramRouter::kStereoDatagramSize];
    for (auto _ : state) {
        Participant *p = DatagramRouter::receiveAudio(session.list, sender, block, sizeof block);
        p->audioInboundBuffer()->read(sink, sizeof sink); // the mix takes it again
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_AudioIntake)->Arg(1)->Arg(2);

void BM_VideoHandOver(benchmark::State &state)
{
    Session session(2);
    const PeerEndpoint sender = PeerEndpoint::fromText(QStringLiteral("192.168.1.11"), 50001);
    char datagram[_VideoPacket::kSize] = {};
    for (auto _ : state) {
        DatagramRouter::receiveVideo(session.list, sender, datagram, sizeof datagram);
        if (session.list[1]->hasInputFramesBuffers())
            benchmark::DoNotOptimize(session.list[1]->dequeueInputFrameBuffer());
    }
}
BENCHMARK(BM_VideoHandOver);

void BM_Reassembly(benchmark::State &state)
{
    const QByteArray frame(int(state.range(0)), 'x');
    const QVector<QByteArray> fragments = _VideoPacket::fragment(frame, VideoH264);
    VideoFrameAssembler assembler;
    for (auto _ : state) {
        for (const QByteArray &f : fragments)
            assembler.add(f.constData(), f.size());
        benchmark::DoNotOptimize(assembler.frame().constData());
    }
    state.SetBytesProcessed(state.iterations() * frame.size());
}
BENCHMARK(BM_Reassembly)->Arg(20000)->Arg(200000);

} // namespace

BENCHMARK_MAIN();
