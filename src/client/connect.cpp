// Connecting, disconnecting and reconnecting the one SSH connection, with the
// client's identification line and the socket read step of every wait.
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

constexpr char CLIENT_IDENT_LINE[] = "SSH-2.0-korvic_1.0\r\n";   // RFC 4253 section 4.2
constexpr int DIAL_POLL_MS = 100;
// korvic_disconnect's DISCONNECT gets this long to leave, never a whole I/O timeout.
constexpr int BYE_FLUSH_MS = 300;
// How long korvic_disconnect waits for the turn that a cancelled step of
// another thread gives up (within a slice, or a signature's time).
constexpr int CANCEL_TURN_MS = 2000;

// Why the last address of the dial loop failed.
enum dial_fault { DIAL_NONE, DIAL_SOCKET, DIAL_REFUSED, DIAL_SOERROR };

}   // namespace

int dial_list(conn &c, struct addrinfo *list, int timeout_ms)
{
    uint64_t deadline = plat_now_ms() + uint64_t(timeout_ms);
    dial_fault fault = DIAL_NONE;
    int so_error = 0;
    int fd = -1;
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);   // not inherited by exec'd children
        if (fd < 0) {
            fault = DIAL_SOCKET;
            continue;
        }
        // Every wait of the library polls before it reads or writes: a
        // socket that stays blocking would hold a step, so it is not used.
        if (plat_sock_nonblock(fd) != 0) {
            plat_sock_close(fd);
            fd = -1;
            fault = DIAL_SOCKET;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (!plat_would_block()) {
            plat_sock_close(fd);
            fd = -1;
            fault = DIAL_REFUSED;
            continue;
        }
        for (;;) {
            if (plat_now_ms() >= deadline) {
                plat_sock_close(fd);
                freeaddrinfo(list);
                set_err("connect: timed out");
                return KORVIC_ERR_TIMEOUT;
            }
            lock_c(c);
            int cancelled = c.cancel;   // korvic_disconnect from another thread
            unlock_c(c);
            if (cancelled) {
                plat_sock_close(fd);
                freeaddrinfo(list);
                set_err("connect: cancelled");
                return KORVIC_ERR_CONN;
            }
            int ready = plat_poll1(fd, 2, DIAL_POLL_MS);
            if (ready < 0) {
                plat_sock_close(fd);
                freeaddrinfo(list);
                set_err("connect: poll failed");
                return KORVIC_ERR_CONN;
            }
            if (ready > 0) break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) break;
        plat_sock_close(fd);
        fd = -1;
        fault = DIAL_SOERROR;
        so_error = err;
    }
    if (list) freeaddrinfo(list);
    if (fd >= 0) return fd;
    if (fault == DIAL_SOCKET)
        set_err("connect: socket() failed");
    else if (fault == DIAL_SOERROR)
        set_err("connect: %s", strerror(so_error));
    else
        set_err("connect: refused");
    return KORVIC_ERR_CONN;
}

namespace {

// Resolves host and dials its addresses, both within timeout_ms. The socket,
// or a negative result code after set_err.
int dial(conn &c, const char *host, int port, int timeout_ms)
{
    uint64_t deadline = plat_now_ms() + uint64_t(timeout_ms);
    struct addrinfo *list = nullptr;
    int rc = resolve_name(c, host, port, deadline, &list);
    if (rc != 0) return rc;
    uint64_t now = plat_now_ms();
    if (now >= deadline) {
        freeaddrinfo(list);
        set_err("connect: timed out");
        return KORVIC_ERR_TIMEOUT;
    }
    return dial_list(c, list, int(deadline - now));
}

// The wait of korvic_connect after the identification line: until the first
// key exchange is complete, then the pin check. name prefixes the messages.
int wait_first_kex(conn &c, uint64_t deadline, const char *name)
{
    for (;;) {
        if (c.cancel) {
            set_err("%s: cancelled", name);
            break;
        }
        if (c.dead) {
            set_err("%s: %s", name, reason_or(c, "protocol error"));
            break;
        }
        if (c.newkeys_received == 1 || c.kex_count > 0) {
            if (c.pin[0] && strcmp(c.pin, c.host_fp) != 0) {
                set_err("HOSTKEY_CHANGED: pinned %s but server presented %s", c.pin, c.host_fp);
                plat_sock_close(c.sock);
                c.sock = -1;
                c.connected = 0;
                c.dead = 1;
                text_copy(c.disc_reason, sizeof c.disc_reason, "host key changed");
                return KORVIC_ERR_HOSTKEY;
            }
            c.connected = 1;
            c.dead = 0;
            return KORVIC_OK;
        }
        int rc = pump(c, deadline, name);
        if (rc == KORVIC_AGAIN) return rc;   // non-blocking: the repeat goes on waiting
        if (rc < 0) break;
    }
    if (!c.cancel) (void)outq_drain(c, PUMP_SLICE_MS);   // a DISCONNECT for a protocol fault
    plat_sock_close(c.sock);
    c.sock = -1;
    c.connected = 0;
    c.dead = 1;
    // The server proved a host key that contradicts the pin before it failed.
    if (c.pin[0] && c.host_fp[0] && strcmp(c.pin, c.host_fp) != 0) return KORVIC_ERR_HOSTKEY;
    return KORVIC_ERR_CONN;
}

// The start of every connect inside its turn: refuses a connection that is
// up, waits until no other call uses the record, and releases the old
// connection. 0, or a negative code with "NAME: ..." set.
int connect_reset(conn &c, uint64_t deadline, const char *name)
{
    if (conn_up(c)) {
        set_err("%s: already connected", name);
        return KORVIC_ERR_STATE;
    }
    // A cancelled call of another thread may still be on its way out: it
    // needs both locks for its last step.
    while (c.calls > 1) {
        if (plat_now_ms() >= deadline) {
            set_err("%s: timed out", name);
            return KORVIC_ERR_TIMEOUT;
        }
        unlock_c(c);
        int depth = turn_give_up(c);
        plat_sleep_ms(5);
        turn_take_back(c, depth);
        lock_c(c);
    }
    conn_release(c);
    conn_clear_session(c);
    c.dead = 0;
    return 0;
}

// The rest over a connected socket (or, with fd -1, the hop's channel):
// identification and the first exchange; p->stage 3 from there on.
int connect_over(conn &c, pending_op *p, int fd, uint64_t deadline, const char *name)
{
    if (fd >= 0) (void)plat_sock_tune(fd);              // TCP_NODELAY where it is TCP
    c.sock = fd;
    int rc = send_version_banner(c);
    if (rc != 0) {
        plat_sock_close(c.sock);
        c.sock = -1;
        return rc;
    }
    p->stage = 3;
    nb_watch(c);
    return wait_first_kex(c, deadline, name);
}

// The non-blocking dial: starts the next address of p->addrs, or checks the
// one under way. The connected socket, -11 while the TCP handshake runs, or
// a negative code after set_err once no address is left.
int dial_step(conn &c, pending_op *p, uint64_t deadline)
{
    for (;;) {
        if (c.cancel) {
            set_err("connect: cancelled");
            return KORVIC_ERR_CONN;
        }
        if (p->fd >= 0) {
            int ready = plat_poll1(p->fd, 2, 0);
            if (ready == 0) {
                if (plat_now_ms() >= deadline) {
                    set_err("connect: timed out");
                    return KORVIC_ERR_TIMEOUT;
                }
                set_err("connect: would block");
                return KORVIC_AGAIN;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (ready < 0 || getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) {
                int fd = p->fd;
                p->fd = -1;
                return fd;
            }
            plat_sock_close(p->fd);
            p->fd = -1;
            if (!p->addr || !p->addr->ai_next) {
                set_err("connect: %s", strerror(err));
                return KORVIC_ERR_CONN;
            }
            p->addr = p->addr->ai_next;
        }
        struct addrinfo *a = p->addr;
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && plat_sock_nonblock(fd) == 0) {
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
            if (plat_would_block()) {
                p->fd = fd;
                continue;   // checked at once, then on the repeats
            }
        }
        int socket_failed = fd < 0;
        plat_sock_close(fd);
        if (!a->ai_next) {
            set_err(socket_failed ? "connect: socket() failed" : "connect: refused");
            return KORVIC_ERR_CONN;
        }
        p->addr = a->ai_next;
    }
}

// korvic_connect in non-blocking mode: resolve (p->stage 1), dial (2), then
// the first exchange (3), each step going on at the repeat after -11.
int connect_nb(conn &c, pending_op *p, const char *host, int port, const char *pin, uint64_t deadline)
{
    int rc;
    if (p->stage == 0) {
        rc = connect_reset(c, deadline, "connect");
        if (rc != 0) return rc;
        if (host != c.host) text_copy(c.host, sizeof c.host, host);
        c.port = uint32_t(port);
        if (pin != c.pin) text_copy(c.pin, sizeof c.pin, pin);
        c.given_fd = 0;
        struct addrinfo *list = nullptr;
        rc = resolve_begin(c.host, port, &p->job, &list);
        if (rc < 0) return rc;
        p->addrs = list;
        p->addr = list;
        p->stage = rc == 0 ? 2 : 1;
    }
    if (p->stage == 1) {
        struct addrinfo *list = nullptr;
        rc = resolve_check(p->job, c.host, &list);
        if (rc > 0) {
            if (c.cancel) {
                set_err("connect: cancelled");
                return KORVIC_ERR_CONN;
            }
            if (plat_now_ms() >= deadline) {
                set_err("connect: timed out");
                return KORVIC_ERR_TIMEOUT;
            }
            set_err("connect: would block");
            return KORVIC_AGAIN;
        }
        p->job = nullptr;   // released by the check
        if (rc < 0) return rc;
        p->addrs = list;
        p->addr = list;
        p->stage = 2;
    }
    if (p->stage == 2) {
        int fd = dial_step(c, p, deadline);
        if (fd < 0) return fd;
        freeaddrinfo(p->addrs);
        p->addrs = p->addr = nullptr;
        return connect_over(c, p, fd, deadline, "connect");
    }
    return wait_first_kex(c, deadline, "connect");
}

// The connect call inside its turn: dials, then runs the first exchange.
int connect_inside(conn &c, const char *host, int port, const char *pin, uint64_t deadline)
{
    int rc = connect_reset(c, deadline, "connect");
    if (rc != 0) return rc;

    char host_copy[sizeof c.host];
    text_copy(host_copy, sizeof host_copy, host);
    uint64_t now = plat_now_ms();
    int left = deadline > now ? int(deadline - now) : 0;
    if (left == 0) {
        set_err("connect: timed out");
        return KORVIC_ERR_TIMEOUT;
    }
    // Name resolution and the TCP handshake need no record: status calls
    // run meanwhile.
    unlock_c(c);
    int fd = dial(c, host_copy, port, left);
    lock_c(c);
    if (fd < 0) return fd;
    if (host != c.host) text_copy(c.host, sizeof c.host, host);
    c.port = uint32_t(port);
    if (pin != c.pin) text_copy(c.pin, sizeof c.pin, pin);
    c.given_fd = 0;
    pending_op p;
    op_clear(&p);
    return connect_over(c, &p, fd, deadline, "connect");
}

// korvic_s_connect_via inside its turn: the hop's channel to host:port, then
// the identification and the first exchange through it.
int connect_via_inside(conn &c, pending_op *p, conn &h, const char *host, int port, const char *pin, uint64_t deadline)
{
    if (p->stage == 3) return wait_first_kex(c, deadline, "connect_via");
    int rc;
    if (p->stage == 0) {
        rc = connect_reset(c, deadline, "connect_via");
        if (rc != 0) return rc;
        if (host != c.host) text_copy(c.host, sizeof c.host, host);
        c.port = uint32_t(port);
        if (pin != c.pin) text_copy(c.pin, sizeof c.pin, pin);
        c.given_fd = 0;
        set_hop(c, &h);
    }
    rc = hop_open(c, h, p, c.host, port, deadline);
    if (rc != 0) {
        if (rc != KORVIC_AGAIN) p->stage = 0;
        return rc;
    }
    rc = connect_over(c, p, -1, deadline, "connect_via");
    if (rc != 0 && rc != KORVIC_AGAIN) hop_detach(c);
    return rc;
}

// korvic_s_connect_fd inside its turn: the descriptor is the session's from
// here on, closed on every failure.
int connect_fd_inside(conn &c, pending_op *p, int fd, const char *pin, uint64_t deadline)
{
    if (p->stage == 3) return wait_first_kex(c, deadline, "connect_fd");
    int rc = connect_reset(c, deadline, "connect_fd");
    if (rc == 0 && plat_sock_nonblock(fd) != 0) {
        set_err("connect_fd: descriptor cannot be made non-blocking");
        rc = KORVIC_ERR_CONN;
    }
    if (rc != 0) {
        plat_sock_close(fd);
        return rc;
    }
    c.host[0] = 0;   // nothing to dial again: korvic_reconnect says so
    c.port = 0;
    text_copy(c.pin, sizeof c.pin, pin);
    c.given_fd = 1;
    return connect_over(c, p, fd, deadline, "connect_fd");
}

}   // namespace

// Names h as the session's hop (counted there), or none.
void set_hop(conn &c, conn *h)
{
    if (c.hop == h) return;
    if (c.hop) {
        conn *old = c.hop;
        lock_c(*old);
        int last = --old->hop_users == 0 && old->free_pending;
        unlock_c(*old);
        if (last) session_destroy(old);   // freed by its owner while this session named it
    }
    if (h) {
        lock_c(*h);
        h->hop_users++;
        unlock_c(*h);
    }
    c.hop = h;
}

int send_version_banner(conn &c)
{
    // The line goes first through the queue, ahead of every packet.
    if (c.sock < 0 && !c.via) goto fail;
    wb_put(&c.outbuf, CLIENT_IDENT_LINE, sizeof CLIENT_IDENT_LINE - 1);
    if (c.outbuf.err) goto fail;
    c.outq_appended += sizeof CLIENT_IDENT_LINE - 1;
    c.outq_moved_ms = plat_now_ms();
    if (outq_flush(c) != 0) goto fail;
    return 0;
fail:
    set_err("connect: failed to send banner");
    return KORVIC_ERR_CONN;
}

void conn_release(conn &c)
{
    if (c.sock != -1) {
        plat_sock_close(c.sock);
        c.sock = -1;
    }
    hop_detach(c);   // over a hop: its channel closes
    c.connected = 0;
    c.dead = 1;
    // Calls of other threads still inside (in poll, or about to take their
    // turn back) must see their cancel; the last of them clears it.
    if (c.calls <= 1) c.cancel = 0;
    c.outq_off = 0;
    for (uint32_t i = 0; i < chan_slots(c); i++) {
        chan_reset(chan_at(c, i));
    }
    wbuf *bufs[] = {&c.exec_out, &c.exec_err, &c.inbuf, &c.outbuf,
                    &c.held, &c.kexinit_ours, &c.kexinit_theirs, &c.shared_secret};
    lock_status(c);   // the status calls copy exec_out and exec_err
    for (wbuf *b : bufs) {
        wb_free(b);
        wb_init(b, 0);
    }
    unlock_status(c);
    // The session keys and ephemeral secrets go with the connection, not at
    // the next connect: with a recording of the traffic they would open it.
    ko_wipe(&c.dir_in, sizeof c.dir_in);
    ko_wipe(&c.dir_out, sizeof c.dir_out);
    ko_wipe(&c.dir_in_next, sizeof c.dir_in_next);
    ko_wipe(&c.dir_out_next, sizeof c.dir_out_next);
    ko_wipe(c.x25519_private, sizeof c.x25519_private);
    ko_wipe(&c.dh_private, sizeof c.dh_private);
    ko_wipe(c.kbd_answer, sizeof c.kbd_answer);
    ko_wipe(c.mlkem_dk, sizeof c.mlkem_dk);
    c.rx_predecrypted = 0;
    c.exec_status_seen = 0;
    c.kbd_outstanding = 0;
    c.exec_chan = -1;
}

int replay_stopped(conn &c)
{
    if (!c.replaying || c.cred_gen == c.replay_gen) return 0;
    set_err("reconnect: credentials forgotten");
    return 1;
}

extern "C" {

// A pin the connect calls take: NULL, "" or "SHA256:...". 1, or 0 after
// set_err "NAME: pin must be ...".
static int pin_ok(const char *pin, const char *name)
{
    if (!pin || !pin[0] || strncmp(pin, "SHA256:", 7) == 0) return 1;
    set_err("%s: pin must be \"SHA256:...\" (got %.12s)", name, pin);
    return 0;
}

// The deadline of a connect call: timeout_ms, or connect_ms for 0 or less.
static uint64_t connect_deadline(conn &c, int timeout_ms)
{
    if (timeout_ms <= 0) {
        lock_c(c);
        timeout_ms = c.connect_timeout_ms;
        unlock_c(c);
    }
    return deadline_after(timeout_ms);
}

static int connect_in(conn &c, const char *host, int port, const char *pin, int timeout_ms)
{
    c_init();
    if (!host || !host[0]) {
        set_err("connect: empty host");
        return KORVIC_ERR_ARG;
    }
    if (port < 1 || port > 65535) {
        set_err("connect: port %d out of range 1..65535", port);
        return KORVIC_ERR_ARG;
    }
    if (strlen(host) >= sizeof c.host) {
        set_err("connect: host too long");
        return KORVIC_ERR_ARG;
    }
    if (!pin_ok(pin, "connect")) return KORVIC_ERR_ARG;
    uint64_t deadline = connect_deadline(c, timeout_ms);
    pending_op local, *p;
    int rc = op_enter(c, OP_CONNECT, "connect", &deadline, &local, &p);
    if (rc < 0) return rc;
    rc = call_enter(c, deadline, "connect");
    if (rc != 0) return op_leave(c, p, rc);
    if (p->stage == 0) set_hop(c, nullptr);
    rc = c.nonblock ? connect_nb(c, p, host, port, pin, deadline) : connect_inside(c, host, port, pin, deadline);
    call_leave(c);
    return op_leave(c, p, rc);
}

// 1 when h is s or reaches s through its hops.
static int hop_loop(conn *s, conn *h)
{
    for (; h; h = h->hop)
        if (h == s) return 1;
    return 0;
}

static int connect_via_in(conn &c, conn *h, const char *host, int port, const char *pin, int timeout_ms)
{
    if (!h) return no_session("connect_via");
    if (hop_loop(&c, h)) {
        set_err("connect_via: loop");
        return KORVIC_ERR_ARG;
    }
    if (!host || !host[0] || strlen(host) >= sizeof c.host) {
        set_err("connect_via: bad host");
        return KORVIC_ERR_ARG;
    }
    if (port < 1 || port > 65535) {
        set_err("connect_via: port %d out of range 1..65535", port);
        return KORVIC_ERR_ARG;
    }
    if (!pin_ok(pin, "connect_via")) return KORVIC_ERR_ARG;
    uint64_t deadline = connect_deadline(c, timeout_ms);
    return run_op(c, OP_CONNECT_VIA, "connect_via", deadline, [&](pending_op *p, uint64_t deadline) {
        return connect_via_inside(c, p, *h, host, port, pin, deadline);
    });
}

int korvic_s_connect_via(korvic_session *s, korvic_session *via, const char *host, int port, const char *pin,
                         int timeout_ms)
{
    c_init();
    if (!s) return no_session("connect_via");
    session_scope in(s);
    return connect_via_in(*s, via, host, port, pin, timeout_ms);
}

static int connect_fd_in(conn &c, int fd, const char *pin, int timeout_ms)
{
    if (fd < 0) {
        set_err("connect_fd: bad descriptor");
        return KORVIC_ERR_ARG;
    }
    if (!pin_ok(pin, "connect_fd")) return KORVIC_ERR_ARG;
    uint64_t deadline = connect_deadline(c, timeout_ms);
    pending_op local, *p;
    int rc = op_enter(c, OP_CONNECT_FD, "connect_fd", &deadline, &local, &p);
    if (rc < 0) return rc;
    rc = call_enter(c, deadline, "connect_fd");
    if (rc != 0) {
        if (rc != KORVIC_AGAIN) plat_sock_close(fd);   // the session's since the checks passed
        return op_leave(c, p, rc);
    }
    rc = connect_fd_inside(c, p, fd, pin, deadline);
    call_leave(c);
    return op_leave(c, p, rc);
}

int korvic_s_connect_fd(korvic_session *s, int fd, const char *pin, int timeout_ms)
{
    c_init();
    if (!s) return no_session("connect_fd");
    session_scope in(s);
    return connect_fd_in(*s, fd, pin, timeout_ms);
}

// Cancels the calls inside from another thread: each notices within one
// slice and returns -3 "NAME: cancelled". When none is counted inside any
// more (the last one left between its count and its turn), the record is
// released here, since no leaving call will.
static void cancel_calls(conn &c)
{
    lock_c(c);
    c.cancel = 1;
    if (c.sock >= 0) shutdown(c.sock, SHUT_RDWR);
    if (c.calls == 0) conn_release(c);
    unlock_c(c);
}

static void disconnect_in(conn &c)
{
    c_init();
    if (call_try_enter(c) != 0) {
        // A step of another thread holds the turn: cancel it, then take the
        // turn it gives up, so that the record is released when this returns.
        cancel_calls(c);
        if (call_enter(c, deadline_after(CANCEL_TURN_MS), "disconnect") != 0) return;   // its leave releases
    }
    if (c.calls > 1) {
        // Calls of other threads sit in poll, holding no lock: they find
        // their cancel when they wake and touch nothing of the released record.
        cancel_calls(c);
    } else if (conn_up(c) && c.test_mode == 0) {
        send_disconnect(c, 11, "bye");                  // SSH_DISCONNECT_BY_APPLICATION
        c.connected = 0;                                // status calls see it gone at once
        if (c.nonblock)
            (void)outq_flush(c);                        // never waits: what the socket takes now
        else
            (void)outq_drain(c, BYE_FLUSH_MS);
    }
    conn_release(c);
    if (c.pend.op != OP_NONE) (void)op_leave(c, &c.pend, KORVIC_ERR_CONN);   // the call under way ends with it
    call_leave(c);
}

static int reconnect_in(conn &c, int timeout_ms)
{
    c_init();
    char host[sizeof c.host], user[sizeof c.user], secret[sizeof c.secret], pin[sizeof c.pin];
    if (timeout_ms <= 0) {
        lock_c(c);
        timeout_ms = c.connect_timeout_ms;
        unlock_c(c);
    }
    if (c.nonblock) {
        set_err("reconnect: the session is in non-blocking mode");
        return KORVIC_ERR_STATE;
    }
    int rc = call_enter(c, deadline_after(timeout_ms), "reconnect");
    if (rc != 0) return rc;
    memcpy(host, c.host, sizeof host);
    uint32_t port = c.port;
    memcpy(user, c.user, sizeof user);
    memcpy(secret, c.secret, sizeof secret);
    memcpy(pin, c.pin, sizeof pin);
    uint32_t method = c.auth_method;
    int up = conn_up(c);
    if (c.given_fd) {
        set_err("reconnect: no address");
        rc = KORVIC_ERR_STATE;
        goto done;
    }
    if (!host[0]) {
        set_err("reconnect: no previous connection");
        rc = KORVIC_ERR_STATE;
        goto done;
    }
    if (up) goto done;
    korvic_s_disconnect(&c);
    // The credentials as they are now: korvic_forget_credentials from another
    // thread while the connect or the authentication waits ends the replay
    // before anything more is sent with them.
    c.replaying = 1;
    c.replay_gen = c.cred_gen;
    // A session over a hop dials again through the same hop.
    if (c.hop)
        rc = korvic_s_connect_via(&c, c.hop, host, int(port), pin[0] ? pin : nullptr, timeout_ms);
    else
        rc = korvic_s_connect(&c, host, int(port), pin[0] ? pin : nullptr, timeout_ms);
    if (rc != KORVIC_OK) goto done;
    if (replay_stopped(c))
        rc = KORVIC_ERR_STATE;
    else if (method == 1)
        rc = korvic_s_auth_password(&c, user, secret);
    else if (method == 2)
        // The stored key text and passphrase themselves; korvic_auth_key
        // works on its own copies and stores new ones before these go.
        rc = korvic_s_auth_key(&c, user, c.key_text, c.key_passphrase[0] ? c.key_passphrase : nullptr);
    else if (method == 3)
        rc = korvic_s_auth_keyboard_interactive(&c, user, secret);
    if (rc != KORVIC_OK) korvic_s_disconnect(&c);
done:
    c.replaying = 0;
    call_leave(c);
    ko_wipe(secret, sizeof secret);
    return rc;
}

}   // extern "C"

static void forget_credentials_in(conn &c)
{
    c_init();
    // Inside a turn: no call of another thread is between reading and using them.
    int inside = call_enter(c, io_deadline(c), "forget_credentials") == 0;
    if (!inside) lock_c(c);
    ko_wipe(c.secret, sizeof c.secret);
    ko_wipe(c.key_passphrase, sizeof c.key_passphrase);
    ko_wipe(c.kbd_answer, sizeof c.kbd_answer);
    if (c.key_text) {
        ko_free_wiped(c.key_text, strlen(c.key_text));
        c.key_text = nullptr;
    }
    ko_wipe(c.user, sizeof c.user);
    c.auth_method = 0;
    c.cred_gen++;   // a replay in flight stops before it sends them again
    if (inside)
        call_leave(c);
    else
        unlock_c(c);
}

extern "C" int korvic_s_connect(korvic_session *s, const char *host, int port, const char *pin, int timeout_ms)
{
    c_init();
    if (!s) return no_session("connect");
    session_scope in(s);
    return connect_in(*s, host, port, pin, timeout_ms);
}

extern "C" int korvic_connect(const char *host, int port, const char *pin, int timeout_ms)
{
    return korvic_s_connect(&C, host, port, pin, timeout_ms);
}

extern "C" void korvic_s_disconnect(korvic_session *s)
{
    c_init();
    if (!s) {
        no_session("disconnect");
        return;
    }
    session_scope in(s);
    disconnect_in(*s);
}

extern "C" void korvic_disconnect(void)
{
    korvic_s_disconnect(&C);
}

extern "C" int korvic_s_reconnect(korvic_session *s, int timeout_ms)
{
    c_init();
    if (!s) return no_session("reconnect");
    session_scope in(s);
    return reconnect_in(*s, timeout_ms);
}

extern "C" int korvic_reconnect(int timeout_ms)
{
    return korvic_s_reconnect(&C, timeout_ms);
}

extern "C" void korvic_s_forget_credentials(korvic_session *s)
{
    c_init();
    if (!s) {
        no_session("forget_credentials");
        return;
    }
    session_scope in(s);
    forget_credentials_in(*s);
}

extern "C" void korvic_forget_credentials(void)
{
    korvic_s_forget_credentials(&C);
}
