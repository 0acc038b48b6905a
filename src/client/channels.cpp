// The channel table: session channels, subsystems, closing from the client
// side, and the debts a freed number carries (RFC 4254 sections 5.1, 5.3, 6.5).
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


constexpr size_t SUBSYS_NAME_MAX = 60;
void chan_send(conn &c, wbuf *m)
{
    if (m->err)
        conn_lost(c, "output queue overflow");
    else
        send_raw_packet(c, m->data, m->len);
    wb_free(m);
}

void chan_request(conn &c, const chan &ch, const char *type, const char *arg)
{
    // SSH_MSG_CHANNEL_REQUEST, RFC 4254 section 5.4
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_REQUEST);
    wb_u32(&m, ch.remote_id);   // recipient channel
    wb_cstr(&m, type);          // request type
    wb_u8(&m, 1);               // want reply
    wb_cstr(&m, arg);           // command or subsystem name
    chan_send(c, &m);
}

void chan_mark_queued(conn &c, chan &ch)
{
    // send_raw_packet's own test: channel messages never pass a hold-back
    ch.out_mark = c.kex_in_progress && !c.newkeys_sent ? OUT_MARK_HELD : c.outq_appended;
}

uint64_t chan_queued(const conn &c, const chan &ch)
{
    if (ch.out_mark == OUT_MARK_HELD) return c.held.len + outq_pending(c);
    uint64_t sent = c.outq_appended - outq_pending(c);
    return ch.out_mark > sent ? ch.out_mark - sent : 0;
}

int chan_owes(const chan &ch)
{
    return !ch.in_use && (ch.close_owed || ch.confirm_owed);
}

void chan_refill(conn &c, int slot)
{
    chan &ch = c.chans[slot];
    if (ch.close_sent || c.dead) return;   // nothing follows a CLOSE, or the end
    // Unread data counts against the grant: a slow reader never lets more
    // than one window wait in memory.
    uint64_t held = uint64_t(ch.local_window) + ch.rx.len + ch.rx_err.len;
    if (held >= CHAN_WINDOW) return;
    uint32_t top_up = uint32_t(CHAN_WINDOW - held);
    if (top_up < CHAN_WINDOW / 2) return;
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_WINDOW_ADJUST);
    wb_u32(&m, ch.remote_id);   // recipient channel
    wb_u32(&m, top_up);         // bytes to add
    chan_send(c, &m);
    ch.local_window += top_up;
    ch.window_excess = 0;   // the overrun before this grant is forgiven
}

void chan_close_local(int slot)
{
    chan &ch = C.chans[slot];
    if (ch.close_sent) return;
    wbuf m;
    if (!ch.eof_sent) {
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_EOF);
        wb_u32(&m, ch.remote_id);   // recipient channel
        chan_send(C, &m);
        ch.eof_sent = 1;
    }
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_CLOSE);
    wb_u32(&m, ch.remote_id);   // recipient channel
    chan_send(C, &m);
    ch.close_sent = 1;
}

void chan_release(int slot)
{
    chan &ch = C.chans[slot];
    if (ch.in_use && !ch.close_received && C.connected && !C.dead) {
        // An unconfirmed slot has no server number yet: nothing can be sent,
        // the confirmation is awaited instead (its handler sends the CLOSE).
        if (!ch.confirmed) {
            if (!C.test_mode) ch.confirm_owed = 1;
        } else {
            chan_close_local(slot);
            if (!C.test_mode) ch.close_owed = 1;   // in use: the server's CLOSE is still to come
        }
    }
    ch.in_use = 0;
    ch.req_pending = 0;
    ch.close_asked = 0;
    ch.gen++;   // whoever waited on this channel finds it gone
    if (C.exec_chan == slot) C.exec_chan = -1;   // its data no longer goes to the command's output
    wb_free(&ch.rx);
    wb_free(&ch.rx_err);
}

void chan_reset(chan &ch)
{
    uint32_t gen = ch.gen;
    wb_free(&ch.rx);
    wb_free(&ch.rx_err);
    memset(&ch, 0, sizeof ch);
    wb_init(&ch.rx, 0);
    wb_init(&ch.rx_err, 0);
    ch.gen = gen + 1;
}

// Lowest slot that is free and owes nothing, or -1.
static int free_slot(void)
{
    for (int i = 0; i < CHAN_MAX; i++)
        if (!C.chans[i].in_use && !chan_owes(C.chans[i])) return i;
    return -1;
}

int chan_open_session(uint64_t deadline)
{
    int slot;
    return chan_open("session", nullptr, 0, CHAN_KIND_PLAIN, deadline, nullptr, &slot);
}

int chan_open(const char *type, const char *host, uint32_t port, uint32_t kind, uint64_t deadline,
              const char *name, int *slot_out)
{
    // name null: the texts of korvic_channel_open
    const char *wait_name = name ? name : "channel open";
    *slot_out = -1;
    int any_free = 0;
    for (int i = 0; i < CHAN_MAX; i++)
        if (!C.chans[i].in_use) any_free = 1;
    if (!any_free) {
        set_err("%s: table full (%d)", name ? name : "channel", CHAN_MAX);
        return -7;
    }

    // Every free number still owes a CLOSE or a confirmation: RFC 4254
    // section 5.3 lets none be reused yet, so feed until a debt clears.
    int slot;
    while ((slot = free_slot()) < 0) {
        int rc = pump(deadline, wait_name);
        if (rc != 0) return rc;
    }

    chan &ch = C.chans[slot];
    chan_reset(ch);
    uint32_t gen = ch.gen;
    ch.in_use = 1;
    ch.local_id = (uint32_t)slot;
    ch.local_window = CHAN_WINDOW;
    ch.kind = kind;

    // SSH_MSG_CHANNEL_OPEN, RFC 4254 section 5.1
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_OPEN);
    wb_cstr(&m, type);          // channel type
    wb_u32(&m, ch.local_id);    // sender channel
    wb_u32(&m, CHAN_WINDOW);    // initial window size
    wb_u32(&m, CHAN_MAXPKT);    // maximum packet size
    if (host) {
        // direct-tcpip, RFC 4254 section 7.2
        wb_cstr(&m, host);          // host to connect
        wb_u32(&m, port);           // port to connect
        wb_cstr(&m, "127.0.0.1");   // originator IP address
        wb_u32(&m, 0);              // originator port
    }
    chan_send(C, &m);

    if (C.test_mode) {
        ch.confirmed = 1;
        ch.remote_id = ch.local_id;
        ch.remote_maxpkt = CHAN_MAXPKT;
        return slot;
    }
    for (;;) {
        if (!conn_up(C)) {
            int rc = wait_failed(C, wait_name);
            chan_release(slot);
            return rc;
        }
        if (ch.confirmed) return slot;
        if (!ch.in_use || ch.close_received) {
            ch.in_use = 0;
            wb_free(&ch.rx);
            wb_free(&ch.rx_err);
            if (name)
                set_err("%s: refused", name);
            else
                set_err("channel open refused");
            *slot_out = slot;
            return -2;
        }
        int rc = chan_pump(slot, gen, deadline, wait_name);
        if (rc != 0) {
            // The caller never gets this index: the slot is freed, and a
            // confirmation that comes late is answered with a CLOSE. One
            // that another thread closed meanwhile is no longer this call's.
            if (ch.gen == gen) chan_release(slot);
            return rc;
        }
    }
}

int chan_wait_answer(int slot, uint64_t deadline, const char *name)
{
    chan &ch = C.chans[slot];
    uint32_t gen = ch.gen;
    for (;;) {
        if (!conn_up(C)) return wait_failed(C, name);
        if (ch.in_use && ch.req_answer > 0) return 0;   // what it sent before a CLOSE stays readable
        if (!ch.in_use || ch.close_received || ch.req_answer < 0) return 1;
        int rc = chan_pump(slot, gen, deadline, name);
        if (rc != 0) return rc;
    }
}

static int subsystem_open_inside(const char *name, uint64_t deadline)
{
    if (!conn_up(C)) {
        set_err("subsystem_open: not connected");
        return -2;
    }
    int slot = chan_open_session(deadline);
    if (slot < 0) return slot;
    chan &ch = C.chans[slot];
    ch.req_pending = 1;
    ch.req_answer = 0;

    chan_request(C, ch, "subsystem", name);   // RFC 4254 section 6.5

    uint32_t gen = ch.gen;
    int rc = chan_wait_answer(slot, deadline, "subsystem");
    ch.req_pending = 0;
    if (rc == 0) return slot;
    if (ch.gen != gen) return rc;   // closed under the wait: no longer this call's
    // Refused, closed by the server, or no answer in time: the caller gets
    // no index, so the channel is closed and its slot freed here.
    chan_release(slot);
    if (rc > 0) {
        set_err("subsystem: refused");
        return -2;
    }
    return rc;
}

extern "C" {

int korvic_channel_open(void)
{
    c_init();
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "channel_open");
    if (rc != 0) return rc;
    if (!conn_up(C)) {
        set_err("channel_open: not connected");
        rc = -2;
    } else {
        rc = chan_open_session(deadline);
    }
    call_leave();
    return rc;
}

int korvic_subsystem_open(const char *name)
{
    c_init();
    if (!text_ok(name, SUBSYS_NAME_MAX)) {
        set_err("subsystem_open: bad name");
        return -1;
    }
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "subsystem_open");
    if (rc != 0) return rc;
    rc = subsystem_open_inside(name, deadline);
    call_leave();
    return rc;
}

void korvic_channel_close(unsigned int idx)
{
    c_init();
    if (idx >= (unsigned)CHAN_MAX) return;
    if (call_try_enter() == 0) {
        chan_release((int)idx);
        call_leave();
        return;
    }
    // Another thread's step holds the turn, and this call never waits: the
    // slot is marked, a call waiting on it ends with "channel closed", and
    // the next step of any call closes it (close_asked_slots).
    lock_c();
    chan &ch = C.chans[idx];
    if (ch.in_use && !ch.close_asked) {
        ch.close_asked = 1;
        ch.gen++;
    }
    unlock_c();
}

}   // extern "C"
