// The I/O core: one deadline per exported call, the turn each network call
// takes, the output queue, and the one wait step (the pump) of every wait.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "../plat.h"
#include "conn.h"

namespace {

constexpr size_t READ_ROOM = 65536;   // a read takes two full packets or more: fewer calls per byte
// Sent bytes at the head of the queue are dropped once they pass this.
constexpr size_t OUTQ_COMPACT_AT = 65536;
// How long a call that waits for its turn sleeps between tries.
constexpr int TURN_RETRY_MS = 1;

// Whether this thread holds the turn of a call. The owner field is written
// only by the thread that holds io_lock and read by any, hence atomic; nested
// calls (korvic_reconnect runs korvic_connect) count in io_depth, which only
// the owner touches, and once for the record.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread id fits the owner field");

unsigned long self_id(void)
{
    return (unsigned long)pthread_self();
}

bool own_turn(void)
{
    return __atomic_load_n(&C.io_owner, __ATOMIC_ACQUIRE) == self_id();
}

void take_turn(void)
{
    C.io_depth = 1;
    __atomic_store_n(&C.io_owner, self_id(), __ATOMIC_RELEASE);
}

void give_turn(void)
{
    __atomic_store_n(&C.io_owner, 0UL, __ATOMIC_RELEASE);
    C.io_depth = 0;
}

// Gives up the record lock, and io_lock too when wait_io, for one poll.
int poll_unlocked(int fd, int want, int ms, bool give_io)
{
    if (!own_turn()) return plat_poll1(fd, want, ms);   // a test driving a wait directly
    unlock_c();
    int depth = give_io ? turn_give_up() : 0;
    int ready = plat_poll1(fd, want, ms);
    if (give_io) turn_take_back(depth);
    lock_c();
    return ready;
}

int slice_until(uint64_t deadline, uint64_t now)
{
    uint64_t left = deadline > now ? deadline - now : 0;
    return left < uint64_t(PUMP_SLICE_MS) ? int(left) : PUMP_SLICE_MS;
}

}   // namespace

int turn_give_up(void)
{
    int depth = C.io_depth;
    give_turn();
    pthread_mutex_unlock(&C.io_lock);
    return depth;
}

void turn_take_back(int depth)
{
    pthread_mutex_lock(&C.io_lock);
    take_turn();
    C.io_depth = depth;
}

int text_ok(const char *s, size_t max)
{
    return s && s[0] && strnlen(s, max + 1) <= max;
}

uint64_t deadline_after(int ms)
{
    return plat_now_ms() + uint64_t(ms > 0 ? ms : 0);
}

uint64_t io_deadline(void)
{
    c_init();
    lock_c();
    int ms = C.io_timeout_ms;
    unlock_c();
    return deadline_after(ms);
}

int call_enter(uint64_t deadline, const char *name)
{
    c_init();
    if (own_turn()) {
        C.io_depth++;
        return 0;
    }
    // Another thread's step holds the lock for a short while; a call that
    // sits in poll has given it up. The deadline is on the monotonic clock,
    // so the wait is tries and short sleeps rather than a timed lock, whose
    // time is the wall clock's.
    while (pthread_mutex_trylock(&C.io_lock) != 0) {
        if (plat_now_ms() >= deadline) {
            set_err("%s: timed out", name);
            return -10;
        }
        plat_sleep_ms(TURN_RETRY_MS);
    }
    take_turn();
    lock_c();
    C.calls++;
    close_asked_slots(C);
    return 0;
}

int call_try_enter(void)
{
    c_init();
    if (own_turn()) {
        C.io_depth++;
        return 0;
    }
    if (pthread_mutex_trylock(&C.io_lock) != 0) return -1;
    take_turn();
    lock_c();
    C.calls++;
    close_asked_slots(C);
    return 0;
}

void call_leave(void)
{
    if (!own_turn()) return;
    if (--C.io_depth > 0) return;
    if (!C.cancel) (void)outq_flush(C);
    C.calls--;
    if (C.calls == 0 && C.cancel) conn_release();   // the last user releases
    unlock_c();
    give_turn();
    pthread_mutex_unlock(&C.io_lock);
}

void conn_end(conn &c, uint32_t kind, const char *reason)
{
    lock_c();
    if (!c.dead) {   // the first reason stays
        text_copy(c.disc_reason, sizeof c.disc_reason, reason);
        c.end_kind = kind;
        c.dead = 1;
    }
    unlock_c();
}

void conn_lost(conn &c, const char *reason)
{
    conn_end(c, END_LOST, reason);
}

int wait_failed(conn &c, const char *name)
{
    if (c.cancel) {
        set_err("%s: cancelled", name);
        return -3;
    }
    if (c.dead && c.end_kind == END_PROTOCOL) {
        set_err("%s: %s", name, reason_or("protocol error"));
        return -6;
    }
    set_err("%s: %s", name, reason_or("connection lost"));
    return -3;
}

int chan_pump(int slot, uint32_t gen, uint64_t deadline, const char *name)
{
    int rc = pump(deadline, name);
    if (rc != 0) return rc;
    if (C.chans[slot].gen != gen) {
        set_err("%s: channel closed", name);
        return -2;
    }
    return 0;
}

void close_asked_slots(conn &c)
{
    for (int i = 0; i < CHAN_MAX; i++)
        if (c.chans[i].close_asked) chan_release(i);
}

int outq_flush(conn &c)
{
    // A connection ended for a protocol fault still sends its DISCONNECT.
    if (c.test_mode) return 0;   // test mode: outbuf is read by the test
    if (outq_pending(c) == 0) return 0;
    if (c.sock < 0) {
        conn_lost(c, "connection lost");
        return -1;
    }
    uint64_t now = plat_now_ms();
    while (c.outq_off < c.outbuf.len) {
        long sent = plat_send(c.sock, c.outbuf.data + c.outq_off, c.outbuf.len - c.outq_off);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) {
            conn_lost(c, "connection lost");
            return -1;
        }
        c.outq_off += size_t(sent);
        c.outq_moved_ms = now;
    }
    if (c.outq_off == c.outbuf.len) {
        wb_reset(&c.outbuf);   // ciphertext only: nothing to wipe
        c.outq_off = 0;
        return 0;
    }
    if (c.outq_off >= OUTQ_COMPACT_AT) {
        wb_consume(&c.outbuf, c.outq_off);
        c.outq_off = 0;
    }
    // A slow peer takes bytes now and then; one that takes none for a whole
    // I/O timeout (and the slice of the step that notices) has stalled. The
    // slice lets a call whose deadline is the same I/O timeout report its own
    // result first.
    if (!c.dead && now - c.outq_moved_ms > uint64_t(c.io_timeout_ms) + PUMP_SLICE_MS) {
        conn_lost(c, "connection stalled");
        return -1;
    }
    return 0;
}

int outq_drain(conn &c, int ms)
{
    uint64_t deadline = deadline_after(ms);
    for (;;) {
        if (outq_flush(c) != 0) return -1;
        if (outq_pending(c) == 0) return 0;
        uint64_t now = plat_now_ms();
        if (now >= deadline || c.test_mode) return -1;
        if (poll_unlocked(c.sock, 2, slice_until(deadline, now), false) < 0) return -1;
    }
}

int sock_recv(conn &c)
{
    if (wb_reserve(&c.inbuf, READ_ROOM) != 0) return -1;
    // MSG_DONTWAIT: a socket the caller handed over in blocking mode never
    // holds a step.
    long got = recv(c.sock, c.inbuf.data + c.inbuf.len, c.inbuf.cap - c.inbuf.len, MSG_DONTWAIT);
    if (got == 0) return -1;                            // the peer closed
    if (got < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    c.inbuf.len += size_t(got);
    plat_sock_quickack(c.sock);                         // re-armed after every receive
    return int(got);
}

int pump(uint64_t deadline, const char *name)
{
    if (C.cancel || C.dead) return wait_failed(C, name);
    uint64_t now = plat_now_ms();
    if (now >= deadline) {
        set_err("%s: timed out", name);
        return -10;
    }
    if (outq_flush(C) != 0) return wait_failed(C, name);
    // In test mode the socket is -1 and poll is a plain sleep of the slice.
    // Past its read bound the queue holds replies a flood of requests made:
    // the step reads nothing more until it drains, so the server waits, not
    // our memory.
    int fd = C.sock;
    int backlog = !C.test_mode && outq_pending(C) >= OUTQ_READ_BOUND;
    int want = (backlog ? 0 : 1) | (outq_pending(C) > 0 && !C.test_mode ? 2 : 0);
    int ready = poll_unlocked(fd, want, slice_until(deadline, now), true);
    if (C.cancel) return wait_failed(C, name);
    if (ready < 0 || ((ready & 1) && sock_recv(C) < 0)) {
        conn_lost(C, "connection closed by peer");
        return wait_failed(C, name);
    }
    if (conn_feed(C, nullptr, 0) != 0) {
        (void)outq_flush(C);   // the DISCONNECT that ended it, as far as the socket takes it
        return wait_failed(C, name);
    }
    close_asked_slots(C);
    client_tick();
    if (outq_flush(C) != 0) return wait_failed(C, name);
    return 0;
}
