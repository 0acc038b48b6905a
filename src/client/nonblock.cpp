// The non-blocking mode of a session: the calls that would wait do what they
// can and return -11, to be repeated when the session's descriptor says so;
// korvic_s_process moves the connection on between them.
#include <netdb.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

// Points the event descriptor at fd (the socket, the resolver's pipe or the
// socket being dialled), for input and, when out, output.
void watch_fd(conn &c, int fd, int out)
{
    if (c.efd < 0) return;
    if (fd != c.efd_sock) {
        if (c.efd_sock >= 0) (void)epoll_ctl(c.efd, EPOLL_CTL_DEL, c.efd_sock, nullptr);   // may be closed already
        c.efd_sock = -1;
        if (fd >= 0) {
            struct epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = uint32_t(EPOLLIN) | (out ? uint32_t(EPOLLOUT) : 0u);
            if (epoll_ctl(c.efd, EPOLL_CTL_ADD, fd, &ev) == 0) c.efd_sock = fd;
        }
        c.efd_out = uint32_t(out);
        return;
    }
    if (fd >= 0 && uint32_t(out) != c.efd_out) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = uint32_t(EPOLLIN) | (out ? uint32_t(EPOLLOUT) : 0u);
        (void)epoll_ctl(c.efd, EPOLL_CTL_MOD, fd, &ev);
        c.efd_out = uint32_t(out);
    }
}

}   // namespace

void nb_watch(conn &c)
{
    if (!c.nonblock) return;
    if (c.pend.op == OP_CONNECT && c.pend.fd >= 0) {
        watch_fd(c, c.pend.fd, 1);   // the TCP handshake ends writable
    } else if (c.pend.op == OP_CONNECT && c.pend.job) {
        watch_fd(c, resolve_wake_fd(c.pend.job), 0);
    } else if (c.pend.op == OP_CONNECT_VIA && !c.via && c.hop) {
        conn *h = c.hop;   // the hop's answer to the channel open comes on its socket
        while (h->via) h = h->via;
        watch_fd(c, h->sock, 0);
    } else if (c.via) {
        // The socket at the end of the hops, for input and, while the last
        // hop's queue waits for it, for output.
        conn *r = c.via;
        while (r->via) r = r->via;
        lock_c(*r);
        int out = r->sock >= 0 && outq_pending(*r) > 0;
        int fd = r->sock;
        unlock_c(*r);
        watch_fd(c, fd, out);
    } else {
        watch_fd(c, c.sock, c.sock >= 0 && outq_pending(c) > 0);
    }
}

void op_clear(pending_op *p)
{
    memset(p, 0, sizeof *p);
    p->slot = -1;
    p->fd = -1;
}

int op_enter(conn &c, uint32_t op, const char *name, uint64_t *deadline, pending_op *local, pending_op **p)
{
    op_clear(local);
    local->op = op;
    local->deadline = *deadline;
    *p = local;
    lock_c(c);
    int rc = 0;
    if (!c.nonblock) {
        // each call of each thread its own record
    } else if (c.pend.op == OP_NONE) {
        c.pend = *local;
        *p = &c.pend;
    } else if (c.pend.op == op) {
        *p = &c.pend;
        *deadline = c.pend.deadline;   // the repeat goes on under the first attempt's deadline
        rc = 1;
    } else {
        set_err("%s: busy", name);
        rc = KORVIC_ERR_STATE;
    }
    unlock_c(c);
    return rc;
}

int op_leave(conn &c, pending_op *p, int rc)
{
    lock_c(c);
    if (rc != KORVIC_AGAIN || p != &c.pend) {
        if (p->job) resolve_abandon(p->job);
        if (p->addrs) freeaddrinfo(p->addrs);
        plat_sock_close(p->fd);
        if (p->key) auth_key_drop(p->key);
        op_clear(p);
    }
    nb_watch(c);
    unlock_c(c);
    return rc;
}

extern "C" {

int korvic_s_set_blocking(korvic_session *s, int blocking)
{
    c_init();
    if (!s) return no_session("set_blocking");
    session_scope in(s);
    if (s == &C) {
        set_err("set_blocking: the default session is always blocking");
        return KORVIC_ERR_STATE;
    }
    lock_c(*s);
    int rc = 0;
    if (s->pend.op != OP_NONE || s->calls > 0) {
        set_err("set_blocking: busy");
        rc = KORVIC_ERR_STATE;
    } else if (!blocking && s->efd < 0 && (s->efd = epoll_create1(EPOLL_CLOEXEC)) < 0) {
        set_err("set_blocking: no event descriptor");
        rc = KORVIC_ERR_CONN;
    } else {
        s->nonblock = blocking ? 0 : 1;
        nb_watch(*s);
    }
    unlock_c(*s);
    return rc;
}

int korvic_s_fd(korvic_session *s)
{
    c_init();
    if (!s) return no_session("fd");
    if (s->efd < 0) {
        session_scope in(s);
        set_err("fd: session is blocking");
        return KORVIC_ERR_STATE;
    }
    return s->efd;
}

int korvic_s_events(korvic_session *s)
{
    c_init();
    if (!s) return no_session("events");
    lock_c(*s);
    int busy = s->sock >= 0 || s->via || s->pend.op != OP_NONE;
    unlock_c(*s);
    return busy ? KORVIC_WANT_READ : 0;
}

int korvic_s_timeout(korvic_session *s)
{
    c_init();
    if (!s) return no_session("timeout");
    lock_c(*s);
    uint64_t now = plat_now_ms();
    int64_t best = -1;
    if (s->pend.op != OP_NONE) best = s->pend.deadline > now ? int64_t(s->pend.deadline - now) : 0;
    if (conn_up(*s) && s->keepalive_seconds) {
        uint64_t due = s->last_keepalive_ms + uint64_t(s->keepalive_seconds) * 1000u;
        int64_t t = due > now ? int64_t(due - now) : 0;
        if (best < 0 || t < best) best = t;
    }
    for (uint32_t i = 0; i < chan_slots(*s); i++) {
        const chan &ch = chan_at(*s, i);
        // a close to send, or input read and decrypted that waits for the
        // application: its descriptor will not say so again
        if (ch.close_asked || (ch.in_use && (ch.rx.len > 0 || ch.rx_err.len > 0))) best = 0;
    }
    if (s->via && hop_buffered(*s)) best = 0;    // the hop holds bytes for this session
    unlock_c(*s);
    return best > 0x7FFFFFFF ? 0x7FFFFFFF : int(best);
}

int korvic_s_process(korvic_session *s)
{
    c_init();
    if (!s) return no_session("process");
    session_scope in(s);
    conn &c = *s;
    if (call_try_enter(c) != 0) return 0;   // another thread's call moves it on now
    int rc = 0;
    if (c.sock >= 0 || c.via) {
        for (;;) {
            int step = pump_step(c, "process");
            if (step <= 0) {
                rc = step;
                break;
            }
        }
    }
    // A call under way whose deadline passed is ended by its repeat, which
    // finds the deadline passed and says so.
    nb_watch(c);
    call_leave(c);
    return rc;
}

}   // extern "C"
