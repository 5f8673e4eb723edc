// The STUN reply codec on arbitrary bytes: the header accessors, the attribute walk and the
// XOR-MAPPED-ADDRESS decoder must stay within the bytes received.
#include "stun/StunMessage.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An exact copy, so that a read past the received bytes is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    const stun_msg msg{bytes.data(), bytes.size()};
    if (!stun_msg_has_header(msg))
        return 0;
    (void)stun_msg_len(msg);
    (void)stun_msg_type(msg);
    (void)stun_msg_cookie(msg);
    (void)stun_msg_transaction_id(msg);
    int walked = 0;
    for (const std::uint8_t *a = stun_msg_next_attr(msg, nullptr); a; a = stun_msg_next_attr(msg, a)) {
        if (a < bytes.data() + STUN_HEADER_SIZE || a + 4 + stun_attr_len(a) > bytes.data() + bytes.size())
            std::abort();
        (void)stun_attr_type(a);
        sockaddr_storage address;
        std::memset(&address, 0xa5, sizeof address);
        const int result = stun_attr_xor_sockaddr_read(a, msg, &address);
        if (result == 0 && address.ss_family != AF_INET && address.ss_family != AF_INET6)
            std::abort();
        // Every attribute takes at least four bytes: the walk ends.
        if (++walked > int(size / 4))
            std::abort();
    }
    return 0;
}
