/*
 * Checks a STUN parser against well-formed sample messages, each of their truncations, and
 * hand-built damaged replies. Both table-driven tests take the same path: hex text becomes a
 * QByteArray, view() wraps it without copying, and walk() steps through the attributes, collecting
 * their types and the outcome of reading the first mapped address. The result is then compared
 * with the expected columns of the row. Two further tests cover writing a fresh header and handing
 * the parser attribute pointers that do not belong to the message.
 */
#include "PeerEndpoint.h"
#include "stun/StunMessage.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>

// The STUN codec against the sample messages of RFC 5769 and against malformed replies. Replies
// come from the network: every read must stay within the bytes that arrived.
class tst_StunMessage : public QObject
{
    Q_OBJECT

private slots:
    void headerInit();
    void rfc5769_data();
    void rfc5769();
    void malformed_data();
    void malformed();
    void foreignAttributePointers();
};

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a stray letter in a literal
// shortens the bytes instead of raising an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The result borrows the buffer of the QByteArray. The array must outlive it and stay unmodified,
// so a temporary must not be passed if the view is kept.
stun_msg view(const QByteArray &bytes)
{
    return stun_msg{reinterpret_cast<const std::uint8_t *>(bytes.constData()), size_t(bytes.size())};
}

struct Walk {
    QList<int> types;
    int xorResult = 1; // 1: no XOR-MAPPED-ADDRESS met
    QString mapped;
};

// Passing a null pointer asks for the first attribute, and each later call passes the previous
// one, until null ends the walk. The types are recorded before any value is read, so an attribute
// with an unusable address still appears in the list.
Walk walk(const QByteArray &bytes)
{
    Walk result;
    const stun_msg msg = view(bytes);
    for (const std::uint8_t *a = stun_msg_next_attr(msg, nullptr); a; a = stun_msg_next_attr(msg, a)) {
        result.types << stun_attr_type(a);
        // Once a read has returned 0 or an error, xorResult is no longer 1, so later
        // XOR-MAPPED-ADDRESS attributes are listed but do not overwrite the first outcome.
        if (stun_attr_type(a) == STUN_ATTR_XOR_MAPPED_ADDRESS && result.xorResult == 1) {
            sockaddr_storage address;
            result.xorResult = stun_attr_xor_sockaddr_read(a, msg, &address);
            // The address storage starts uninitialised, so it is used only after a successful
            // read.
            if (result.xorResult == 0) {
                const PeerEndpoint e =
                    PeerEndpoint::fromSockaddr(reinterpret_cast<sockaddr *>(&address), sizeof address);
                result.mapped = QStringLiteral("%1:%2").arg(e.addressText()).arg(e.port());
            }
        }
    }
    return result;
}

// The vectors' own MESSAGE-INTEGRITY, checked so that a mistyped byte in a vector shows up here
// rather than as a puzzling codec failure.
bool integrityHolds(const QByteArray &message, const QByteArray &key)
{
    // The pattern is the attribute type 0x0008 followed by length 20, the size of an HMAC-SHA1.
    // The search starts at 20 to skip the header.
    const int at = message.indexOf(hex("00080014"), 20);
    if (at < 0)
        return false;
    QByteArray covered = message.left(at);
    // The HMAC is computed with a length field that ends at MESSAGE-INTEGRITY: the attributes
    // before it plus its own 4 + 20 bytes. In the IPv4 response it starts at 48, giving 48 - 20 +
    // 24 = 52, while the header says 60 because an 8-byte FINGERPRINT follows.
    const int length = at - 20 + 24;
    // The length is big-endian in bytes 2 and 3. Only the copy is patched; the message under test
    // keeps its own header.
    covered[2] = char(length >> 8);
    covered[3] = char(length);
    return QMessageAuthenticationCode::hash(covered, key, QCryptographicHash::Sha1)
        == message.mid(at + 4, 20);
}

} // namespace

void tst_StunMessage::headerInit()
{
    const QByteArray id = hex("b7e7a701bc34d686fa87dfae");
    // The filler is neither zero nor a header value, so a byte that the initialiser leaves
    // unwritten shows up in the comparison, including in the zero length field.
    QByteArray buffer(20, '\xee');
    stun_msg_hdr_init(reinterpret_cast<std::uint8_t *>(buffer.data()), STUN_BINDING_REQUEST,
                      reinterpret_cast<const std::uint8_t *>(id.constData()));
    QCOMPARE(buffer.toHex(), QByteArray("000100002112a442b7e7a701bc34d686fa87dfae"));
    const stun_msg msg = view(buffer);
    QVERIFY(stun_msg_has_header(msg));
    QCOMPARE(stun_msg_len(msg), size_t(20));
    QCOMPARE(stun_msg_type(msg), STUN_BINDING_REQUEST);
    QCOMPARE(stun_msg_cookie(msg), STUN_MAGIC_COOKIE);
    QVERIFY(!stun_msg_next_attr(msg, nullptr));
}

void tst_StunMessage::rfc5769_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<int>>("attributes");
    QTest::addColumn<QString>("mapped");

    const QByteArray shortTermKey("VOkJxbRl1RmTxUk/WvJxBt");
    // 2.1 Sample Request
    QTest::newRow("request") << hex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e"
                                    "20746573742063" "6c69656e74002400046e0001ff80290008932ff9b1"
                                    "51263b36000600096576746a3a68367659202020000800149aeaa70cbfd8"
                                    "cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf")
                             << shortTermKey << 0x0001
                             << QList<int>{0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}
                             << QString();
    // 2.2 Sample IPv4 Response
    QTest::newRow("IPv4 response") << hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465"
                                          "737420766563746f7220007a1d922a641992d11c55f800080014"
                                          "2b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d"
                                          "4c96")
                                   << shortTermKey << 0x0101
                                   << QList<int>{0x8022, 0x0020, 0x0008, 0x8028}
                                   << QStringLiteral("192.0.2.1:32853");
    // 2.3 Sample IPv6 Response
    QTest::newRow("IPv6 response") << hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465"
                                          "737420766563746f7220002000140002a1470113a9faa5d3f179"
                                          "bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292"
                                          "c275bfe3ed4180280004c8fb0b4c")
                                   << shortTermKey << 0x0101
                                   << QList<int>{0x8022, 0x0020, 0x0008, 0x8028}
                                   << QStringLiteral("2001:db8:1234:5678:11:2233:4455:6677:32853");
    // 2.4 Sample Request with Long-Term Authentication; key = MD5(username:realm:SASLprep(password))
    const QByteArray longTermKey = QCryptographicHash::hash(
        QStringLiteral("\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9:example.org:TheMatrIX").toUtf8(),
        QCryptographicHash::Md5);
    // MESSAGE-INTEGRITY comes last here, at offset 92, so the recomputed length 92 - 20 + 24 = 96
    // equals the header's 0x60.
    QTest::newRow("long-term request")
        << hex("000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382"
               "b900000015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b657861"
               "6d706c652e6f72670000080014f67024656dd64a3e02b8e0712e85c9a28ca89666")
        << longTermKey << 0x0001 << QList<int>{0x0006, 0x0015, 0x0014, 0x0008} << QString();
}

void tst_StunMessage::rfc5769()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, key);
    QFETCH(int, type);
    QFETCH(QList<int>, attributes);
    QFETCH(QString, mapped);

    QVERIFY(integrityHolds(message, key));
    const stun_msg msg = view(message);
    QVERIFY(stun_msg_has_header(msg));
    QCOMPARE(int(stun_msg_type(msg)), type);
    QCOMPARE(stun_msg_cookie(msg), STUN_MAGIC_COOKIE);
    QCOMPARE(stun_msg_len(msg), size_t(message.size()));
    const Walk w = walk(message);
    QCOMPARE(w.types, attributes);
    // An empty mapped column means that the message has no XOR-MAPPED-ADDRESS, so the result must
    // still be the initial 1.
    if (mapped.isEmpty()) {
        QCOMPARE(w.xorResult, 1);
    } else {
        QCOMPARE(w.xorResult, 0);
        QCOMPARE(w.mapped, mapped);
    }

    // Cut anywhere, the message still walks only within what is there.
    for (int cut = 0; cut < message.size(); ++cut) {
        const QByteArray part = message.left(cut);
        const Walk p = walk(part);
        QVERIFY(p.types.size() <= attributes.size());
        // The types found must be a prefix of the full list. How long the prefix is at a given cut
        // is not compared; the malformed rows fix where a walk stops.
        QCOMPARE(p.types, attributes.mid(0, p.types.size()));
    }
}

void tst_StunMessage::malformed_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("header");
    QTest::addColumn<QList<int>>("attributes");
    QTest::addColumn<int>("xorResult");
    QTest::addColumn<QString>("mapped");

    const char *head = "2112a442b7e7a701bc34d686fa87dfae"; // cookie and transaction ID
    // The length field is typed by hand in each row and not computed, which lets it disagree with
    // the bytes that follow.
    auto msg = [head](const char *typeAndLength, const char *attributes) {
        return hex(typeAndLength) + hex(head) + hex(attributes);
    };
    const QList<int> none;
    const QList<int> xorOnly{0x0020};

    QTest::newRow("empty") << QByteArray() << false << none << 1 << QString();
    QTest::newRow("19 bytes") << msg("0101000c", "").left(19) << false << none << 1 << QString();
    QTest::newRow("header only") << msg("01010000", "") << true << none << 1 << QString();
    // The length field says 12 and nothing follows, yet the header counts as present: that check
    // does not depend on the body being complete.
    QTest::newRow("length claims more than arrived")
        << msg("0101000c", "") << true << none << 1 << QString();
    QTest::newRow("attribute header cut") << msg("0101000c", "0020") << true << none << 1 << QString();
    QTest::newRow("attribute value cut")
        << msg("0101000c", "002000080001a147") << true << none << 1 << QString();
    QTest::newRow("attribute longer than the message")
        << msg("01010008", "003125635e8a953fa52539ea") << true << none << 1 << QString();
    // The walk accepts an empty value as a well-formed attribute; it is the address read that
    // rejects it.
    QTest::newRow("XOR-MAPPED-ADDRESS of length 0")
        << msg("01010004", "00200000") << true << xorOnly << STUN_ERR_BAD_ATTRIBUTE << QString();
    QTest::newRow("XOR-MAPPED-ADDRESS of length 1, family byte absent")
        << msg("01010008", "0020000100000000") << true << xorOnly << STUN_ERR_BAD_ATTRIBUTE << QString();
    // Length 7 is padded to 8, so the attribute fits the message, but an IPv4 value needs 8 bytes:
    // reserved, family, port and address.
    QTest::newRow("IPv4 value too short")
        << msg("0101000c", "0024efcfba7a283ad985a6cf") << true << xorOnly << STUN_ERR_BAD_ATTRIBUTE
        << QString();
    // Family 2 needs 4 + 16 bytes, so reading an address here would run past the value.
    QTest::newRow("IPv6 family in 8 bytes")
        << msg("0101000c", "00e95d2a2a7596556ee0d242") << true << xorOnly << STUN_ERR_BAD_ATTRIBUTE
        << QString();
    QTest::newRow("unknown family")
        << msg("0101000c", "00e6ee57ff49734302f951b8") << true << xorOnly << STUN_ERR_BAD_ATTRIBUTE
        << QString();
    // Reading the address does not depend on the message type. The port is 0xa147 xor 0x2112 =
    // 0x8055 = 32853, and the address 0xe112a643 xor 0x2112a442 = 0xc0000201, which is 192.0.2.1.
    QTest::newRow("error response with a mapped address")
        << msg("0111000c", "007a1d922a641992d11c55f8") << true << xorOnly << 0
        << QStringLiteral("192.0.2.1:32853");
    // The length of 12 ends the message after the first attribute, although a complete second one
    // arrived.
    QTest::newRow("bytes past the length field are not attributes")
        << msg("0101000c", "007a1d922a641992d11c55f800200008" "0001a147e112a643") << true << xorOnly
        << 0 << QStringLiteral("192.0.2.1:32853");
    // The second attribute claims 16 bytes and only 2 arrived. It is left out, while the intact
    // one before it is still reported.
    QTest::newRow("second attribute cut")
        << msg("01010018", "007a1d922a641992d11c55f8802200100000") << true << xorOnly << 0
        << QStringLiteral("192.0.2.1:32853");
    QTest::newRow("padding runs past the end")
        << msg("01010008", "8022000561626364") << true << none << 1 << QString();
    // The first attribute takes 4 + 1 bytes plus 3 of padding, 8 of the 9 declared. The one byte
    // left cannot hold a 4-byte attribute header, so the walk ends.
    QTest::newRow("length field not a multiple of four")
        << msg("01010009", "80220001610000000020") << true << QList<int>{0x8022} << 1 << QString();
}

void tst_StunMessage::malformed()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, header);
    QFETCH(QList<int>, attributes);
    QFETCH(int, xorResult);
    QFETCH(QString, mapped);

    // A copy of exactly the bytes that arrived, so that the address sanitizer sees any read past.
    QByteArray exact(message);
    // Copying a QByteArray only shares its buffer; detach() is what gives this one its own
    // allocation.
    exact.detach();
    QCOMPARE(stun_msg_has_header(view(exact)), header);
    const Walk w = walk(exact);
    QCOMPARE(w.types, attributes);
    QCOMPARE(w.xorResult, xorResult);
    QCOMPARE(w.mapped, mapped);
}

void tst_StunMessage::foreignAttributePointers()
{
    const QByteArray message = hex("0101000c2112a442b7e7a701bc34d686fa87dfae007a1d922a641992d11c55f8");
    const stun_msg msg = view(message);
    sockaddr_storage address;
    // These bytes pass for the start of an IPv4 XOR-MAPPED-ADDRESS of length 8, so the pointer has
    // to be refused for where it points. The array holds only 4 of the 8 value bytes.
    const std::uint8_t elsewhere[8] = {0, 0x20, 0, 8, 0, 1, 0, 0};
    QVERIFY(!stun_msg_next_attr(msg, elsewhere));
    QCOMPARE(stun_attr_xor_sockaddr_read(elsewhere, msg, &address), STUN_ERR_BAD_ATTRIBUTE);
    QCOMPARE(stun_attr_xor_sockaddr_read(nullptr, msg, &address), STUN_ERR_BAD_ATTRIBUTE);
    // The header is not an attribute.
    QCOMPARE(stun_attr_xor_sockaddr_read(msg.data, msg, &address), STUN_ERR_BAD_ATTRIBUTE);
}

QTEST_GUILESS_MAIN(tst_StunMessage)
#include "tst_stunmessage.moc"
