#pragma once

// The STUN message codec (RFC 5389): plain functions over the bytes of one message. Multi-byte
// fields are big-endian. A message is a 20-byte header (type, length, magic cookie, transaction
// ID) followed by `length` bytes of attributes; an attribute is a 2-byte type, a 2-byte length
// and its value padded to a multiple of 4 bytes.
//
// Every reader is bounded by the number of bytes actually received, which may be fewer than the
// header's length field claims: replies come from the network and are not trusted.

#include <cstddef>
#include <cstdint>

struct sockaddr_storage;

constexpr std::size_t STUN_HEADER_SIZE = 20;
constexpr std::size_t STUN_TRANSACTION_ID_SIZE = 12;
constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr std::uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr std::uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;
constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
// The result of an attribute that cannot be decoded.
constexpr int STUN_ERR_BAD_ATTRIBUTE = -11;

// A received message: its first byte and how many bytes arrived.
struct stun_msg {
    const std::uint8_t *data;
    std::size_t size;
};

// Writes a 20-byte header with the given type, length 0, the magic cookie and the 12-byte ID.
void stun_msg_hdr_init(std::uint8_t *buffer, std::uint16_t type, const std::uint8_t *transactionId);

// False when fewer than 20 bytes arrived; every accessor below needs a whole header.
bool stun_msg_has_header(const stun_msg &msg);
// 20 + the length field.
std::size_t stun_msg_len(const stun_msg &msg);
std::uint16_t stun_msg_type(const stun_msg &msg);
std::uint32_t stun_msg_cookie(const stun_msg &msg);
const std::uint8_t *stun_msg_transaction_id(const stun_msg &msg);

std::uint16_t stun_attr_type(const std::uint8_t *attribute);
std::uint16_t stun_attr_len(const std::uint8_t *attribute);
const std::uint8_t *stun_attr_value(const std::uint8_t *attribute);

// The attribute after the given one, or the first when attribute is null; null when it would
// start at or beyond the end that the length field gives, or when its header or its value would
// reach past the bytes received.
const std::uint8_t *stun_msg_next_attr(const stun_msg &msg, const std::uint8_t *attribute);

// Decodes an XOR-MAPPED-ADDRESS attribute (returned by stun_msg_next_attr for msg) into an
// IPv4 or IPv6 socket address; 0 on success, STUN_ERR_BAD_ATTRIBUTE for an unknown family or a
// value too short for its family, in which case nothing is filled.
int stun_attr_xor_sockaddr_read(const std::uint8_t *attribute, const stun_msg &msg,
                                sockaddr_storage *address);
