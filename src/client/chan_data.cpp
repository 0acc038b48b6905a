// Channel data in both directions with flow control (RFC 4254 section 5.2).
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


// Largest data chunk per CHANNEL_DATA: fits a 32768-byte packet with its
// headers, whatever maximum the server announced.
constexpr uint32_t CHAN_CHUNK = 0x7FC0;

int chan_queue_chunk(conn &c, chan &ch, const uint8_t *data, size_t len)
{
    // A re-exchange holds back every packet until our NEWKEYS: data waits
    // for it instead of piling up (RFC 4253 section 9).
    if (len == 0 || c.kex_in_progress || ch.remote_window == 0) return 0;
    if (!c.test_mode && outq_pending(c) >= OUTQ_BOUND) return 0;
    size_t chunk = len;
    if (chunk > ch.remote_window) chunk = ch.remote_window;
    if (chunk > CHAN_CHUNK) chunk = CHAN_CHUNK;
    // RFC 4254 section 5.2: no data packet larger than the server's maximum
    if (ch.remote_maxpkt > 0 && chunk > ch.remote_maxpkt) chunk = ch.remote_maxpkt;
    // SSH_MSG_CHANNEL_DATA, RFC 4254 section 5.2
    wbuf m;
    wb_init(&m, 0);
    wb_reserve(&m, 9 + chunk);
    wb_u8(&m, MSG_CHANNEL_DATA);
    wb_u32(&m, ch.remote_id);   // recipient channel
    wb_str(&m, data, chunk);    // data
    chan_send(c, &m);
    if (c.dead) return -1;
    chan_mark_queued(c, ch);
    ch.remote_window -= (uint32_t)chunk;
    return int(chunk);
}

// Queues CHANNEL_DATA chunks while the window, the server's packet size and
// the queue bound allow, pumping in between; never during a key exchange.
// The length, a short count at the deadline, or a negative code with its message.
static int write_inside(conn &c, unsigned idx, const uint8_t *data, size_t len, uint64_t deadline)
{
    chan &ch = chan_at(c, idx);
    if (!chan_public(ch)) {
        set_err("channel_write: bad channel");
        return -1;
    }
    if (!data && len != 0) {
        set_err("channel_write: bad buffer");
        return -1;
    }
    if (!conn_up(c)) {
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
        int n = chan_queue_chunk(c, ch, data + queued, len - queued);
        if (n < 0) break;
        if (n > 0) {
            queued += size_t(n);
            if (outq_flush(c) != 0) break;   // what the socket takes now goes at once
            continue;
        }
        if (c.nonblock) {   // what the window and the queue took; the rest at a later call
            if (queued > 0) break;
            set_err("channel_write: would block");
            return KORVIC_AGAIN;
        }
        int rc = plat_now_ms() >= deadline ? -10 : chan_pump(c, (int)idx, gen, deadline, "channel_write");
        if (rc == -10) {
            if (queued > 0) return (int)queued;   // a short write, as write(2) makes
            set_err("channel_write: window timed out");
            return -10;
        }
        if (rc == -2) return rc;   // "channel_write: channel closed": another thread closed it
        if (rc == KORVIC_AGAIN) return queued > 0 ? (int)queued : rc;   // non-blocking: what was taken
        if (rc < 0) break;
    }
    // Whatever was queued goes with a failed connection: the failure, not a count.
    if (!conn_up(c) || outq_flush(c) != 0) return wait_failed(c, "channel_write");
    return (int)queued;
}

// Copies what b holds (at most cap bytes) to buf and grants the window back.
static int take_buffered(conn &c, unsigned idx, wbuf &b, uint8_t *buf, int cap)
{
    size_t n = b.len < (size_t)cap ? b.len : (size_t)cap;
    memcpy(buf, b.data, n);
    wb_consume(&b, n);
    chan_refill(c, (int)idx);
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
static int read_inside(conn &c, unsigned idx, int from_stderr, uint8_t *buf, int cap, uint64_t deadline,
                       const char *name)
{
    chan &ch = chan_at(c, idx);
    if (!chan_public(ch)) {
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
        if (b.len > 0) return take_buffered(c, idx, b, buf, cap);
        if (stream) {
            // After the server's EOF the reader waits, within its time, for
            // what ends the stream, so that the exit status can be asked
            // next; then it gets 0 in every case.
            if (!ch.in_use || stream_ended(ch)) return 0;
            if (ch.eof_received && !c.cancel && (!conn_up(c) || plat_now_ms() >= deadline)) return 0;
            chan_refill(c, (int)idx);   // the window of dropped extended data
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
        if (!conn_up(c)) return wait_failed(c, name);
        if (c.nonblock) {
            // Only what is buffered: the connection moves in korvic_s_process,
            // whose descriptor says when, so no input is taken in unseen here.
            set_err("%s: would block", name);
            return KORVIC_AGAIN;
        }
        int rc = pump(c, deadline, name);
        if (rc == -10) return rc;
        if (rc != 0 && (from_stderr ? ch.rx_err.len : ch.rx.len) == 0) return rc;
    }
}

int chan_read_call(conn &c, unsigned idx, int from_stderr, uint8_t *buf, int cap, int timeout_ms, const char *name)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("%s: bad channel", name);
        return -1;
    }
    if (cap < 0 || (!buf && cap != 0)) {
        set_err("%s: bad buffer", name);
        return -1;
    }
    uint64_t deadline = timeout_ms > 0 ? deadline_after(timeout_ms) : io_deadline(c);
    int rc = call_enter(c, deadline, name);
    if (rc != 0) return rc;
    rc = read_inside(c, idx, from_stderr, buf, cap, deadline, name);
    call_leave(c);
    return rc;
}

extern "C" {

static int channel_write_in(conn &c, unsigned int idx, const uint8_t *data, int len)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("channel_write: bad channel");
        return -1;
    }
    if (len < 0) {
        set_err("channel_write: bad buffer");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    int rc = call_enter(c, deadline, "channel_write");
    if (rc != 0) return rc;
    rc = write_inside(c, idx, data, (size_t)len, deadline);
    call_leave(c);
    return rc;
}

static int channel_read_in(conn &c, unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return chan_read_call(c, idx, 0, buf, cap, timeout_ms, "channel_read");
}

}   // extern "C"

extern "C" int korvic_s_channel_write(korvic_session *s, unsigned int idx, const uint8_t *data, int len)
{
    c_init();
    if (!s) return no_session("channel_write");
    session_scope in(s);
    return channel_write_in(*s, idx, data, len);
}

extern "C" int korvic_channel_write(unsigned int idx, const uint8_t *data, int len)
{
    return korvic_s_channel_write(&C, idx, data, len);
}

extern "C" int korvic_s_channel_read(korvic_session *s, unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    c_init();
    if (!s) return no_session("channel_read");
    session_scope in(s);
    return channel_read_in(*s, idx, buf, cap, timeout_ms);
}

extern "C" int korvic_channel_read(unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return korvic_s_channel_read(&C, idx, buf, cap, timeout_ms);
}
