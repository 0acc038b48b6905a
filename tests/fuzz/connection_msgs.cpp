// libFuzzer target: the server's connection-protocol messages after
// authentication (RFC 4254: global requests, channel opens and their
// answers, window adjustments, data, EOF, close, channel requests and their
// answers) through the packet reader, over a channel table in every state a
// slot can be in, behind the test hooks.
//
// Input: byte 0 picks the slot table (which slots are open, confirmed,
// running a command, awaiting a subsystem answer, owing a CLOSE or a
// confirmation) and byte 1 the receive window left; the rest is a sequence
// of payloads, each a 2-byte big-endian length and that many bytes, framed as
// unprotected packets and fed one by one. A channel-read step between the
// payloads consumes data as an application would.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "client/conn.h"
#include "fuzz_feed.h"
#include "korvic.h"

namespace {

void take(int i, uint32_t window)
{
    chan &ch = C.chans[i];
    ch.in_use = 1;
    ch.local_id = uint32_t(i);
    ch.remote_id = 0x100 + uint32_t(i);
    ch.local_window = window;
    ch.remote_window = CHAN_WINDOW;
    ch.confirmed = 1;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    payloads w;
    if (!run_begin(data, size, 2, &w)) return 0;
    uint8_t table = data[0];
    uint32_t window = data[1] == 0 ? CHAN_WINDOW : uint32_t(data[1]) << 8;
    korvic_test_skip_kex(1, "fuzz");
    korvic_set_timeouts(0, 50, 0);
    // Slot 0 always open; the bits of the table byte add the rest.
    take(0, window);
    if (table & 1) take(1, window), C.chans[1].kind = 2, C.exec_chan = 1, C.exec_result = 124;
    if (table & 2) C.chans[2].close_owed = 1, C.chans[2].remote_id = 0x102;
    if (table & 4) C.chans[3].confirm_owed = 1;
    if (table & 8) take(4, window), C.chans[4].confirmed = 0;
    if (table & 16) take(5, window), C.chans[5].req_pending = 1;
    if (table & 32) take(6, window), C.chans[6].eof_sent = 1, C.chans[6].close_sent = 1;
    if (table & 64) take(7, window), C.chans[7].eof_received = 1;

    uint8_t buf[512];
    while (feed_next(&w)) {
        if (table & 128) {
            for (unsigned i = 0; i < CHAN_MAX; i++)
                if (C.chans[i].in_use && C.chans[i].rx.len) (void)korvic_channel_read(i, buf, sizeof buf, 0);
        }
        if (C.exec_result < 0 || C.exec_result > 255) __builtin_trap();   // never a negative return code
    }
    run_end();
    korvic_set_timeouts(0, 30000, 0);
    return 0;
}
