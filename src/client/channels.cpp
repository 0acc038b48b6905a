// The channel table: session channels, subsystems, closing from the client
// side, and the debts a freed number carries (RFC 4254 sections 5.1, 5.3, 6.5).
#include <stdlib.h>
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
    chan &ch = chan_at(c, slot);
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

void chan_close_local(conn &c, int slot)
{
    chan &ch = chan_at(c, slot);
    if (ch.close_sent) return;
    wbuf m;
    if (!ch.eof_sent) {
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_EOF);
        wb_u32(&m, ch.remote_id);   // recipient channel
        chan_send(c, &m);
        ch.eof_sent = 1;
    }
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_CLOSE);
    wb_u32(&m, ch.remote_id);   // recipient channel
    chan_send(c, &m);
    ch.close_sent = 1;
}

void chan_release(conn &c, int slot)
{
    chan &ch = chan_at(c, slot);
    if (ch.in_use && !ch.close_received && c.connected && !c.dead) {
        // An unconfirmed slot has no server number yet: nothing can be sent,
        // the confirmation is awaited instead (its handler sends the CLOSE).
        if (!ch.confirmed) {
            if (!c.test_mode) ch.confirm_owed = 1;
        } else {
            chan_close_local(c, slot);
            if (!c.test_mode) ch.close_owed = 1;   // in use: the server's CLOSE is still to come
        }
    }
    ch.in_use = 0;
    ch.req_pending = 0;
    ch.close_asked = 0;
    ch.gen++;   // whoever waited on this channel finds it gone
    if (c.exec_chan == slot) c.exec_chan = -1;   // its data no longer goes to the command's output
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

static int chan_open_wait(conn &c, pending_op *p, uint64_t deadline, const char *name, int *slot_out);

// One more block of slots for a session of korvic_session_new, up to
// CHAN_CAP: 1 when the table grew. The default session keeps its eight.
static int chan_table_grow(conn &c)
{
    uint32_t n = chan_slots(c);
    if (!c.heap || n >= uint32_t(CHAN_CAP)) return 0;
    chan *block = static_cast<chan *>(calloc(CHAN_MAX, sizeof(chan)));
    if (!block) return 0;
    for (int i = 0; i < CHAN_MAX; i++) chan_reset(block[i]);
    c.more[n / CHAN_MAX - 1] = block;
    __atomic_store_n(&c.chan_count, n + CHAN_MAX, __ATOMIC_RELEASE);
    return 1;
}

// Lowest slot that is free and owes nothing, or -1.
static int free_slot(conn &c)
{
    for (uint32_t i = 0; i < chan_slots(c); i++)
        if (!chan_at(c, i).in_use && !chan_owes(chan_at(c, i))) return i;
    return -1;
}

int chan_open_session(conn &c, uint64_t deadline, pending_op *p)
{
    pending_op local;
    if (!p) {
        op_clear(&local);
        p = &local;
    }
    int slot;
    return chan_open(c, "session", nullptr, 0, CHAN_KIND_PLAIN, deadline, nullptr, &slot, p);
}

int chan_open(conn &c, const char *type, const char *host, uint32_t port, uint32_t kind, uint64_t deadline,
              const char *name, int *slot_out, pending_op *p)
{
    // name null: the texts of korvic_channel_open
    const char *wait_name = name ? name : "channel open";
    *slot_out = -1;
    // Past the open (its requests under way): the slot is the call's, whatever
    // the server did with the channel since (a quick command may have closed it).
    if (p->stage >= 2) return p->slot;
    if (p->stage >= 1) return chan_open_wait(c, p, deadline, name, slot_out);
    int any_free = 0;
    for (uint32_t i = 0; i < chan_slots(c); i++)
        if (!chan_at(c, i).in_use) any_free = 1;
    if (!any_free && !chan_table_grow(c)) {
        set_err("%s: table full (%d)", name ? name : "channel", int(chan_slots(c)));
        return -7;
    }

    // Every free number still owes a CLOSE or a confirmation: RFC 4254
    // section 5.3 lets none be reused yet, so feed until a debt clears (or,
    // in a table that may grow, take a new block).
    int slot;
    while ((slot = free_slot(c)) < 0) {
        if (chan_table_grow(c)) continue;
        int rc = pump(c, deadline, wait_name);
        if (rc != 0) return rc;
    }

    chan &ch = chan_at(c, slot);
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
    chan_send(c, &m);

    if (c.test_mode) {
        ch.confirmed = 1;
        ch.remote_id = ch.local_id;
        ch.remote_maxpkt = CHAN_MAXPKT;
        return slot;
    }
    p->stage = 1;
    p->slot = slot;
    p->gen = gen;
    return chan_open_wait(c, p, deadline, name, slot_out);
}

static int chan_open_wait(conn &c, pending_op *p, uint64_t deadline, const char *name, int *slot_out)
{
    const char *wait_name = name ? name : "channel open";
    int slot = p->slot;
    uint32_t gen = p->gen;
    chan &ch = chan_at(c, slot);
    if (ch.gen != gen) {   // closed by another thread between two attempts
        set_err("%s: channel closed", wait_name);
        return -2;
    }
    for (;;) {
        if (!conn_up(c)) {
            int rc = wait_failed(c, wait_name);
            chan_release(c, slot);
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
        int rc;
        if (p->nowait) {
            if (plat_now_ms() >= deadline) {
                set_err("%s: timed out", wait_name);
                rc = -10;
            } else {
                rc = pump_step(c, wait_name);
                if (rc > 0) continue;
                if (rc == 0) {
                    set_err("%s: would block", wait_name);
                    return KORVIC_AGAIN;
                }
            }
        } else {
            rc = chan_pump(c, slot, gen, deadline, wait_name);
        }
        if (rc == KORVIC_AGAIN) return rc;   // the repeat goes on waiting
        if (rc != 0) {
            // The caller never gets this index: the slot is freed, and a
            // confirmation that comes late is answered with a CLOSE. One
            // that another thread closed meanwhile is no longer this call's.
            if (ch.gen == gen) chan_release(c, slot);
            return rc;
        }
    }
}

int chan_wait_answer(conn &c, int slot, uint64_t deadline, const char *name)
{
    chan &ch = chan_at(c, slot);
    uint32_t gen = ch.gen;
    for (;;) {
        if (!conn_up(c)) return wait_failed(c, name);
        if (ch.in_use && ch.req_answer > 0) return 0;   // what it sent before a CLOSE stays readable
        if (!ch.in_use || ch.close_received || ch.req_answer < 0) return 1;
        int rc = chan_pump(c, slot, gen, deadline, name);
        if (rc != 0) return rc;
    }
}

static int subsystem_open_inside(conn &c, pending_op *p, const char *name, uint64_t deadline)
{
    if (p->stage < 2) {
        if (p->stage == 0 && !conn_up(c)) {
            set_err("subsystem_open: not connected");
            return -2;
        }
        int slot = chan_open_session(c, deadline, p);
        if (slot < 0) return slot;
        chan &ch = chan_at(c, slot);
        ch.req_pending = 1;
        ch.req_answer = 0;
        chan_request(c, ch, "subsystem", name);   // RFC 4254 section 6.5
        p->stage = 2;
        p->slot = slot;
        p->gen = ch.gen;
    }
    int slot = p->slot;
    chan &ch = chan_at(c, slot);
    uint32_t gen = p->gen;
    if (ch.gen != gen) {   // closed by another thread between two attempts
        set_err("subsystem: channel closed");
        return -2;
    }
    int rc = chan_wait_answer(c, slot, deadline, "subsystem");
    if (rc == KORVIC_AGAIN) return rc;
    ch.req_pending = 0;
    if (rc == 0) return slot;
    if (ch.gen != gen) return rc;   // closed under the wait: no longer this call's
    // Refused, closed by the server, or no answer in time: the caller gets
    // no index, so the channel is closed and its slot freed here.
    chan_release(c, slot);
    if (rc > 0) {
        set_err("subsystem: refused");
        return -2;
    }
    return rc;
}

extern "C" {

static int channel_open_in(conn &c)
{
    c_init();
    uint64_t deadline = io_deadline(c);
    pending_op local, *p;
    int rc = op_enter(c, OP_CHANNEL_OPEN, "channel_open", &deadline, &local, &p);
    if (rc < 0) return rc;
    rc = call_enter(c, deadline, "channel_open");
    if (rc != 0) return op_leave(c, p, rc);
    if (p->stage == 0 && !conn_up(c)) {
        set_err("channel_open: not connected");
        rc = -2;
    } else {
        rc = chan_open_session(c, deadline, p);
    }
    call_leave(c);
    return op_leave(c, p, rc);
}

static int subsystem_open_in(conn &c, const char *name)
{
    c_init();
    if (!text_ok(name, SUBSYS_NAME_MAX)) {
        set_err("subsystem_open: bad name");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_SUBSYSTEM_OPEN, "subsystem_open", deadline, [&](pending_op *p, uint64_t deadline) {
        return subsystem_open_inside(c, p, name, deadline);
    });
}

static void channel_close_in(conn &c, unsigned int idx)
{
    c_init();
    if (idx >= chan_slots(c)) return;
    if (call_try_enter(c) == 0) {
        if (!chan_at(c, idx).internal) chan_release(c, (int)idx);
        call_leave(c);
        return;
    }
    // Another thread's step holds the turn, and this call never waits: the
    // slot is marked, a call waiting on it ends with "channel closed", and
    // the next step of any call closes it (close_asked_slots).
    lock_c(c);
    chan &ch = chan_at(c, idx);
    if (chan_public(ch) && !ch.close_asked) {
        ch.close_asked = 1;
        ch.gen++;
    }
    unlock_c(c);
}

}   // extern "C"

extern "C" int korvic_s_channel_open(korvic_session *s)
{
    c_init();
    if (!s) return no_session("channel_open");
    session_scope in(s);
    return channel_open_in(*s);
}

extern "C" int korvic_channel_open(void)
{
    return korvic_s_channel_open(&C);
}

extern "C" int korvic_s_subsystem_open(korvic_session *s, const char *name)
{
    c_init();
    if (!s) return no_session("subsystem_open");
    session_scope in(s);
    return subsystem_open_in(*s, name);
}

extern "C" int korvic_subsystem_open(const char *name)
{
    return korvic_s_subsystem_open(&C, name);
}

extern "C" void korvic_s_channel_close(korvic_session *s, unsigned int idx)
{
    c_init();
    if (!s) {
        no_session("channel_close");
        return;
    }
    session_scope in(s);
    channel_close_in(*s, idx);
}

extern "C" void korvic_channel_close(unsigned int idx)
{
    korvic_s_channel_close(&C, idx);
}
