/*
 * Reads and writes STUN messages in place, with no allocation. A caller wraps the received bytes
 * in a stun_msg, confirms the header with stun_msg_has_header(), walks the attributes with
 * stun_msg_next_attr() starting from null, and passes an address attribute to
 * stun_attr_xor_sockaddr_read(). The returned pointers point into the caller's buffer, so they are
 * valid only as long as it is.
 */
#include "StunMessage.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

std::uint16_t read16(const std::uint8_t *p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

std::uint32_t read32(const std::uint8_t *p)
{
    // The bytes are widened before shifting: a first byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8
        | std::uint32_t(p[3]);
}

void write16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

void write32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::size_t padded(std::size_t length)
{
    // Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
    return (length + 3) & ~std::size_t(3);
}

} // namespace

void stun_msg_hdr_init(std::uint8_t *buffer, std::uint16_t type, const std::uint8_t *transactionId)
{
    write16(buffer, type);
    // A caller that appends attributes has to update this length itself.
    write16(buffer + 2, 0);
    write32(buffer + 4, STUN_MAGIC_COOKIE);
    std::memcpy(buffer + 8, transactionId, STUN_TRANSACTION_ID_SIZE);
}

bool stun_msg_has_header(const stun_msg &msg)
{
    return msg.data && msg.size >= STUN_HEADER_SIZE;
}

std::size_t stun_msg_len(const stun_msg &msg)
{
    // This is the sender's claim and can exceed msg.size, so it must not be used alone as a read
    // limit.
    return STUN_HEADER_SIZE + read16(msg.data + 2);
}

std::uint16_t stun_msg_type(const stun_msg &msg)
{
    return read16(msg.data);
}

std::uint32_t stun_msg_cookie(const stun_msg &msg)
{
    return read32(msg.data + 4);
}

const std::uint8_t *stun_msg_transaction_id(const stun_msg &msg)
{
    return msg.data + 8;
}

std::uint16_t stun_attr_type(const std::uint8_t *attribute)
{
    return read16(attribute);
}

std::uint16_t stun_attr_len(const std::uint8_t *attribute)
{
    return read16(attribute + 2);
}

const std::uint8_t *stun_attr_value(const std::uint8_t *attribute)
{
    return attribute + 4;
}

const std::uint8_t *stun_msg_next_attr(const stun_msg &msg, const std::uint8_t *attribute)
{
    if (!stun_msg_has_header(msg))
        return nullptr;
    std::size_t offset;
    if (!attribute) {
        offset = STUN_HEADER_SIZE;
    } else {
        // The previous attribute has to lie inside this message, because its distance from
        // msg.data becomes the offset.
        if (attribute < msg.data + STUN_HEADER_SIZE || attribute >= msg.data + msg.size)
            return nullptr;
        // An attribute at offset 20 with a 5-byte value puts the next one at 20 + 4 + 8 = 32.
        offset = std::size_t(attribute - msg.data) + 4 + padded(stun_attr_len(attribute));
    }
    const std::size_t end = stun_msg_len(msg);
    if (offset >= end)
        return nullptr;
    // Within the bytes received: the header, then the value it announces.
    if (offset + 4 > msg.size)
        return nullptr;
    const std::uint8_t *next = msg.data + offset;
    // The unpadded length is used, so a final value is accepted even if its padding did not
    // arrive.
    if (offset + 4 + stun_attr_len(next) > msg.size)
        return nullptr;
    return next;
}

int stun_attr_xor_sockaddr_read(const std::uint8_t *attribute, const stun_msg &msg,
                                sockaddr_storage *address)
{
    if (!attribute || !address || !stun_msg_has_header(msg))
        return STUN_ERR_BAD_ATTRIBUTE;
    if (attribute < msg.data + STUN_HEADER_SIZE || attribute + 4 > msg.data + msg.size)
        return STUN_ERR_BAD_ATTRIBUTE;
    const std::size_t length = stun_attr_len(attribute);
    if (std::size_t(attribute - msg.data) + 4 + length > msg.size)
        return STUN_ERR_BAD_ATTRIBUTE;
    // The family byte is the second of the value: check the length before reading it.
    if (length < 8)
        return STUN_ERR_BAD_ATTRIBUTE;
    const std::uint8_t *value = stun_attr_value(attribute);
    const std::uint8_t family = value[1];
    // The port is masked with the cookie's upper half, 0x2112: 0x3344 on the wire decodes to
    // 0x1256.
    const std::uint16_t port = std::uint16_t(read16(value + 2) ^ (STUN_MAGIC_COOKIE >> 16));
    if (family == 1) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // Unmasked in host order, then converted back to the network order that sockaddr_in holds.
        const std::uint32_t host = read32(value + 4) ^ STUN_MAGIC_COOKIE;
        in.sin_addr.s_addr = htonl(host);
        std::memset(address, 0, sizeof *address);
        std::memcpy(address, &in, sizeof in);
        return 0;
    }
    if (family == 2) {
        // Four bytes of family and port plus a 16-byte address make 20.
        if (length < 20)
            return STUN_ERR_BAD_ATTRIBUTE;
        // An IPv6 address is masked with the cookie followed by the transaction ID, 4 + 12 bytes,
        // so decoding needs the message that carried the attribute.
        std::uint8_t mask[16];
        write32(mask, STUN_MAGIC_COOKIE);
        std::memcpy(mask + 4, stun_msg_transaction_id(msg), STUN_TRANSACTION_ID_SIZE);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        auto *bytes = reinterpret_cast<std::uint8_t *>(&in6.sin6_addr);
        for (int i = 0; i < 16; ++i)
            bytes[i] = std::uint8_t(value[4 + i] ^ mask[i]);
        std::memset(address, 0, sizeof *address);
        std::memcpy(address, &in6, sizeof in6);
        return 0;
    }
    return STUN_ERR_BAD_ATTRIBUTE;
}
