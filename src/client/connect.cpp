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

int dial_list(struct addrinfo *list, int timeout_ms)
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
            lock_c();
            int cancelled = C.cancel;   // korvic_disconnect from another thread
            unlock_c();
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
int dial(const char *host, int port, int timeout_ms)
{
    uint64_t deadline = plat_now_ms() + uint64_t(timeout_ms);
    struct addrinfo *list = nullptr;
    int rc = resolve_name(host, port, deadline, &list);
    if (rc != 0) return rc;
    uint64_t now = plat_now_ms();
    if (now >= deadline) {
        freeaddrinfo(list);
        set_err("connect: timed out");
        return KORVIC_ERR_TIMEOUT;
    }
    return dial_list(list, int(deadline - now));
}

// The wait of korvic_connect after the identification line: until the first
// key exchange is complete, then the pin check.
int wait_first_kex(uint64_t deadline)
{
    for (;;) {
        if (C.cancel) {
            set_err("connect: cancelled");
            break;
        }
        if (C.dead) {
            set_err("connect: %s", reason_or("protocol error"));
            break;
        }
        if (C.newkeys_received == 1 || C.kex_count > 0) {
            if (C.pin[0] && strcmp(C.pin, C.host_fp) != 0) {
                set_err("HOSTKEY_CHANGED: pinned %s but server presented %s", C.pin, C.host_fp);
                plat_sock_close(C.sock);
                C.sock = -1;
                C.connected = 0;
                C.dead = 1;
                text_copy(C.disc_reason, sizeof C.disc_reason, "host key changed");
                return KORVIC_ERR_HOSTKEY;
            }
            C.connected = 1;
            C.dead = 0;
            return KORVIC_OK;
        }
        int rc = pump(deadline, "connect");
        if (rc < 0) break;
    }
    if (!C.cancel) (void)outq_drain(C, PUMP_SLICE_MS);   // a DISCONNECT for a protocol fault
    plat_sock_close(C.sock);
    C.sock = -1;
    C.connected = 0;
    C.dead = 1;
    // The server proved a host key that contradicts the pin before it failed.
    if (C.pin[0] && C.host_fp[0] && strcmp(C.pin, C.host_fp) != 0) return KORVIC_ERR_HOSTKEY;
    return KORVIC_ERR_CONN;
}

// The connect call inside its turn: waits until no other call uses the
// record, releases the old connection, dials and runs the first exchange.
int connect_inside(const char *host, int port, const char *pin, uint64_t deadline)
{
    if (conn_up(C)) {
        set_err("connect: already connected");
        return KORVIC_ERR_STATE;
    }
    // A cancelled call of another thread may still be on its way out: it
    // needs both locks for its last step.
    while (C.calls > 1) {
        if (plat_now_ms() >= deadline) {
            set_err("connect: timed out");
            return KORVIC_ERR_TIMEOUT;
        }
        unlock_c();
        int depth = turn_give_up();
        plat_sleep_ms(5);
        turn_take_back(depth);
        lock_c();
    }
    conn_release();
    conn_clear_session(C);
    C.dead = 0;

    char host_copy[sizeof C.host];
    text_copy(host_copy, sizeof host_copy, host);
    uint64_t now = plat_now_ms();
    int left = deadline > now ? int(deadline - now) : 0;
    if (left == 0) {
        set_err("connect: timed out");
        return KORVIC_ERR_TIMEOUT;
    }
    // Name resolution and the TCP handshake need no record: status calls
    // run meanwhile.
    unlock_c();
    int fd = dial(host_copy, port, left);
    lock_c();
    if (fd < 0) return fd;
    (void)plat_sock_tune(fd);                           // TCP_NODELAY
    C.sock = fd;
    if (host != C.host) text_copy(C.host, sizeof C.host, host);
    C.port = uint32_t(port);
    if (pin != C.pin) text_copy(C.pin, sizeof C.pin, pin);

    int rc = send_version_banner();
    if (rc != 0) {
        plat_sock_close(C.sock);
        C.sock = -1;
        return rc;
    }
    return wait_first_kex(deadline);
}

}   // namespace

int send_version_banner(void)
{
    // The line goes first through the queue, ahead of every packet.
    if (C.sock < 0) goto fail;
    wb_put(&C.outbuf, CLIENT_IDENT_LINE, sizeof CLIENT_IDENT_LINE - 1);
    if (C.outbuf.err) goto fail;
    C.outq_appended += sizeof CLIENT_IDENT_LINE - 1;
    C.outq_moved_ms = plat_now_ms();
    if (outq_flush(C) != 0) goto fail;
    return 0;
fail:
    set_err("connect: failed to send banner");
    return KORVIC_ERR_CONN;
}

void conn_release(void)
{
    if (C.sock != -1) {
        plat_sock_close(C.sock);
        C.sock = -1;
    }
    C.connected = 0;
    C.dead = 1;
    // Calls of other threads still inside (in poll, or about to take their
    // turn back) must see their cancel; the last of them clears it.
    if (C.calls <= 1) C.cancel = 0;
    C.outq_off = 0;
    for (int i = 0; i < CHAN_MAX; i++) {
        chan_reset(C.chans[i]);
    }
    wbuf *bufs[] = {&C.exec_out, &C.exec_err, &C.inbuf, &C.outbuf,
                    &C.held, &C.kexinit_ours, &C.kexinit_theirs, &C.shared_secret};
    lock_status();   // the status calls copy exec_out and exec_err
    for (wbuf *b : bufs) {
        wb_free(b);
        wb_init(b, 0);
    }
    unlock_status();
    // The session keys and ephemeral secrets go with the connection, not at
    // the next connect: with a recording of the traffic they would open it.
    ko_wipe(&C.dir_in, sizeof C.dir_in);
    ko_wipe(&C.dir_out, sizeof C.dir_out);
    ko_wipe(&C.dir_in_next, sizeof C.dir_in_next);
    ko_wipe(&C.dir_out_next, sizeof C.dir_out_next);
    ko_wipe(C.x25519_private, sizeof C.x25519_private);
    ko_wipe(&C.dh_private, sizeof C.dh_private);
    ko_wipe(C.kbd_answer, sizeof C.kbd_answer);
    ko_wipe(C.mlkem_dk, sizeof C.mlkem_dk);
    C.rx_predecrypted = 0;
    C.exec_status_seen = 0;
    C.kbd_outstanding = 0;
    C.exec_chan = -1;
}

int replay_stopped(void)
{
    if (!C.replaying || C.cred_gen == C.replay_gen) return 0;
    set_err("reconnect: credentials forgotten");
    return 1;
}

extern "C" {

int korvic_connect(const char *host, int port, const char *pin, int timeout_ms)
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
    if (timeout_ms <= 0) {
        lock_c();
        timeout_ms = C.connect_timeout_ms;
        unlock_c();
    }
    if (strlen(host) >= sizeof C.host) {
        set_err("connect: host too long");
        return KORVIC_ERR_ARG;
    }
    if (pin && pin[0] && strncmp(pin, "SHA256:", 7) != 0) {
        set_err("connect: pin must be \"SHA256:...\" (got %.12s)", pin);
        return KORVIC_ERR_ARG;
    }
    uint64_t deadline = deadline_after(timeout_ms);
    int rc = call_enter(deadline, "connect");
    if (rc != 0) return rc;
    rc = connect_inside(host, port, pin, deadline);
    call_leave();
    return rc;
}

// Cancels the calls inside from another thread: each notices within one
// slice and returns -3 "NAME: cancelled". When none is counted inside any
// more (the last one left between its count and its turn), the record is
// released here, since no leaving call will.
static void cancel_calls(void)
{
    lock_c();
    C.cancel = 1;
    if (C.sock >= 0) shutdown(C.sock, SHUT_RDWR);
    if (C.calls == 0) conn_release();
    unlock_c();
}

void korvic_disconnect(void)
{
    c_init();
    if (call_try_enter() != 0) {
        // A step of another thread holds the turn: cancel it, then take the
        // turn it gives up, so that the record is released when this returns.
        cancel_calls();
        if (call_enter(deadline_after(CANCEL_TURN_MS), "disconnect") != 0) return;   // its leave releases
    }
    if (C.calls > 1) {
        // Calls of other threads sit in poll, holding no lock: they find
        // their cancel when they wake and touch nothing of the released record.
        cancel_calls();
    } else if (conn_up(C) && C.test_mode == 0) {
        send_disconnect(C, 11, "bye");                  // SSH_DISCONNECT_BY_APPLICATION
        C.connected = 0;                                // status calls see it gone at once
        (void)outq_drain(C, BYE_FLUSH_MS);
    }
    conn_release();
    call_leave();
}

int korvic_reconnect(int timeout_ms)
{
    c_init();
    char host[sizeof C.host], user[sizeof C.user], secret[sizeof C.secret], pin[sizeof C.pin];
    if (timeout_ms <= 0) {
        lock_c();
        timeout_ms = C.connect_timeout_ms;
        unlock_c();
    }
    int rc = call_enter(deadline_after(timeout_ms), "reconnect");
    if (rc != 0) return rc;
    memcpy(host, C.host, sizeof host);
    uint32_t port = C.port;
    memcpy(user, C.user, sizeof user);
    memcpy(secret, C.secret, sizeof secret);
    memcpy(pin, C.pin, sizeof pin);
    uint32_t method = C.auth_method;
    int up = conn_up(C);
    if (!host[0]) {
        set_err("reconnect: no previous connection");
        rc = KORVIC_ERR_STATE;
        goto done;
    }
    if (up) goto done;
    korvic_disconnect();
    // The credentials as they are now: korvic_forget_credentials from another
    // thread while the connect or the authentication waits ends the replay
    // before anything more is sent with them.
    C.replaying = 1;
    C.replay_gen = C.cred_gen;
    rc = korvic_connect(host, int(port), pin[0] ? pin : nullptr, timeout_ms);
    if (rc != KORVIC_OK) goto done;
    if (replay_stopped())
        rc = KORVIC_ERR_STATE;
    else if (method == 1)
        rc = korvic_auth_password(user, secret);
    else if (method == 2)
        // The stored key text and passphrase themselves; korvic_auth_key
        // works on its own copies and stores new ones before these go.
        rc = korvic_auth_key(user, C.key_text, C.key_passphrase[0] ? C.key_passphrase : nullptr);
    else if (method == 3)
        rc = korvic_auth_keyboard_interactive(user, secret);
    if (rc != KORVIC_OK) korvic_disconnect();
done:
    C.replaying = 0;
    call_leave();
    ko_wipe(secret, sizeof secret);
    return rc;
}

}   // extern "C"

extern "C" void korvic_forget_credentials(void)
{
    c_init();
    // Inside a turn: no call of another thread is between reading and using them.
    int inside = call_enter(io_deadline(), "forget_credentials") == 0;
    if (!inside) lock_c();
    ko_wipe(C.secret, sizeof C.secret);
    ko_wipe(C.key_passphrase, sizeof C.key_passphrase);
    ko_wipe(C.kbd_answer, sizeof C.kbd_answer);
    if (C.key_text) {
        ko_free_wiped(C.key_text, strlen(C.key_text));
        C.key_text = nullptr;
    }
    ko_wipe(C.user, sizeof C.user);
    C.auth_method = 0;
    C.cred_gen++;   // a replay in flight stops before it sends them again
    if (inside)
        call_leave();
    else
        unlock_c();
}
