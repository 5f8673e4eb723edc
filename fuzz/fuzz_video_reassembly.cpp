// Video datagrams from a peer: through the participant's bounded datagram queue into the
// reassembly buffer, which must refuse what is out of bounds and never hold more than its cap;
// each frame it completes goes through the frame-number reader, as in the receiver.
#include "FuzzInput.h"
#include "H264FrameNumbers.h"
#include "Participant.h"
#include "VideoFrameAssembler.h"

#include <QNetworkDatagram>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Made once: its datagram queue is large, and the runs are many. Emptied before each run.
    static Participant participant;
    while (participant.hasInputFramesBuffers())
        participant.dequeueInputFrameBuffer();
    VideoFrameAssembler assembler;
    H264FrameNumbers frameNumbers;
    FuzzInput input(data, size);
    while (!input.atEnd()) {
        const int drain = input.byte();
        int length = 0;
        const std::uint8_t *bytes = input.datagram(&length);
        std::vector<char> exact(bytes, bytes + length);
        participant.enqueueInputFrameBuffer(exact.data(), int(exact.size()));
        // Sometimes let the queue fill up before the receiver catches up.
        if (drain & 1)
            continue;
        while (participant.hasInputFramesBuffers()) {
            const QByteArray datagram = participant.dequeueInputFrameBuffer().data();
            if (datagram.size() > _VideoPacket::kSize)
                std::abort();
            const auto result = assembler.add(datagram.constData(), datagram.size());
            if (assembler.records() > VideoFrameAssembler::kMaxFragments)
                std::abort();
            if (result == VideoFrameAssembler::Complete
                && assembler.frame().size() > assembler.records() * _VideoPacket::kPayloadSize)
                std::abort();
            if (result == VideoFrameAssembler::Complete)
                frameNumbers.next(assembler.frame());
        }
    }
    return 0;
}
