// Calls on open channels beside read and write: stderr of a stream, EOF from
// the client, the exit status, and the terminal size of a shell (RFC 4254
// sections 5.2, 5.3, 6.7, 6.10).
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


constexpr int STREAM_DIM_MAX = 0xFFFF;

// The flush point of a slot: EOF once, then the wait until its data and the
// EOF have left the queue, by the deadline (the data stays queued after -10).
static int send_eof_inside(conn &c, unsigned idx, uint64_t deadline)
{
    chan &ch = chan_at(c, idx);
    if (!chan_public(ch)) {
        set_err("channel_send_eof: bad channel");
        return -1;
    }
    if (!conn_up(c)) {
        set_err("channel_send_eof: not connected");
        return -2;
    }
    if (ch.close_sent || ch.close_received) {
        set_err("channel_send_eof: channel closed");
        return -2;
    }
    if (!ch.confirmed) {
        set_err("channel_send_eof: channel not open");
        return -2;
    }
    if (!ch.eof_sent) {   // once; a second call only waits for the queue
        // SSH_MSG_CHANNEL_EOF, RFC 4254 section 5.3
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_EOF);
        wb_u32(&m, ch.remote_id);   // recipient channel
        chan_send(c, &m);
        chan_mark_queued(c, ch);
        ch.eof_sent = 1;
    }
    if (c.test_mode) return 0;   // the test reads the queue itself
    uint32_t gen = ch.gen;
    for (;;) {
        if (outq_flush(c) != 0 || !conn_up(c)) return wait_failed(c, "channel_send_eof");
        if (chan_queued(c, ch) == 0) return 0;
        int rc = chan_pump(c, (int)idx, gen, deadline, "channel_send_eof");
        if (rc != 0) return rc;
    }
}

static int window_change_inside(conn &c, unsigned idx, int cols, int rows)
{
    chan &ch = chan_at(c, idx);
    if (!chan_public(ch)) {
        set_err("window_change: bad channel");
        return -1;
    }
    if (ch.kind != CHAN_KIND_SESSION_STREAM) {
        set_err("window_change: not a stream session channel");
        return -2;
    }
    if (!conn_up(c)) {
        set_err("window_change: not connected");
        return -2;
    }
    if (ch.close_sent || ch.close_received) {
        set_err("window_change: channel closed");
        return -2;
    }
    // "window-change", RFC 4254 section 6.7
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_REQUEST);
    wb_u32(&m, ch.remote_id);       // recipient channel
    wb_cstr(&m, "window-change");   // request type
    wb_u8(&m, 0);                   // want reply
    wb_u32(&m, (uint32_t)cols);     // terminal width, columns
    wb_u32(&m, (uint32_t)rows);     // terminal height, rows
    wb_u32(&m, 0);                  // terminal width, pixels
    wb_u32(&m, 0);                  // terminal height, pixels
    chan_send(c, &m);
    return 0;
}

extern "C" {

static int channel_read_stderr_in(conn &c, unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return chan_read_call(c, idx, 1, buf, cap, timeout_ms, "channel_read_stderr");
}

static int channel_send_eof_in(conn &c, unsigned int idx)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("channel_send_eof: bad channel");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_SEND_EOF, "channel_send_eof", deadline, [&](pending_op *, uint64_t deadline) {
        return send_eof_inside(c, idx, deadline);
    });
}

// A state copy under the record lock: never waits behind a network call.
static int channel_queued_in(conn &c, unsigned int idx)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("channel_queued: bad channel");
        return -1;
    }
    lock_c(c);
    const chan &ch = chan_at(c, idx);
    int rc;
    if (!chan_public(ch)) {
        set_err("channel_queued: bad channel");
        rc = -1;
    } else {
        uint64_t n = chan_queued(c, ch);
        rc = n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n);
    }
    unlock_c(c);
    return rc;
}

// A state copy under the record lock: never waits behind a network call.
static int channel_exit_status_in(conn &c, unsigned int idx)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("exit_status: bad channel");
        return -1;
    }
    lock_c(c);
    const chan &ch = chan_at(c, idx);
    int rc;
    if (!chan_public(ch)) {
        set_err("exit_status: bad channel");
        rc = -1;
    } else if (ch.kind == CHAN_KIND_TCPIP_STREAM) {
        set_err("exit_status: not a session channel");
        rc = -2;
    } else if (ch.exit_known) {
        rc = ch.exit_status;
    } else if (!conn_up(c)) {
        set_err("exit_status: connection lost");
        rc = -3;
    } else if (ch.close_received) {
        set_err("exit_status: channel closed without one");
        rc = -2;
    } else {
        set_err("exit_status: not yet known");
        rc = -2;
    }
    unlock_c(c);
    return rc;
}

static int channel_window_change_in(conn &c, unsigned int idx, int cols, int rows)
{
    c_init();
    if (idx >= chan_slots(c)) {
        set_err("window_change: bad channel");
        return -1;
    }
    if (cols < 0 || cols > STREAM_DIM_MAX || rows < 0 || rows > STREAM_DIM_MAX) {
        set_err("window_change: bad size");
        return -1;
    }
    int rc = call_enter(c, io_deadline(c), "window_change");
    if (rc != 0) return rc;
    rc = window_change_inside(c, idx, cols, rows);
    call_leave(c);
    return rc;
}

}   // extern "C"

extern "C" int korvic_s_channel_read_stderr(korvic_session *s, unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    c_init();
    if (!s) return no_session("channel_read_stderr");
    session_scope in(s);
    return channel_read_stderr_in(*s, idx, buf, cap, timeout_ms);
}

extern "C" int korvic_channel_read_stderr(unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return korvic_s_channel_read_stderr(&C, idx, buf, cap, timeout_ms);
}

extern "C" int korvic_s_channel_send_eof(korvic_session *s, unsigned int idx)
{
    c_init();
    if (!s) return no_session("channel_send_eof");
    session_scope in(s);
    return channel_send_eof_in(*s, idx);
}

extern "C" int korvic_channel_send_eof(unsigned int idx)
{
    return korvic_s_channel_send_eof(&C, idx);
}

extern "C" int korvic_s_channel_queued(korvic_session *s, unsigned int idx)
{
    c_init();
    if (!s) return no_session("channel_queued");
    session_scope in(s);
    return channel_queued_in(*s, idx);
}

extern "C" int korvic_channel_queued(unsigned int idx)
{
    return korvic_s_channel_queued(&C, idx);
}

extern "C" int korvic_s_channel_exit_status(korvic_session *s, unsigned int idx)
{
    c_init();
    if (!s) return no_session("exit_status");
    session_scope in(s);
    return channel_exit_status_in(*s, idx);
}

extern "C" int korvic_channel_exit_status(unsigned int idx)
{
    return korvic_s_channel_exit_status(&C, idx);
}

extern "C" int korvic_s_channel_window_change(korvic_session *s, unsigned int idx, int cols, int rows)
{
    c_init();
    if (!s) return no_session("window_change");
    session_scope in(s);
    return channel_window_change_in(*s, idx, cols, rows);
}

extern "C" int korvic_channel_window_change(unsigned int idx, int cols, int rows)
{
    return korvic_s_channel_window_change(&C, idx, cols, rows);
}
