// Channel data in both directions with flow control (RFC 4254 section 5.2).
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


// Largest data chunk per CHANNEL_DATA: fits a 32768-byte packet with its
// headers, whatever maximum the server announced.
constexpr uint32_t CHAN_CHUNK = 0x7FC0;

// Queues CHANNEL_DATA chunks while the window, the server's packet size and
// the queue bound allow, pumping in between; never during a key exchange.
// The length, a short count at the deadline, or a negative code with its message.
static int write_inside(unsigned idx, const uint8_t *data, size_t len, uint64_t deadline)
{
    chan &ch = C.chans[idx];
    if (!ch.in_use) {
        set_err("channel_write: bad channel");
        return -1;
    }
    if (!data && len != 0) {
        set_err("channel_write: bad buffer");
        return -1;
    }
    if (!conn_up(C)) {
        set_err("channel_write: not connected");
        return -2;
    }
    if (ch.close_sent) {
        set_err("channel_write: channel closed");
        return -2;
    }
    if (ch.eof_sent) {   // RFC 4254 section 5.3: no data after our EOF
        set_err("channel_write: eof sent");
        return -2;
    }
    uint32_t gen = ch.gen;
    size_t queued = 0;
    while (queued < len) {
        if (!ch.in_use || ch.close_sent) {   // the server closed it meanwhile
            if (queued > 0) break;
            set_err("channel_write: channel closed");
            return -2;
        }
        // A re-exchange holds back every packet until our NEWKEYS: data waits
        // for it instead of piling up (RFC 4253 section 9).
        int may_queue = !C.kex_in_progress && ch.remote_window > 0 &&
                        (C.test_mode || outq_pending(C) < OUTQ_BOUND);
        if (may_queue) {
            size_t chunk = len - queued;
            if (chunk > ch.remote_window) chunk = ch.remote_window;
            if (chunk > CHAN_CHUNK) chunk = CHAN_CHUNK;
            // RFC 4254 section 5.2: no data packet larger than the server's maximum
            if (ch.remote_maxpkt > 0 && chunk > ch.remote_maxpkt) chunk = ch.remote_maxpkt;
            // SSH_MSG_CHANNEL_DATA, RFC 4254 section 5.2
            wbuf m;
            wb_init(&m, 0);
            wb_reserve(&m, 9 + chunk);
            wb_u8(&m, MSG_CHANNEL_DATA);
            wb_u32(&m, ch.remote_id);           // recipient channel
            wb_str(&m, data + queued, chunk);   // data
            chan_send(C, &m);
            if (C.dead) break;
            chan_mark_queued(C, ch);
            ch.remote_window -= (uint32_t)chunk;
            queued += chunk;
            if (outq_flush(C) != 0) break;   // what the socket takes now goes at once
            continue;
        }
        int rc = plat_now_ms() >= deadline ? -10 : chan_pump((int)idx, gen, deadline, "channel_write");
        if (rc == -10) {
            if (queued > 0) return (int)queued;   // a short write, as write(2) makes
            set_err("channel_write: window timed out");
            return -10;
        }
        if (rc == -2) return rc;   // "channel_write: channel closed": another thread closed it
        if (rc < 0) break;
    }
    // Whatever was queued goes with a failed connection: the failure, not a count.
    if (!conn_up(C) || outq_flush(C) != 0) return wait_failed(C, "channel_write");
    return (int)queued;
}

// Copies what b holds (at most cap bytes) to buf and grants the window back.
static int take_buffered(unsigned idx, wbuf &b, uint8_t *buf, int cap)
{
    size_t n = b.len < (size_t)cap ? b.len : (size_t)cap;
    memcpy(buf, b.data, n);
    wb_consume(&b, n);
    chan_refill(C, (int)idx);
    return (int)n;
}

// A stream's end for a reader with nothing buffered: the server's CLOSE; or
// its EOF once nothing else is awaited (a session's exit status).
static int stream_ended(const chan &ch)
{
    if (ch.close_received) return 1;
    return ch.eof_received && (ch.kind == CHAN_KIND_TCPIP_STREAM || ch.exit_known);
}

// The read inside the call's turn.
static int read_inside(unsigned idx, int from_stderr, uint8_t *buf, int cap, uint64_t deadline,
                       const char *name)
{
    chan &ch = C.chans[idx];
    if (!ch.in_use) {
        set_err("%s: bad channel", name);
        return -1;
    }
    int stream = chan_is_stream(ch.kind);
    if (from_stderr && !stream) {   // other channels keep both streams in one buffer
        set_err("%s: not a stream channel", name);
        return -2;
    }
    if (cap == 0) return 0;
    uint32_t gen = ch.gen;
    for (;;) {
        if (ch.gen != gen) {   // closed by another thread: its number may carry another channel now
            set_err("%s: channel closed", name);
            return -2;
        }
        wbuf &b = from_stderr ? ch.rx_err : ch.rx;
        if (b.len > 0) return take_buffered(idx, b, buf, cap);
        if (stream) {
            // After the server's EOF the reader waits, within its time, for
            // what ends the stream, so that the exit status can be asked
            // next; then it gets 0 in every case.
            if (!ch.in_use || stream_ended(ch)) return 0;
            if (ch.eof_received && !C.cancel && (!conn_up(C) || plat_now_ms() >= deadline)) return 0;
            chan_refill(C, (int)idx);   // the window of dropped extended data
        } else if (!ch.in_use || ch.eof_received) {
            // A slot the server closed while data was unread is free once
            // that data is read to its end.
            if (ch.close_received) {
                ch.in_use = 0;
                wb_free(&ch.rx);
            }
            return 0;
        }
        // Data that came in the same read as the end of the connection is
        // returned first; the failure comes with the next read.
        if (!conn_up(C)) return wait_failed(C, name);
        int rc = pump(deadline, name);
        if (rc == -10) return rc;
        if (rc != 0 && (from_stderr ? ch.rx_err.len : ch.rx.len) == 0) return rc;
    }
}

int chan_read_call(unsigned idx, int from_stderr, uint8_t *buf, int cap, int timeout_ms, const char *name)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("%s: bad channel", name);
        return -1;
    }
    if (cap < 0 || (!buf && cap != 0)) {
        set_err("%s: bad buffer", name);
        return -1;
    }
    uint64_t deadline = timeout_ms > 0 ? deadline_after(timeout_ms) : io_deadline();
    int rc = call_enter(deadline, name);
    if (rc != 0) return rc;
    rc = read_inside(idx, from_stderr, buf, cap, deadline, name);
    call_leave();
    return rc;
}

extern "C" {

int korvic_channel_write(unsigned int idx, const uint8_t *data, int len)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("channel_write: bad channel");
        return -1;
    }
    if (len < 0) {
        set_err("channel_write: bad buffer");
        return -1;
    }
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "channel_write");
    if (rc != 0) return rc;
    rc = write_inside(idx, data, (size_t)len, deadline);
    call_leave();
    return rc;
}

int korvic_channel_read(unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return chan_read_call(idx, 0, buf, cap, timeout_ms, "channel_read");
}

}   // extern "C"
