// A session whose transport is a direct-tcpip channel of another session
// (a jump host), nested to any depth. The inner session's step takes the
// hop's turn without waiting for it (inner before outer, never the reverse),
// moves its queued bytes into the hop's channel as the window allows, runs
// one step of the hop that waits for nothing, and takes what the channel
// received. The channel is the hop's own, internal: the hop's channel calls
// do not see its slot.
#include <stdio.h>
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

// How long the end of a session over a hop waits for the hop's server to
// close the channel that carried it.
constexpr int HOP_CLOSE_MS = 300;

// Ends the inner session when its transport is gone, with the hop's reason.
int hop_gone(conn &c, conn &h, const chan &ch)
{
    char why[sizeof c.disc_reason + 8];   // cut to the reason's size by conn_lost
    if (!conn_up(h))
        snprintf(why, sizeof why, "hop: %s", reason_or(h, "connection lost"));
    else if (ch.gen != c.via_gen || !ch.in_use)
        snprintf(why, sizeof why, "hop: channel closed");
    else
        snprintf(why, sizeof why, "hop: connection closed by peer");
    conn_lost(c, why);
    return -1;
}

// The hop's channel while it still carries this session, else null.
chan *hop_chan(conn &c, conn &h)
{
    chan &ch = chan_at(h, c.via_slot);
    if (!conn_up(h) || ch.gen != c.via_gen || !ch.in_use || ch.close_received || ch.close_sent) return nullptr;
    return &ch;
}

}   // namespace

int hop_send(conn &c, const uint8_t *p, size_t n)
{
    conn &h = *c.via;
    if (call_try_enter(h) != 0) return 0;   // the hop's step runs on another thread: the next step
    int rc = 0;
    chan *ch = hop_chan(c, h);
    if (!ch) {
        rc = hop_gone(c, h, chan_at(h, c.via_slot));
    } else {
        size_t taken = 0;
        while (taken < n) {
            int k = chan_queue_chunk(h, *ch, p + taken, n - taken);
            if (k <= 0) break;
            taken += size_t(k);
        }
        rc = int(taken);
    }
    call_leave(h);   // sends what the hop's queue holds, as far as its transport takes it
    return rc;
}

int hop_recv(conn &c, uint8_t *buf, size_t cap)
{
    conn &h = *c.via;
    if (call_try_enter(h) != 0) return 0;
    // One step of the hop that waits for nothing: its own transport's bytes, fed.
    if (conn_up(h) && outq_flush(h) == 0) {
        if (sock_recv(h) < 0) conn_lost(h, "connection closed by peer");
        else if (conn_feed(h, nullptr, 0) == 0) close_asked_slots(h);
        client_tick(h);
    }
    chan &ch = chan_at(h, c.via_slot);
    int rc = 0;
    if (ch.gen == c.via_gen && ch.in_use && ch.rx.len > 0) {
        size_t k = ch.rx.len < cap ? ch.rx.len : cap;
        memcpy(buf, ch.rx.data, k);
        wb_consume(&ch.rx, k);
        chan_refill(h, c.via_slot);
        rc = int(k);
    } else if (!hop_chan(c, h) || ch.eof_received) {
        rc = hop_gone(c, h, ch);
    }
    call_leave(h);
    return rc;
}

int hop_buffered(conn &c)
{
    conn &h = *c.via;
    lock_c(h);
    const chan &ch = chan_at(h, c.via_slot);
    int any = ch.gen == c.via_gen && ch.rx.len > 0;
    unlock_c(h);
    return any;
}

int hop_poll_fd(conn &c)
{
    conn *h = c.via;
    while (h && h->via) h = h->via;
    return h ? __atomic_load_n(&h->sock, __ATOMIC_RELAXED) : -1;
}

int hop_open(conn &c, conn &h, pending_op *op, const char *host, int port, uint64_t deadline)
{
    int rc;
    if (c.nonblock) {
        if (call_try_enter(h) != 0) {   // the hop's step runs on another thread: the repeat
            set_err("connect_via: would block");
            return KORVIC_AGAIN;
        }
    } else {
        rc = call_enter(h, deadline, "connect_via");
        if (rc != 0) return rc;
    }
    // The open's progress lives in the inner call's record (this session has
    // no channel of its own yet): stage 1 and slot name the hop's channel.
    pending_op local;
    op_clear(&local);
    pending_op *p = c.nonblock ? op : &local;
    p->nowait = c.nonblock;
    if (p->stage == 0 && !conn_up(h)) {
        set_err("connect_via: hop not connected");
        rc = KORVIC_ERR_STATE;
    } else if (p->stage == 0 && !h.authenticated) {
        set_err("connect_via: hop not authenticated");
        rc = KORVIC_ERR_STATE;
    } else {
        int slot = -1;
        rc = chan_open(h, "direct-tcpip", host, uint32_t(port), CHAN_KIND_TCPIP_STREAM, deadline, "connect_via", &slot,
                       p);
        if (rc == -2 && slot >= 0 && chan_at(h, slot).open_fail[0])
            set_err("connect_via: refused (%s)", chan_at(h, slot).open_fail);
        if (rc >= 0) {
            chan_at(h, rc).internal = 1;
            c.via = &h;
            c.via_slot = rc;
            c.via_gen = chan_at(h, rc).gen;
            p->stage = 2;   // the hop's part is done
            rc = 0;
        }
    }
    p->nowait = 0;
    call_leave(h);
    return rc;
}

void hop_detach(conn &c)
{
    if (!c.via) return;
    conn &h = *c.via;
    c.via = nullptr;
    // The hop's turn without waiting long: a step of the hop's own is short.
    if (call_enter(h, deadline_after(PUMP_SLICE_MS * 4), "disconnect") == 0) {
        chan &ch = chan_at(h, c.via_slot);
        if (ch.gen == c.via_gen) {
            chan_release(h, c.via_slot);
            // The hop's server passes on what the channel carried (this
            // session's DISCONNECT among it) before its CLOSE comes back: wait
            // a little for that CLOSE, as the hop may be ended next.
            uint64_t until = deadline_after(HOP_CLOSE_MS);
            while (!h.nonblock && ch.close_owed && conn_up(h))
                if (pump(h, until, "disconnect") != 0) break;
        }
        call_leave(h);
    } else {
        lock_c(h);
        chan &ch = chan_at(h, c.via_slot);
        if (ch.gen == c.via_gen && ch.in_use) ch.close_asked = 1;   // the hop's next step closes it
        unlock_c(h);
    }
}
