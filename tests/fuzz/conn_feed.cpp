// libFuzzer target: arbitrary server bytes into the transport reader, behind
// the test hooks. The first byte picks the starting state (identification
// line phase, after the key exchange unprotected, or under one of the
// protection modes); the next bytes say how the rest is cut into feeds.
#include <stddef.h>
#include <stdint.h>

#include "client/conn.h"
#include "korvic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const struct {
        unsigned cipher;
        int mac;
    } kModes[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {5, 1}, {5, 2}};
    static const uint8_t kKeys[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (size < 2) return 0;
    korvic_disconnect();
    conn_clear_session(C);
    uint8_t start = data[0], cut = data[1];
    data += 2;
    size -= 2;
    korvic_test_skip_kex(start & 1, "fuzz");
    switch ((start >> 1) % 4) {
    case 0:   // before the server's identification line
        C.version_seen = 0;
        C.kex_count = 0;
        C.strict_kex = 0;
        C.kexinit_received = 0;
        C.newkeys_sent = 0;
        C.newkeys_received = 0;
        C.connected = 0;
        break;
    case 1:   // after the first exchange, unprotected
        break;
    case 2: {  // after the first exchange, protected
        const auto &m = kModes[(start >> 3) % 7];
        korvic_test_set_keys(m.cipher, m.mac, kKeys);
        C.test_plain_input = 0;
        break;
    }
    default:  // during the first exchange, strict or not
        C.kex_count = 0;
        C.strict_kex = (start >> 3) & 1;
        C.newkeys_received = 0;
        C.newkeys_sent = 0;
        C.kex_in_progress = 1;
        break;
    }
    size_t step = cut ? cut : size;
    for (size_t off = 0; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        if (conn_feed(C, data + off, n) != 0) break;
    }
    korvic_disconnect();
    conn_clear_session(C);
    return 0;
}
