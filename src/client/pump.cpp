// The I/O core: one deadline per exported call, the turn each network call
// takes, the output queue, and the one wait step (the pump) of every wait.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

namespace {

constexpr size_t READ_ROOM = 65536;   // a read takes two full packets or more: fewer calls per byte
// Sent bytes at the head of the queue are dropped once they pass this.
constexpr size_t OUTQ_COMPACT_AT = 65536;
// How long a call that waits for its turn sleeps between tries.
constexpr int TURN_RETRY_MS = 1;
// What an idle connection keeps of each buffer's block.
constexpr size_t IDLE_KEEP = 4096;

// Whether this thread holds the turn of a call. The owner field is written
// only by the thread that holds io_lock and read by any, hence atomic; nested
// calls (korvic_reconnect runs korvic_connect) count in io_depth, which only
// the owner touches, and once for the record.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread id fits the owner field");

unsigned long self_id(void)
{
    return (unsigned long)pthread_self();
}

bool own_turn(conn &c)
{
    return __atomic_load_n(&c.io_owner, __ATOMIC_ACQUIRE) == self_id();
}

void take_turn(conn &c)
{
    c.io_depth = 1;
    __atomic_store_n(&c.io_owner, self_id(), __ATOMIC_RELEASE);
}

void give_turn(conn &c)
{
    __atomic_store_n(&c.io_owner, 0UL, __ATOMIC_RELEASE);
    c.io_depth = 0;
}

// Gives up the record lock, and io_lock too when wait_io, for one poll.
int poll_unlocked(conn &c, int fd, int want, int ms, bool give_io)
{
    if (!own_turn(c)) return plat_poll1(fd, want, ms);   // a test driving a wait directly
    unlock_c(c);
    int depth = give_io ? turn_give_up(c) : 0;
    int ready = plat_poll1(fd, want, ms);
    if (give_io) turn_take_back(c, depth);
    lock_c(c);
    return ready;
}

int slice_until(uint64_t deadline, uint64_t now)
{
    uint64_t left = deadline > now ? deadline - now : 0;
    return left < uint64_t(PUMP_SLICE_MS) ? int(left) : PUMP_SLICE_MS;
}

}   // namespace

int turn_give_up(conn &c)
{
    int depth = c.io_depth;
    give_turn(c);
    pthread_mutex_unlock(&c.io_lock);
    return depth;
}

void turn_take_back(conn &c, int depth)
{
    pthread_mutex_lock(&c.io_lock);
    take_turn(c);
    c.io_depth = depth;
}

int text_ok(const char *s, size_t max)
{
    return s && s[0] && strnlen(s, max + 1) <= max;
}

uint64_t deadline_after(int ms)
{
    return plat_now_ms() + uint64_t(ms > 0 ? ms : 0);
}

uint64_t io_deadline(conn &c)
{
    c_init();
    lock_c(c);
    int ms = c.io_timeout_ms;
    unlock_c(c);
    return deadline_after(ms);
}

int call_enter(conn &c, uint64_t deadline, const char *name)
{
    c_init();
    if (own_turn(c)) {
        c.io_depth++;
        return 0;
    }
    // A session in non-blocking mode never waits for the turn either.
    if (c.nonblock && pthread_mutex_trylock(&c.io_lock) != 0) {
        set_err("%s: would block", name);
        return KORVIC_AGAIN;
    }
    if (c.nonblock) goto taken;
    // Another thread's step holds the lock for a short while; a call that
    // sits in poll has given it up. The deadline is on the monotonic clock,
    // so the wait is tries and short sleeps rather than a timed lock, whose
    // time is the wall clock's.
    while (pthread_mutex_trylock(&c.io_lock) != 0) {
        if (plat_now_ms() >= deadline) {
            set_err("%s: timed out", name);
            return -10;
        }
        plat_sleep_ms(TURN_RETRY_MS);
    }
taken:
    take_turn(c);
    lock_c(c);
    c.calls++;
    close_asked_slots(c);
    return 0;
}

int call_try_enter(conn &c)
{
    c_init();
    if (own_turn(c)) {
        c.io_depth++;
        return 0;
    }
    if (pthread_mutex_trylock(&c.io_lock) != 0) return -1;
    take_turn(c);
    lock_c(c);
    c.calls++;
    close_asked_slots(c);
    return 0;
}

void call_leave(conn &c)
{
    if (!own_turn(c)) return;
    if (--c.io_depth > 0) return;
    if (!c.cancel) (void)outq_flush(c);
    nb_watch(c);   // output left in the queue: the descriptor wakes when it can move
    c.calls--;
    if (c.calls == 0 && c.cancel) conn_release(c);   // the last user releases
    unlock_c(c);
    give_turn(c);
    pthread_mutex_unlock(&c.io_lock);
}

void conn_end(conn &c, uint32_t kind, const char *reason)
{
    lock_c(c);
    if (!c.dead) {   // the first reason stays
        text_copy(c.disc_reason, sizeof c.disc_reason, reason);
        c.end_kind = kind;
        c.dead = 1;
    }
    unlock_c(c);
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
        set_err("%s: %s", name, reason_or(c, "protocol error"));
        return -6;
    }
    set_err("%s: %s", name, reason_or(c, "connection lost"));
    return -3;
}

int chan_pump(conn &c, int slot, uint32_t gen, uint64_t deadline, const char *name)
{
    int rc = pump(c, deadline, name);
    if (rc != 0) return rc;
    if (chan_at(c, slot).gen != gen) {
        set_err("%s: channel closed", name);
        return -2;
    }
    return 0;
}

void close_asked_slots(conn &c)
{
    for (uint32_t i = 0; i < chan_slots(c); i++)
        if (chan_at(c, i).close_asked) chan_release(c, i);
}

int outq_flush(conn &c)
{
    // A connection ended for a protocol fault still sends its DISCONNECT.
    if (c.test_mode) return 0;   // test mode: outbuf is read by the test
    if (outq_pending(c) == 0) return 0;
    if (c.sock < 0 && !c.via) {
        conn_lost(c, "connection lost");
        return -1;
    }
    uint64_t now = plat_now_ms();
    while (c.outq_off < c.outbuf.len) {
        if (c.via) {   // into the hop's channel, as far as its window takes it
            int taken = hop_send(c, c.outbuf.data + c.outq_off, c.outbuf.len - c.outq_off);
            if (taken < 0) return -1;
            if (taken == 0) break;
            c.outq_off += size_t(taken);
            c.outq_moved_ms = now;
            continue;
        }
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
        if (c.via) {
            // the hop's window opens with its input: read it (kept in inbuf)
            if (sock_recv(c) < 0) return -1;
            if (poll_unlocked(c, hop_poll_fd(c), 1, slice_until(deadline, now), false) < 0) return -1;
            continue;
        }
        if (poll_unlocked(c, c.sock, 2, slice_until(deadline, now), false) < 0) return -1;
    }
}

int sock_recv(conn &c)
{
    if (wb_reserve(&c.inbuf, READ_ROOM) != 0) return -1;
    if (c.via) {
        int got = hop_recv(c, c.inbuf.data + c.inbuf.len, c.inbuf.cap - c.inbuf.len);
        if (got > 0) c.inbuf.len += size_t(got);
        return got;
    }
    // MSG_DONTWAIT: a socket the caller handed over in blocking mode never
    // holds a step.
    long got = recv(c.sock, c.inbuf.data + c.inbuf.len, c.inbuf.cap - c.inbuf.len, MSG_DONTWAIT);
    if (got == 0) return -1;                            // the peer closed
    if (got < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    c.inbuf.len += size_t(got);
    plat_sock_quickack(c.sock);                         // re-armed after every receive
    return int(got);
}

// An idle connection gives back what its buffers grew to for a burst: the
// input and output blocks and each channel's empty receive buffers.
static void conn_trim(conn &c)
{
    if (c.test_mode) return;
    wb_trim(&c.inbuf, IDLE_KEEP);
    if (outq_pending(c) == 0) {
        c.outq_off = 0;
        wb_trim(&c.outbuf, IDLE_KEEP);
    }
    for (uint32_t i = 0; i < chan_slots(c); i++) {
        chan &ch = chan_at(c, i);
        wb_trim(&ch.rx, IDLE_KEEP);
        wb_trim(&ch.rx_err, IDLE_KEEP);
    }
}

// The step after any wait: sends, reads when may_read (and the queue is
// below its read bound), feeds, closes marked slots, runs the timers. A step
// that neither read nor had anything to send is idle: the buffers shrink.
static int step(conn &c, const char *name, int may_read)
{
    if (c.cancel || c.dead) return wait_failed(c, name);
    int had_output = outq_pending(c) > 0;
    if (outq_flush(c) != 0) return wait_failed(c, name);
    int got = 0;
    if (may_read && !c.test_mode && outq_pending(c) < OUTQ_READ_BOUND) {
        got = sock_recv(c);
        if (got < 0) {
            conn_lost(c, "connection closed by peer");
            return wait_failed(c, name);
        }
    }
    if (conn_feed(c, nullptr, 0) != 0) {
        (void)outq_flush(c);   // the DISCONNECT that ended it, as far as the socket takes it
        return wait_failed(c, name);
    }
    close_asked_slots(c);
    client_tick(c);
    if (outq_flush(c) != 0) return wait_failed(c, name);
    if (got == 0 && !had_output && outq_pending(c) == 0) conn_trim(c);
    nb_watch(c);
    return got > 0 ? 1 : 0;
}

int pump_step(conn &c, const char *name)
{
    return step(c, name, 1);
}

int pump(conn &c, uint64_t deadline, const char *name)
{
    if (c.cancel || c.dead) return wait_failed(c, name);
    uint64_t now = plat_now_ms();
    if (now >= deadline) {
        set_err("%s: timed out", name);
        return -10;
    }
    if (c.nonblock) {
        // A step that waits for nothing: progress, or -11 for the caller's loop.
        int rc = step(c, name, 1);
        if (rc < 0) return rc;
        if (rc > 0) return 0;
        set_err("%s: would block", name);
        return KORVIC_AGAIN;
    }
    if (outq_flush(c) != 0) return wait_failed(c, name);
    // In test mode the socket is -1 and poll is a plain sleep of the slice.
    // Past its read bound the queue holds replies a flood of requests made:
    // the step reads nothing more until it drains, so the server waits, not
    // our memory.
    int fd = c.sock;
    int backlog = !c.test_mode && outq_pending(c) >= OUTQ_READ_BOUND;
    int want = (backlog ? 0 : 1) | (outq_pending(c) > 0 && !c.test_mode ? 2 : 0);
    int slice = slice_until(deadline, now);
    if (c.via) {
        // Over a hop: its socket's input wakes the step, which reads through
        // the hop whatever poll said (another thread may have fed the hop);
        // the hop's window, not the socket, holds output back.
        fd = hop_poll_fd(c);
        want = 1;
        if (hop_buffered(c)) slice = 0;
    }
    int ready = poll_unlocked(c, fd, want, slice, true);
    if (c.cancel) return wait_failed(c, name);
    if (ready < 0) {
        conn_lost(c, "connection closed by peer");
        return wait_failed(c, name);
    }
    int rc = step(c, name, (ready & 1) || c.via);
    return rc < 0 ? rc : 0;
}
