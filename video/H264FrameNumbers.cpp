#include "H264FrameNumbers.h"

#include <algorithm>

namespace {

enum NalType { NonKeySlice = 1, KeySlice = 5, SequenceParameters = 7 };

// The headers read here sit at the start of their unit: a bounded prefix is enough.
constexpr int kHeaderBytes = 1024;

// The largest values the fields read here may take in any valid stream.
constexpr unsigned kMaxScaleDelta = 128;        // a scaling list's delta: -128..127
constexpr unsigned kMaxLog2Minus4 = 12;         // frame number and picture order bits, minus 4
constexpr unsigned kMaxOffset = 0x7fffffff;     // picture order offsets
constexpr unsigned kMaxReferenceFrames = 16;
constexpr unsigned kMaxMacroblocks = 139264;    // the largest picture of the highest level

// Reads bits from the start of one unit's payload, with the emulation prevention bytes (the 3 of
// 00 00 03) taken out. Every read past the end fails and leaves the reader failed.
class BitReader
{
public:
    BitReader(const unsigned char *data, int size)
    {
        const int end = std::min(size, kHeaderBytes);
        int zeros = 0;
        for (int i = 0; i < end; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            m_bytes[m_size++] = data[i];
        }
    }

    bool ok() const { return m_ok; }

    unsigned bits(int count)
    {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            if (m_position >= m_size * 8) {
                m_ok = false;
                return 0;
            }
            value = (value << 1) | ((m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1u);
            ++m_position;
        }
        return value;
    }

    // Exp-Golomb codes. Each read names the largest value its syntax element may take: a code
    // above it (or longer than 32 bits) fails the reader and reads as 0, so no arithmetic on a
    // read value can overflow, whatever bytes a peer sends.
    unsigned ue(unsigned max)
    {
        int zeros = 0;
        while (m_ok && bits(1) == 0) {
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (!m_ok)
            return 0;
        const unsigned long long value = (1ull << zeros) - 1 + bits(zeros);
        if (!m_ok || value > max) {
            m_ok = false;
            return 0;
        }
        return unsigned(value);
    }
    // A signed code of at most limit either way (limit below 2^31).
    int se(unsigned limit)
    {
        const unsigned code = ue(2 * limit);
        return code & 1 ? int((code + 1) / 2) : -int(code / 2);
    }

private:
    unsigned char m_bytes[kHeaderBytes];
    int m_size = 0;
    int m_position = 0;
    bool m_ok = true;
};

bool hasChromaFormat(unsigned profile)
{
    switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 135: case 138: case 139: case 244:
        return true;
    default:
        return false;
    }
}

} // namespace

bool H264FrameNumbers::readSequence(const unsigned char *nal, int size)
{
    BitReader r(nal + 1, size - 1);
    const unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue(31);    // parameter set id
    bool separateColourPlanes = false;
    if (hasChromaFormat(profile)) {
        const unsigned chromaFormat = r.ue(3);
        if (chromaFormat == 3)
            separateColourPlanes = r.bits(1);
        r.ue(6); // luma bit depth - 8
        r.ue(6); // chroma bit depth - 8
        r.bits(1);
        if (r.bits(1)) { // scaling matrices
            for (unsigned list = 0; list < (chromaFormat != 3 ? 8u : 12u) && r.ok(); ++list) {
                if (!r.bits(1))
                    continue;
                int last = 8;
                int next = 8;
                for (int j = 0; j < (list < 6 ? 16 : 64) && r.ok(); ++j) {
                    // last stays within 0..255 and a delta within -128..127: the sum is positive.
                    if (next != 0)
                        next = (last + r.se(kMaxScaleDelta) + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    const unsigned log2MaxFrameNum = r.ue(kMaxLog2Minus4) + 4;
    const unsigned orderType = r.ue(2);
    if (orderType == 0) {
        r.ue(kMaxLog2Minus4); // picture order count bits - 4
    } else if (orderType == 1) {
        r.bits(1);
        r.se(kMaxOffset); // offset of non-reference pictures
        r.se(kMaxOffset); // offset between fields
        const unsigned cycle = r.ue(255);
        for (unsigned i = 0; i < cycle && r.ok(); ++i)
            r.se(kMaxOffset);
    }
    r.ue(kMaxReferenceFrames);
    const bool gapsAllowed = r.bits(1);
    if (!r.ok() || log2MaxFrameNum > 16 || orderType > 2)
        return false;
    m_log2MaxFrameNum = int(log2MaxFrameNum);
    m_separateColourPlanes = separateColourPlanes;
    m_gapsAllowed = gapsAllowed;
    return true;
}

H264FrameNumbers::Order H264FrameNumbers::next(const QByteArray &payload)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(payload.constData());
    const int size = payload.size();
    for (int i = 0; i + 3 < size; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1)
            continue;
        const unsigned char *nal = bytes + i + 3;
        const int rest = size - (i + 3);
        const int type = nal[0] & 0x1f;
        const bool reference = (nal[0] >> 5) & 3;
        if (type == SequenceParameters) {
            m_haveSequence = readSequence(nal, rest);
        } else if (type == KeySlice) {
            // A key frame's number is 0, and nothing before it is referred to.
            m_previousReference = 0;
            m_havePrevious = true;
            return Follows;
        } else if (type == NonKeySlice) {
            if (!m_haveSequence || !m_havePrevious)
                return Unknown;
            BitReader r(nal + 1, rest - 1);
            r.ue(kMaxMacroblocks - 1); // first macroblock
            r.ue(9);                   // slice type
            r.ue(255);                 // picture parameter set
            if (m_separateColourPlanes)
                r.bits(2);
            const unsigned number = r.bits(m_log2MaxFrameNum);
            if (!r.ok())
                return Unknown;
            const unsigned modulo = 1u << m_log2MaxFrameNum;
            if (!m_gapsAllowed && number != m_previousReference && number != (m_previousReference + 1) % modulo)
                return Gap;
            if (reference)
                m_previousReference = number;
            return Follows;
        }
        i += 2;
    }
    return Unknown;
}
