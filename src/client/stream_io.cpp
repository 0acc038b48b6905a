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
static int send_eof_inside(unsigned idx, uint64_t deadline)
{
    chan &ch = C.chans[idx];
    if (!ch.in_use) {
        set_err("channel_send_eof: bad channel");
        return -1;
    }
    if (!conn_up(C)) {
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
        chan_send(C, &m);
        chan_mark_queued(C, ch);
        ch.eof_sent = 1;
    }
    if (C.test_mode) return 0;   // the test reads the queue itself
    uint32_t gen = ch.gen;
    for (;;) {
        if (outq_flush(C) != 0 || !conn_up(C)) return wait_failed(C, "channel_send_eof");
        if (chan_queued(C, ch) == 0) return 0;
        int rc = chan_pump((int)idx, gen, deadline, "channel_send_eof");
        if (rc != 0) return rc;
    }
}

static int window_change_inside(unsigned idx, int cols, int rows)
{
    chan &ch = C.chans[idx];
    if (!ch.in_use) {
        set_err("window_change: bad channel");
        return -1;
    }
    if (ch.kind != CHAN_KIND_SESSION_STREAM) {
        set_err("window_change: not a stream session channel");
        return -2;
    }
    if (!conn_up(C)) {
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
    chan_send(C, &m);
    return 0;
}

extern "C" {

int korvic_channel_read_stderr(unsigned int idx, uint8_t *buf, int cap, int timeout_ms)
{
    return chan_read_call(idx, 1, buf, cap, timeout_ms, "channel_read_stderr");
}

int korvic_channel_send_eof(unsigned int idx)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("channel_send_eof: bad channel");
        return -1;
    }
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "channel_send_eof");
    if (rc != 0) return rc;
    rc = send_eof_inside(idx, deadline);
    call_leave();
    return rc;
}

// A state copy under the record lock: never waits behind a network call.
int korvic_channel_queued(unsigned int idx)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("channel_queued: bad channel");
        return -1;
    }
    lock_c();
    const chan &ch = C.chans[idx];
    int rc;
    if (!ch.in_use) {
        set_err("channel_queued: bad channel");
        rc = -1;
    } else {
        uint64_t n = chan_queued(C, ch);
        rc = n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n);
    }
    unlock_c();
    return rc;
}

// A state copy under the record lock: never waits behind a network call.
int korvic_channel_exit_status(unsigned int idx)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("exit_status: bad channel");
        return -1;
    }
    lock_c();
    const chan &ch = C.chans[idx];
    int rc;
    if (!ch.in_use) {
        set_err("exit_status: bad channel");
        rc = -1;
    } else if (ch.kind == CHAN_KIND_TCPIP_STREAM) {
        set_err("exit_status: not a session channel");
        rc = -2;
    } else if (ch.exit_known) {
        rc = ch.exit_status;
    } else if (!conn_up(C)) {
        set_err("exit_status: connection lost");
        rc = -3;
    } else if (ch.close_received) {
        set_err("exit_status: channel closed without one");
        rc = -2;
    } else {
        set_err("exit_status: not yet known");
        rc = -2;
    }
    unlock_c();
    return rc;
}

int korvic_channel_window_change(unsigned int idx, int cols, int rows)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("window_change: bad channel");
        return -1;
    }
    if (cols < 0 || cols > STREAM_DIM_MAX || rows < 0 || rows > STREAM_DIM_MAX) {
        set_err("window_change: bad size");
        return -1;
    }
    int rc = call_enter(io_deadline(), "window_change");
    if (rc != 0) return rc;
    rc = window_change_inside(idx, cols, rows);
    call_leave();
    return rc;
}

}   // extern "C"
