/*
 * Tests the peer protocol from the bytes up: first the control packet and video fragment layouts,
 * then the joining of fragments into frames, then the choice of the participant a datagram belongs
 * to, by sender address and port. The table tests call parsers, assembler and router directly with
 * made-up buffers and clock values, so they need no network. The last two tests use the same calls
 * behind a session whose sockets learn their address from a local STUN server: a datagram is read
 * from the session socket, given to the router, and its effect is read from the participant or
 * from the peer's own socket.
 */
#include "ControlPacket.h"
#include "CoturnServer.h"
#include "DatagramRouter.h"
#include "Participant.h"
#include "RingBuffer.h"
#include "SessionManager.h"
#include "SettingsManager.h"
#include "SocketManager.h"
#include "VideoFrameAssembler.h"
#include "VideoPacket.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <QtEndian>

#include <cstring>
#include <limits>
#include <memory>

// The peer datagrams on the wire (control packet, video fragments, audio blocks) and the
// attribution of received datagrams to participants, first as tables, then with real sockets on
// two loopback addresses whose texts are prefixes of one another (127.0.0.1 and 127.0.0.12).
class tst_Datagrams : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order they are declared. A slot whose name ends in _data is
    // not a test: it fills the table for the slot of the same name, which then runs once per row.
    void controlPacketLayout();
    void controlPacketTypes_data();
    void controlPacketTypes();
    void controlPacketLengths_data();
    void controlPacketLengths();
    void videoFragmentation_data();
    void videoFragmentation();
    void videoValidity_data();
    void videoValidity();
    void reassemblyWithReorderingAndLoss();
    void reassemblyIsBounded();
    void attribution_data();
    void attribution();
    void controlGoesToEveryMatch();
    void audioIntake_data();
    void audioIntake();
    void ringStaysAlignedAcrossDatagrams();
    void pongRoundTrips_data();
    void pongRoundTrips();
    void pingsAreAnsweredAtABoundedRate_data();
    void pingsAreAnsweredAtABoundedRate();
    void realSockets();
};

namespace {

// Gives the packet's full wire form, padded to kSize however short its payload is. The validity
// table cuts or lengthens the result to get datagrams of other sizes.
QByteArray datagram(const _VideoPacket &packet)
{
    QByteArray bytes(_VideoPacket::kSize, '\0');
    packet.toDatagram(bytes.data());
    return bytes;
}

// Builds a fragment whose header fields are stored unchecked, so that tests can make impossible
// ones. Only the payload fill is limited: a length of 2000 stays in the header while at most
// kPayloadSize bytes are written, and a zero or negative length writes none, as it would turn into
// a huge size_t in memset.
_VideoPacket fragment(int index, int type, int count, int length, char fill = 'x')
{
    _VideoPacket packet;
    packet.index = index;
    packet.type = type;
    packet.count = count;
    packet.length = length;
    if (length > 0)
        std::memset(packet.payload, fill, size_t(qMin(length, _VideoPacket::kPayloadSize)));
    return packet;
}

// Participants for the tables: connected, with the endpoint given.
std::unique_ptr<Participant> peer(const QString &address, int audio, int video, int control,
                                  bool connected = true)
{
    // Made without a session, so this participant has no sockets to send on. That is enough for
    // attribution, audio intake and latency, which the tables read back from the participant
    // itself.
    auto participant = std::make_unique<Participant>();
    participant->setEndpoint(address, audio, video, control);
    participant->setConnected(connected);
    return participant;
}

} // namespace

// Pins the control datagram byte by byte: a little-endian type in bytes 0 to 3, the reserved word
// in 4 to 7, the timestamp in 8 to 15, then 1484 zero bytes up to 1500. The timestamp has eight
// different bytes, so a wrong byte order or offset shows in the hex text.
void tst_Datagrams::controlPacketLayout()
{
    char bytes[ControlPacket::kDatagramSize];
    // Filled with a non-zero value first: a byte that toDatagram() failed to write would stay 0x55
    // and fail the comparisons below, where a zeroed buffer would hide it.
    std::memset(bytes, 0x55, sizeof bytes);
    ControlPacket::ping(0x0102030405060708LL).toDatagram(bytes);
    QCOMPARE(QByteArray(bytes, 16).toHex(), QByteArray("01000000000000000807060504030201"));
    QCOMPARE(QByteArray(bytes + 16, 1484), QByteArray(1484, '\0'));

    ControlPacket parsed;
    QVERIFY(ControlPacket::parse(bytes, sizeof bytes, &parsed));
    QCOMPARE(parsed.type, quint32(ControlPing));
    QCOMPARE(parsed.reserved, quint32(0));
    QCOMPARE(parsed.timestamp, 0x0102030405060708LL);

    // A pong differs from its ping only in the type, whatever the reserved word held.
    ControlPacket ping = ControlPacket::ping(-42);
    // A ping made by ping() has a reserved word of 0, which could not tell copying from clearing.
    // With a value here, the comparison from byte 4 on proves that pong() carries over both this
    // word and the negative timestamp.
    ping.reserved = 0xdeadbeef;
    char answer[ControlPacket::kDatagramSize];
    ping.pong().toDatagram(answer);
    ping.toDatagram(bytes);
    QCOMPARE(QByteArray(answer, 4).toHex(), QByteArray("02000000"));
    QCOMPARE(QByteArray(answer + 4, 1496), QByteArray(bytes + 4, 1496));
}

// The rows follow the two lowest bits of the type: with bit 0 set it is a ping, and with bit 1 set
// and bit 0 clear it is a pong. So 3 (binary 11) is a ping, 6 (110) a pong and 4 (100) neither. A
// test for equality with 1 and 2 would fail the rows 3, 6 and "all bits".
void tst_Datagrams::controlPacketTypes_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<bool>("ping");
    QTest::addColumn<bool>("pong");
    QTest::newRow("1 ping") << 1u << true << false;
    QTest::newRow("2 pong") << 2u << false << true;
    QTest::newRow("3 answered as a ping") << 3u << true << false;
    QTest::newRow("4 ignored") << 4u << false << false;
    QTest::newRow("0 ignored") << 0u << false << false;
    QTest::newRow("6 read as a pong") << 6u << false << true;
    QTest::newRow("all bits") << 0xffffffffu << true << false;
}

void tst_Datagrams::controlPacketTypes()
{
    // QFETCH finds a column by the variable's name and needs the type given to addColumn. Renaming
    // or retyping a column in the _data slot therefore has to be done here too, or the test fails
    // when it runs.
    QFETCH(quint32, type);
    QFETCH(bool, ping);
    QFETCH(bool, pong);
    ControlPacket packet;
    packet.type = type;
    QCOMPARE(packet.isPing(), ping);
    QCOMPARE(packet.isPong(), pong);
}

// The limit is the 16-byte header, not the 1500 bytes that are sent: 15 bytes are refused, 16 are
// enough, and longer datagrams are still read. The socket test depends on this, as it reads just
// the first ControlPacket::kSize bytes of a ping.
void tst_Datagrams::controlPacketLengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("read");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("10 bytes") << 10 << false;
    QTest::newRow("15 bytes") << 15 << false;
    QTest::newRow("16 bytes") << 16 << true;
    QTest::newRow("1500 bytes") << 1500 << true;
    QTest::newRow("2000 bytes") << 2000 << true;
}

void tst_Datagrams::controlPacketLengths()
{
    QFETCH(int, length);
    QFETCH(bool, read);
    QByteArray bytes(length, '\x7f'); // exactly the bytes that arrived
    bytes.detach();
    ControlPacket packet;
    QCOMPARE(ControlPacket::parse(bytes.constData(), bytes.size(), &packet), read);
}

// A fragment carries at most 1484 bytes, and the last one carries what is left. The rows sit on
// both sides of that limit: 1484 bytes fit in one fragment, 1485 need a second with a single byte,
// and 2968 fill two without an empty third.
void tst_Datagrams::videoFragmentation_data()
{
    QTest::addColumn<int>("encodedLength");
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<int>>("lengths");
    QTest::newRow("empty sends nothing") << 0 << int(VideoJpeg) << QList<int>{};
    QTest::newRow("1 byte") << 1 << int(VideoJpeg) << QList<int>{1};
    QTest::newRow("1484 bytes, one fragment") << 1484 << int(VideoH264) << QList<int>{1484};
    QTest::newRow("1485 bytes, two") << 1485 << int(VideoH264) << QList<int>{1484, 1};
    QTest::newRow("2968 bytes, two full") << 2968 << int(VideoJpeg) << QList<int>{1484, 1484};
    QList<int> many;
    for (int i = 0; i < 67; ++i)
        many << 1484;
    // 67 full fragments hold 99428 bytes, so the 68th has a length of 572.
    many << 100000 - 67 * 1484;
    QTest::newRow("100000 bytes") << 100000 << int(VideoH264) << many;
}

void tst_Datagrams::videoFragmentation()
{
    QFETCH(int, encodedLength);
    QFETCH(int, type);
    QFETCH(QList<int>, lengths);

    QByteArray encoded(encodedLength, '\0');
    // The pattern must differ from fragment to fragment, or mixed-up fragments would go unseen. i
    // * 7 alone repeats every 256 bytes, and 64 * 1484 is a multiple of 256, so fragments 0 and 64
    // of the longest row would be equal. Adding i / 1484, the fragment's number, sets them apart.
    for (int i = 0; i < encodedLength; ++i)
        encoded[i] = char(i * 7 + i / 1484);
    const QVector<QByteArray> datagrams = _VideoPacket::fragment(encoded, VideoCodecType(type));
    // fragmentCount() must agree with what fragment() really makes, down to an empty input: there
    // both give 0, the loop below has nothing to do and no frame is compared.
    QCOMPARE(_VideoPacket::fragmentCount(encodedLength), lengths.size());
    QCOMPARE(datagrams.size(), lengths.size());

    VideoFrameAssembler assembler;
    for (int i = 0; i < datagrams.size(); ++i) {
        const QByteArray &d = datagrams[i];
        QCOMPARE(d.size(), 1500);
        // Little-endian header: index, type, count, length.
        QByteArray header(16, '\0');
        // The expected header is put together here with Qt's own byte-order functions and not with
        // toDatagram(), so a mistake in the packet's writer can't cancel itself out.
        qToLittleEndian<qint32>(i, header.data());
        qToLittleEndian<qint32>(type, header.data() + 4);
        qToLittleEndian<qint32>(lengths.size(), header.data() + 8);
        qToLittleEndian<qint32>(lengths[i], header.data() + 12);
        QCOMPARE(d.left(16).toHex(), header.toHex());
        QCOMPARE(d.mid(16, lengths[i]), encoded.mid(i * 1484, lengths[i]));
        // Short fragments are still sent as 1500 bytes, and the unused part of the payload has to
        // be zero. For the 1-byte row that is 1483 zero bytes.
        QCOMPARE(d.mid(16 + lengths[i]), QByteArray(1484 - lengths[i], '\0'));
        const auto result = assembler.add(d.constData(), d.size());
        // Datagrams are added in sending order, so the frame may be reported complete at the last
        // one and no earlier.
        QCOMPARE(result, i + 1 == datagrams.size() ? VideoFrameAssembler::Complete
                                                   : VideoFrameAssembler::Stored);
    }
    if (!datagrams.isEmpty()) {
        QCOMPARE(assembler.frame(), encoded);
        QCOMPARE(assembler.frameType(), type);
    }
}

// A fragment is kept when its count is 1 to 1024, its index is 0 to count - 1 and its length is 0
// to 1484. The type is not checked, so 9 passes. A valid fragment is still dropped if its frame
// has not begun with index 0, as the row with index 1023 shows. Each limit has a row just outside
// it or on it.
void tst_Datagrams::videoValidity_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    const int stored = VideoFrameAssembler::Stored;
    const int complete = VideoFrameAssembler::Complete;
    const int dropped = VideoFrameAssembler::Dropped;
    QTest::newRow("keep-alive") << QByteArray(1500, '\0') << int(VideoFrameAssembler::KeepAlive);
    QTest::newRow("index 5 of 3") << datagram(fragment(5, 2, 3, 10)) << dropped;
    QTest::newRow("index 3 of 3") << datagram(fragment(3, 2, 3, 10)) << dropped;
    QTest::newRow("negative index") << datagram(fragment(-1, 2, 3, 10)) << dropped;
    QTest::newRow("count 0") << datagram(fragment(0, 2, 0, 10)) << dropped;
    QTest::newRow("negative count") << datagram(fragment(0, 1, -4, 10)) << dropped;
    QTest::newRow("length 2000") << datagram(fragment(0, 1, 1, 2000)) << dropped;
    QTest::newRow("negative length") << datagram(fragment(0, 1, 1, -1)) << dropped;
    QTest::newRow("count 1025") << datagram(fragment(0, 1, 1025, 10)) << dropped;
    QTest::newRow("count 1024, first") << datagram(fragment(0, 1, 1024, 10)) << stored;
    QTest::newRow("count 1024, last without first") << datagram(fragment(1023, 1, 1024, 10)) << dropped;
    QTest::newRow("length 0") << datagram(fragment(0, 2, 1, 0)) << complete;
    QTest::newRow("unknown type kept") << datagram(fragment(0, 9, 1, 5)) << complete;
    // From here the size of the datagram varies, not its fields. One that stops after the header
    // still counts, its payload read as zeros. Cut after 12 bytes it has lost its length and still
    // completes a frame, but cut after 8 it has lost its count too and is dropped. Bytes after the
    // first 1500 are ignored.
    QTest::newRow("header only, zero payload") << datagram(fragment(0, 2, 1, 10)).left(16) << complete;
    QTest::newRow("count cut off") << datagram(fragment(0, 2, 1, 10)).left(8) << dropped;
    QTest::newRow("length cut off") << datagram(fragment(0, 2, 1, 10)).left(12) << complete;
    QTest::newRow("longer than 1500") << datagram(fragment(0, 2, 1, 10)) + QByteArray(500, 'z')
                                      << complete;
}

void tst_Datagrams::videoValidity()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    bytes.detach();
    VideoFrameAssembler assembler;
    QCOMPARE(int(assembler.add(bytes.constData(), bytes.size())), result);
    // The assembler is new, so records() tells whether the refused datagram made it set aside room
    // for a frame. It must not: the count in such a datagram can't be relied on.
    if (result == VideoFrameAssembler::KeepAlive || result == VideoFrameAssembler::Dropped)
        QCOMPARE(assembler.records(), 0);
    if (result == VideoFrameAssembler::Complete) {
        // Every completing row fills only its own position, so the frame is that payload.
        const _VideoPacket packet = _VideoPacket::fromDatagram(bytes.constData(), bytes.size());
        // The expected payload comes from fromDatagram() and not from the table, so the rows for
        // cut datagrams are compared with the length and zero bytes that the parser gives them.
        QCOMPARE(assembler.frame(), QByteArray(packet.payload, packet.length));
    }
}

// Feeds one assembler a run of frames, so each step depends on the state the steps before it left.
// lostFrames() adds up over the whole test, which is why the expected numbers grow from 0 to 5: a
// step put in or moved changes the ones after it.
void tst_Datagrams::reassemblyWithReorderingAndLoss()
{
    VideoFrameAssembler assembler;
    auto add = [&assembler](const _VideoPacket &p) {
        const QByteArray d = datagram(p);
        return assembler.add(d.constData(), d.size());
    };
    // A whole frame of three fragments.
    QCOMPARE(add(fragment(0, 2, 3, 1484, 'a')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(1, 2, 3, 1484, 'b')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(2, 2, 3, 7, 'c')), VideoFrameAssembler::Complete);
    QCOMPARE(assembler.frame(), QByteArray(1484, 'a') + QByteArray(1484, 'b') + QByteArray(7, 'c'));

    // The next arrives as 0, 2, 1: complete once every index is in, joined in index order.
    QCOMPARE(add(fragment(0, 2, 3, 1484, 'd')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(2, 2, 3, 3, 'f')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(1, 2, 3, 1484, 'e')), VideoFrameAssembler::Complete);
    QCOMPARE(assembler.frame(), QByteArray(1484, 'd') + QByteArray(1484, 'e') + QByteArray(3, 'f'));

    // A keep-alive in between changes nothing.
    const QByteArray keepAlive(1500, '\0');
    QCOMPARE(assembler.add(keepAlive.constData(), keepAlive.size()), VideoFrameAssembler::KeepAlive);
    QCOMPARE(assembler.lostFrames(), 0);

    // A lost middle fragment: the frame is never assembled from the previous frame's record; the
    // next first fragment drops it.
    QCOMPARE(add(fragment(0, 2, 3, 1484, 'g')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(2, 2, 3, 1, 'i')), VideoFrameAssembler::Stored);
    // Index 0 starts a new frame even while another is unfinished. The frame of 'g' and 'i' still
    // lacks index 1, so it is counted as lost here, and the new frame of one fragment is complete
    // at once with its own type.
    QCOMPARE(add(fragment(0, 1, 1, 2, 'h')), VideoFrameAssembler::Complete);
    QCOMPARE(assembler.frame(), QByteArray(2, 'h'));
    QCOMPARE(assembler.frameType(), int(VideoJpeg));
    QCOMPARE(assembler.lostFrames(), 1);

    // A lost first fragment: the rest of that frame is dropped, the frame counted once.
    QCOMPARE(add(fragment(1, 2, 3, 1484, 'x')), VideoFrameAssembler::Dropped);
    // This fragment belongs to the same headless frame as the one above, so it is dropped without
    // raising the count again: lostFrames() goes from 1 to 2 for both together.
    QCOMPARE(add(fragment(2, 2, 3, 5, 'y')), VideoFrameAssembler::Dropped);
    QCOMPARE(assembler.lostFrames(), 2);

    // A fragment of another count or type, or an index seen twice, is not of the frame in
    // progress: that frame is dropped.
    QCOMPARE(add(fragment(0, 2, 3, 1484, 'j')), VideoFrameAssembler::Stored);
    // Count 2 doesn't fit the frame begun with count 3, so both this fragment and the frame are
    // given up. The 'l' after it would have fitted, but there is no longer a frame for it to join.
    QCOMPARE(add(fragment(1, 2, 2, 1484, 'k')), VideoFrameAssembler::Dropped);
    QCOMPARE(add(fragment(2, 2, 3, 9, 'l')), VideoFrameAssembler::Dropped);
    QCOMPARE(add(fragment(0, 2, 2, 1484, 'm')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(1, 1, 2, 1484, 'n')), VideoFrameAssembler::Dropped);
    QCOMPARE(add(fragment(0, 2, 2, 1484, 'o')), VideoFrameAssembler::Stored);
    // Index 0 for the second time: the frame begun by 'o' is lost, but this fragment isn't dropped
    // with it, as it begins a frame of its own. The finished frame must then hold 'p' and nothing
    // of 'o'.
    QCOMPARE(add(fragment(0, 2, 2, 1484, 'p')), VideoFrameAssembler::Stored);
    QCOMPARE(add(fragment(1, 2, 2, 4, 'q')), VideoFrameAssembler::Complete);
    QCOMPARE(assembler.frame(), QByteArray(1484, 'p') + QByteArray(4, 'q'));
    // The two counted before, plus the frames begun by 'j', 'm' and 'o'.
    QCOMPARE(assembler.lostFrames(), 5);
    // Room is made for the largest count seen so far, here 3, and is not given back when a frame
    // of two fragments follows.
    QCOMPARE(assembler.records(), 3);
}

// Memory use is bounded by the count limit. A first fragment makes room for its whole frame at
// once, so a single datagram claiming 1024 fragments leads to 1024 records.
void tst_Datagrams::reassemblyIsBounded()
{
    VideoFrameAssembler assembler;
    const QByteArray first = datagram(fragment(0, 2, 1024, 1484));
    QCOMPARE(assembler.add(first.constData(), first.size()), VideoFrameAssembler::Stored);
    QCOMPARE(assembler.records(), 1024);
    // The index is below the count, so the index check alone would let this through. The limit on
    // the count has to refuse it before any room is made, and the records in place stay as they
    // were.
    const QByteArray huge = datagram(fragment(0x7ffffffe, 2, 0x7fffffff, 1484));
    QCOMPARE(assembler.add(huge.constData(), huge.size()), VideoFrameAssembler::Dropped);
    QCOMPARE(assembler.records(), 1024);
}

void tst_Datagrams::attribution_data()
{
    QTest::addColumn<QString>("senderAddress");
    QTest::addColumn<int>("senderPort");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("expected"); // index in the list below, -1 for none

    // 0: 10.0.0.1 (1000, 1001, 1002); 1: 10.0.0.12 (1000, 1001, 1002);
    // 2: disconnected 192.168.1.5 (3000, 3001, 3002); 3: 192.168.1.5 (3000, 3001, 3002);
    // 4: empty address (0, 0, 0); 5: unparsable text "host.invalid" (4000, 4001, 4002);
    // 6: 2001:db8::5 (5000, 5001, 5002)
    QTest::newRow("exact audio") << "10.0.0.1" << 1000 << int(DatagramRouter::Audio) << 0;
    QTest::newRow("exact video") << "10.0.0.1" << 1001 << int(DatagramRouter::Video) << 0;
    QTest::newRow("exact control") << "10.0.0.1" << 1002 << int(DatagramRouter::Control) << 0;
    QTest::newRow("10.0.0.12 is not 10.0.0.1") << "10.0.0.12" << 1000 << int(DatagramRouter::Audio) << 1;
    QTest::newRow("no substring match") << "110.0.0.1" << 1000 << int(DatagramRouter::Audio) << -1;
    QTest::newRow("another port") << "10.0.0.1" << 1001 << int(DatagramRouter::Audio) << -1;
    QTest::newRow("the video port on audio") << "10.0.0.1" << 1001 << int(DatagramRouter::Control) << -1;
    QTest::newRow("IPv4-mapped sender") << "::ffff:10.0.0.1" << 1000 << int(DatagramRouter::Audio) << 0;
    // Entries 2 and 3 have the same endpoint and differ only in being connected. Entry 2 comes
    // first in the list, so the answer 3 shows that it was passed over.
    QTest::newRow("disconnected skipped") << "192.168.1.5" << 3000 << int(DatagramRouter::Audio) << 3;
    QTest::newRow("port 0 matches no empty address") << "0.0.0.0" << 0 << int(DatagramRouter::Audio) << -1;
    QTest::newRow("unparsable address matches nothing") << "0.0.0.0" << 4000 << int(DatagramRouter::Audio) << -1;
    QTest::newRow("IPv6") << "2001:db8:0:0::5" << 5002 << int(DatagramRouter::Control) << 6;
    QTest::newRow("IPv6, other host") << "2001:db8::6" << 5002 << int(DatagramRouter::Control) << -1;
    QTest::newRow("invalid sender") << "" << 1000 << int(DatagramRouter::Audio) << -1;
}

void tst_Datagrams::attribution()
{
    QFETCH(QString, senderAddress);
    QFETCH(int, senderPort);
    QFETCH(int, kind);
    QFETCH(int, expected);

    // The order here gives the indexes used in the table's last column, so a participant is best
    // added at the end. owned keeps them alive while list holds plain pointers to them.
    std::vector<std::unique_ptr<Participant>> owned;
    owned.push_back(peer("10.0.0.1", 1000, 1001, 1002));
    owned.push_back(peer("10.0.0.12", 1000, 1001, 1002));
    owned.push_back(peer("192.168.1.5", 3000, 3001, 3002, false));
    owned.push_back(peer("192.168.1.5", 3000, 3001, 3002));
    owned.push_back(peer("", 0, 0, 0));
    owned.push_back(peer("host.invalid", 4000, 4001, 4002));
    owned.push_back(peer("2001:db8::5", 5000, 5001, 5002));
    QList<Participant *> list;
    for (const auto &p : owned)
        list << p.get();

    const PeerEndpoint sender = PeerEndpoint::fromText(senderAddress, senderPort);
    Participant *matched = DatagramRouter::attribute(list, DatagramRouter::Kind(kind), sender);
    QCOMPARE(matched ? int(list.indexOf(matched)) : -1, expected);
}

void tst_Datagrams::controlGoesToEveryMatch()
{
    // Two participants behind one endpoint both see a pong; without sockets the ping's answer
    // fails quietly.
    auto a = peer("10.0.0.1", 1000, 1001, 1002);
    auto b = peer("10.0.0.1", 1000, 1001, 1002);
    auto c = peer("10.0.0.1", 1000, 1001, 1003);
    const QList<Participant *> list{a.get(), b.get(), c.get()};
    const PeerEndpoint sender = PeerEndpoint::fromText("10.0.0.1", 1002);
    char bytes[ControlPacket::kDatagramSize];
    // Stamped 1000 and received at 1100, the pong tells of a round trip of 100 ms. From a latency
    // of 0 this first pong gives 10, a tenth of it. c differs in its control port alone and stays
    // at 0.
    ControlPacket pong = ControlPacket::ping(1000).pong();
    pong.toDatagram(bytes);
    QCOMPARE(DatagramRouter::receiveControl(list, sender, bytes, sizeof bytes, 1100), 2);
    QCOMPARE(a->networkLatency(), 10);
    QCOMPARE(b->networkLatency(), 10);
    QCOMPARE(c->networkLatency(), 0);
    // Ten bytes are less than a control header, so nobody takes the datagram although the sender
    // matches two participants.
    QCOMPARE(DatagramRouter::receiveControl(list, sender, bytes, 10, 1100), 0);
    QCOMPARE(DatagramRouter::receiveControl(list, sender, bytes, sizeof bytes, 1100), 2);
}

// The size alone sets the format: 256 bytes mean mono, 512 stereo, and another size leaves the
// flag as it was. Only whole frames are stored, 2 bytes each in mono and 4 in stereo. So 300 bytes
// fit both (150 or 75 frames), 301 fail in mono, and 302 fail in stereo with 2 bytes over.
void tst_Datagrams::audioIntake_data()
{
    QTest::addColumn<bool>("stereoBefore");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("stereoAfter");
    QTest::addColumn<int>("stored");
    QTest::newRow("256 clears stereo") << true << 256 << false << 256;
    QTest::newRow("512 sets stereo") << false << 512 << true << 512;
    QTest::newRow("300 leaves it set") << true << 300 << true << 300;
    QTest::newRow("300 leaves it clear") << false << 300 << false << 300;
    QTest::newRow("0 counted, nothing stored") << true << 0 << true << 0;
    QTest::newRow("larger than the ring") << false << 40000 << false << 0;
    QTest::newRow("odd size from a mono peer: counted, dropped") << false << 301 << false << 0;
    QTest::newRow("half a stereo frame: counted, dropped") << true << 302 << true << 0;
}

void tst_Datagrams::audioIntake()
{
    QFETCH(bool, stereoBefore);
    QFETCH(int, length);
    QFETCH(bool, stereoAfter);
    QFETCH(int, stored);
    auto a = peer("127.0.0.1", 1000, 1001, 1002);
    a->setStereo(stereoBefore);
    QByteArray bytes(length, '\x11');
    Participant *taker = DatagramRouter::receiveAudio({a.get()}, PeerEndpoint::fromText("127.0.0.1", 1000),
                                                      bytes.constData(), bytes.size());
    QCOMPARE(taker, a.get());
    QCOMPARE(a->stereo(), stereoAfter);
    // Received bytes are counted before it is known whether they can be stored: the rows that put
    // nothing in the ring still expect the full length here.
    QCOMPARE(a->audioBytesReceived(), qint64(length));
    QCOMPARE(a->audioInboundBuffer()->getReadAvail(), stored);

    // From another port: nobody takes it, nothing changes.
    QVERIFY(!DatagramRouter::receiveAudio({a.get()}, PeerEndpoint::fromText("127.0.0.1", 1001),
                                          bytes.constData(), bytes.size()));
    QCOMPARE(a->audioBytesReceived(), qint64(length));
}

// A mono peer's 258 bytes, then its switch to stereo: the ring's older bytes give way so that the
// stereo datagram starts on a frame, and its left and right are read as they were sent.
void tst_Datagrams::ringStaysAlignedAcrossDatagrams()
{
    auto a = peer("127.0.0.1", 1000, 1001, 1002);
    const PeerEndpoint from = PeerEndpoint::fromText("127.0.0.1", 1000);
    // 258 bytes are 129 whole mono samples but leave 2 bytes over when divided into stereo frames
    // of 4. Kept as they are, they would make the next datagram start in the middle of a frame.
    QByteArray mono(258, '\x01');
    QVERIFY(DatagramRouter::receiveAudio({a.get()}, from, mono.constData(), mono.size()));
    std::vector<short> stereo(256);
    for (int k = 0; k < 128; ++k) {
        // Left values are positive and right ones negative, so a ring that is off by one sample
        // would show the channels swapped.
        stereo[size_t(2 * k)] = short(1000 + k);
        stereo[size_t(2 * k + 1)] = short(-1000 - k);
    }
    QVERIFY(DatagramRouter::receiveAudio({a.get()}, from, reinterpret_cast<const char *>(stereo.data()), 512));
    QVERIFY(a->stereo());
    RingBuffer *ring = a->audioInboundBuffer();
    QCOMPARE(ring->getReadAvail() % 4, 0);
    // How many mono bytes were given up is left open: the test asks for a multiple of 4 in total,
    // reads away whatever precedes the last 512 bytes, and then expects the stereo datagram
    // unchanged. Giving up 2 bytes would leave 256 + 512 = 768.
    std::vector<short> older(size_t(ring->getReadAvail() - 512) / 2);
    ring->read(reinterpret_cast<unsigned char *>(older.data()), int(older.size() * 2));
    std::vector<short> frames(256);
    QCOMPARE(ring->read(reinterpret_cast<unsigned char *>(frames.data()), 512), 512);
    QCOMPARE(frames, stereo);
}

// A round trip is used only if it is neither negative nor longer than 60000 ms; otherwise the
// latency stays at 0. The timestamp comes from the peer and can be any 64-bit value, so the
// subtraction itself can overflow, which is undefined for signed integers: 1 minus the smallest
// value is too large by 2, and -2 minus the largest is too small by 1.
void tst_Datagrams::pongRoundTrips_data()
{
    QTest::addColumn<qint64>("timestamp");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("latency");
    QTest::newRow("40 ms") << qint64(1000) << qint64(1040) << 4;
    QTest::newRow("from the future") << qint64(2000) << qint64(1040) << 0;
    QTest::newRow("over a minute") << qint64(0) << qint64(60001) << 0;
    QTest::newRow("overflowing difference") << std::numeric_limits<qint64>::min() << qint64(1) << 0;
    QTest::newRow("overflowing the other way") << std::numeric_limits<qint64>::max() << qint64(-2) << 0;
}

void tst_Datagrams::pongRoundTrips()
{
    QFETCH(qint64, timestamp);
    QFETCH(qint64, now);
    QFETCH(int, latency);
    auto a = peer("127.0.0.1", 1000, 1001, 1002);
    char bytes[ControlPacket::kDatagramSize];
    ControlPacket::ping(timestamp).pong().toDatagram(bytes);
    // The result is 1 in each row, as it counts the participants the datagram was attributed to
    // and not the timestamps that were usable.
    QCOMPARE(DatagramRouter::receiveControl({a.get()}, PeerEndpoint::fromText("127.0.0.1", 1002),
                                            bytes, sizeof bytes, now), 1);
    QCOMPARE(a->networkLatency(), latency);
}

namespace {

// Waits for one datagram on a session socket, read the way the audio callback reads it.
int receiveWithin(SocketManager *sockets, SocketManager::Channel channel, char *buffer, int capacity,
                  PeerEndpoint *sender, int timeoutMs = 3000)
{
    // Tries every 2 ms, since a negative result may just mean that nothing has arrived yet. A
    // result of 0 is returned like other lengths, so -1 from here means that the time ran out.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const int n = sockets->receive(channel, buffer, capacity, sender);
        if (n >= 0)
            return n;
        QThread::msleep(2);
    }
    return -1;
}

// Gives the session's sockets their endpoints on loopback from the STUN server.
bool bindOnLoopback(SocketManager *sockets, const CoturnServer &stun)
{
    // Prepares the sockets in a fixed order: the STUN server and the ports have to be set before
    // setPorts() and request(), and the spy has to exist before the request so that an early
    // answer is not missed.
    sockets->setStunServer(stun.address(), stun.port());
    QSignalSpy binded(sockets, &SocketManager::binded);
    // Automatic forwarding is on by default, but there is no gateway in reach of this test's
    // network: keep UPnP out of it so that no discovery leaves the machine.
    {
        // Binding to port 0 lets the system choose free ports. The three probes stay open together
        // so that the ports differ, and they close at the end of this block, which must come
        // before the session binds the same numbers.
        QUdpSocket probes[3];
        QStringList ports;
        for (QUdpSocket &probe : probes) {
            if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
                return false;
            ports << QString::number(probe.localPort());
        }
        SettingsManager settings;
        settings.setPortForwardAuto(false);
        settings.setPortForwardAudio(ports[0]);
        settings.setPortForwardVideo(ports[1]);
        settings.setPortForwardControl(ports[2]);
    }
    sockets->setPorts();
    sockets->request();
    // wait() sees only signals that arrive while it runs. If the answer already came during
    // request(), it times out and returns false, and the count then shows that there was one after
    // all.
    if (!binded.wait(5000) && binded.count() != 1)
        return false;
    return binded.first().first().toBool() && sockets->localAddress() == QLatin1String("127.0.0.1");
}

} // namespace

void tst_Datagrams::pingsAreAnsweredAtABoundedRate_data()
{
    QTest::addColumn<int>("pings");
    QTest::addColumn<int>("spacingMs");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");
    // The session tick pings once a second: every one is answered.
    QTest::newRow("one a second") << 10 << 1000 << 10 << 10;
    // A forger of the peer's address sends as fast as it can: a short burst is answered, then
    // about one every quarter second while the flood lasts.
    QTest::newRow("a flood at one instant") << 200 << 0 << 1 << 5;
    // The 200 pings cover 1990 ms. One answer every 250 ms makes about 8, and the opening burst
    // comes on top, so 8 to 14 leaves some room on both sides.
    QTest::newRow("a flood over two seconds") << 200 << 10 << 8 << 14;
}

void tst_Datagrams::pingsAreAnsweredAtABoundedRate()
{
    QFETCH(int, pings);
    QFETCH(int, spacingMs);
    QFETCH(int, least);
    QFETCH(int, most);
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));
    SessionManager session;
    SocketManager *sockets = session.socketManager();
    QVERIFY(bindOnLoopback(sockets, stun));
    QUdpSocket peerControl;
    QVERIFY(peerControl.bind(QHostAddress("127.0.0.12"), 0));
    // Unlike the participants of the tables, this one is made with the session, because its pongs
    // have to leave through that session's sockets. Only its control port is real; 1 and 2 merely
    // fill the audio and video places.
    Participant *peer = new Participant(&session);
    peer->setEndpoint("127.0.0.12", 1, 2, peerControl.localPort());
    peer->setConnected(true);
    const PeerEndpoint from = PeerEndpoint::fromText("127.0.0.12", peerControl.localPort());

    // The test keeps the clock: each ping arrives spacingMs after the one before.
    char ping[ControlPacket::kDatagramSize];
    ControlPacket::ping(1).toDatagram(ping);
    const qint64 start = 1700000000000;
    // Each ping is attributed to the peer, so the result is 1 even for those that get no answer.
    // The limit can therefore be seen only by counting the pongs at the peer's socket. As the time
    // is passed in, ten seconds of pings take no real waiting.
    for (int i = 0; i < pings; ++i)
        QCOMPARE(DatagramRouter::receiveControl({peer}, from, ping, ControlPacket::kSize, start + i * spacingMs), 1);

    // What reached the peer's control socket.
    int pongs = 0;
    // Pongs may still be on their way, so the count ends only after 500 ms without a new one.
    while (peerControl.hasPendingDatagrams() || peerControl.waitForReadyRead(500)) {
        QCOMPARE(peerControl.receiveDatagram().data().size(), ControlPacket::kDatagramSize);
        ++pongs;
    }
    QVERIFY2(pongs >= least && pongs <= most, qPrintable(QString::number(pongs)));
}

void tst_Datagrams::realSockets()
{
    CoturnServer stun;
    QVERIFY2(stun.start(), qPrintable(stun.log()));

    SessionManager session;
    SocketManager *sockets = session.socketManager();
    QVERIFY(bindOnLoopback(sockets, stun));

    // Two peers whose sockets have the same port numbers on 127.0.0.1 and on 127.0.0.12.
    QUdpSocket nearAudio, nearControl, farAudio, farControl, farOtherPort;
    QVERIFY(nearAudio.bind(QHostAddress("127.0.0.1"), 0));
    QVERIFY(nearControl.bind(QHostAddress("127.0.0.1"), 0));
    QVERIFY(farAudio.bind(QHostAddress("127.0.0.12"), nearAudio.localPort()));
    QVERIFY(farControl.bind(QHostAddress("127.0.0.12"), nearControl.localPort()));
    QVERIFY(farOtherPort.bind(QHostAddress("127.0.0.12"), 0));

    Participant *near = new Participant(&session);
    near->setEndpoint("127.0.0.1", nearAudio.localPort(), 1, nearControl.localPort());
    near->setConnected(true);
    Participant *far = new Participant(&session);
    far->setEndpoint("127.0.0.12", farAudio.localPort(), 1, farControl.localPort());
    far->setConnected(true);
    const QList<Participant *> list{near, far};
    const QHostAddress own(sockets->localAddress());

    // Audio from 127.0.0.12 goes to the far peer, though "127.0.0.1" is a prefix of its address.
    QByteArray block(512, '\x21');
    QCOMPARE(farAudio.writeDatagram(block, own, quint16(sockets->localAudioPort())), qint64(512));
    char buffer[2048];
    PeerEndpoint sender;
    int n = receiveWithin(sockets, SocketManager::Audio, buffer, sizeof buffer, &sender);
    QCOMPARE(n, 512);
    QCOMPARE(sender.addressText(), QStringLiteral("127.0.0.12"));
    QCOMPARE(DatagramRouter::receiveAudio(list, sender, buffer, n), far);
    QVERIFY(far->stereo());
    QCOMPARE(far->audioBytesReceived(), qint64(512));
    QCOMPARE(near->audioBytesReceived(), qint64(0));

    // The same address on another port is dropped.
    QCOMPARE(farOtherPort.writeDatagram(block.left(256), own, quint16(sockets->localAudioPort())),
             qint64(256));
    // The session socket accepts datagrams from anyone, so this one is read as usual. It is the
    // router that turns it away, and the far peer's count stays at 512.
    n = receiveWithin(sockets, SocketManager::Audio, buffer, sizeof buffer, &sender);
    QCOMPARE(n, 256);
    QCOMPARE(DatagramRouter::receiveAudio(list, sender, buffer, n), nullptr);
    QCOMPARE(far->audioBytesReceived(), qint64(512));

    // Audio sent to the near peer reaches its socket and is counted.
    QCOMPARE(near->audioSend(block.constData(), 256), 256);
    QCOMPARE(near->audioBytesSent(), qint64(256));
    QVERIFY(nearAudio.waitForReadyRead(3000));
    QCOMPARE(nearAudio.receiveDatagram().data().size(), 256);

    // A ping from the far peer comes back as a pong that differs only in its type.
    char ping[ControlPacket::kDatagramSize];
    ControlPacket packet = ControlPacket::ping(QDateTime::currentMSecsSinceEpoch());
    // A value other than 0 shows that the answer repeats this word. Of the 1500 bytes sent, the
    // session reads 16, so the rest of the pong is newly written as zeros and equals the ping
    // because its tail is zero as well.
    packet.reserved = 77;
    packet.toDatagram(ping);
    QCOMPARE(farControl.writeDatagram(ping, sizeof ping, own, quint16(sockets->localControlPort())),
             qint64(sizeof ping));
    n = receiveWithin(sockets, SocketManager::Control, buffer, ControlPacket::kSize, &sender);
    QCOMPARE(n, ControlPacket::kSize); // read as its first 16 bytes
    QCOMPARE(DatagramRouter::receiveControl(list, sender, buffer, n, QDateTime::currentMSecsSinceEpoch()), 1);
    QVERIFY(farControl.waitForReadyRead(3000));
    const QByteArray pong = farControl.receiveDatagram().data();
    QCOMPARE(pong.size(), 1500);
    QCOMPARE(pong.left(4).toHex(), QByteArray("02000000"));
    QCOMPARE(pong.mid(4), QByteArray(ping + 4, 1496));
    // The near peer has the same control port, so an answer sent to the wrong address would turn
    // up here.
    QVERIFY(!nearControl.hasPendingDatagrams());

    // The far peer's pong to our ping gives the round trip.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The same now is used for the stamp and for the arrival. The round trip is thus exactly 40 ms
    // and the latency 4, however long the datagram really took; reading the clock again would make
    // the result vary.
    ControlPacket::ping(now - 40).pong().toDatagram(ping);
    QVERIFY(farControl.writeDatagram(ping, sizeof ping, own, quint16(sockets->localControlPort())) > 0);
    n = receiveWithin(sockets, SocketManager::Control, buffer, ControlPacket::kSize, &sender);
    QCOMPARE(DatagramRouter::receiveControl(list, sender, buffer, n, now), 1);
    QCOMPARE(far->networkLatency(), 4);
    QCOMPARE(near->networkLatency(), 0);

    // After close() there is nothing to send on.
    sockets->close();
    // Both directions report -1 once the sockets are closed, which differs from the 0 of an empty
    // datagram.
    QCOMPARE(near->audioSend(block.constData(), 256), -1);
    QCOMPARE(sockets->receive(SocketManager::Audio, buffer, sizeof buffer, &sender), -1);
}

// Creates a QCoreApplication, so the tests run without a display but still have the event loop
// that QSignalSpy::wait() needs. The include after it brings in the meta-object code, required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_Datagrams)
#include "tst_datagrams.moc"
