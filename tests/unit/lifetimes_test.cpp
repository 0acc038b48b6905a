// Lifetimes of waits and connections: a wait follows its channel, not its
// number; a close that cannot get its turn marks the slot for the next step;
// korvic_disconnect returns with the connection released; a replay stops once
// the credentials are forgotten; a socket left blocking never holds a step;
// data that came with the server's DISCONNECT is read first; send_eof is the
// flush point; the output queue's read bound; the window's grace; and the one
// deadline of korvic_auth_key.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "chan_util.h"
#include "keyfile.h"
#include "plat.h"

using namespace chan_test;

namespace {

using clock_type = std::chrono::steady_clock;
long ms_since(clock_type::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t be32(const bytes &p, size_t at)
{
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// Packets with this message number in outbuf addressed to server channel remote.
size_t count_sent(uint8_t number, uint32_t remote)
{
    size_t n = 0;
    for (const bytes &p : sent())
        if (p.size() >= 5 && p[0] == number && be32(p, 1) == remote) n++;
    return n;
}

// The whole unprotected packets at the head of all (payloads); *used gets
// the bytes they take.
std::vector<bytes> parse_packets(const bytes &all, size_t *used)
{
    std::vector<bytes> out;
    size_t pos = 0;
    while (all.size() - pos >= 5) {
        uint32_t len = be32(all, pos);
        uint8_t pad = all[pos + 4];
        if (len > all.size() - pos - 4 || pad + 1u > len) break;
        out.emplace_back(all.begin() + long(pos) + 5, all.begin() + long(pos + 4 + len - pad));
        pos += 4 + len;
    }
    *used = pos;
    return out;
}

// True once a call is inside and has given up its turn, that is, it sits in
// the pump's poll: only there is the I/O lock free while a call is counted.
bool wait_in_poll(int ms = 3000)
{
    clock_type::time_point t0 = clock_type::now();
    while (ms_since(t0) < ms) {
        lock_c(C);
        bool in = C.calls == 1 && __atomic_load_n(&C.io_owner, __ATOMIC_ACQUIRE) == 0;
        unlock_c(C);
        if (in) return true;
        sleep_ms(1);
    }
    return false;
}

// A fresh record outside test mode over a new socket pair, with slot 0 open
// as server channel 0x42; the peer end, or -1.
int fresh_wire(int io_ms)
{
    conn_clear_session(C);
    korvic_test_skip_kex(1, "alice");
    korvic_set_timeouts(0, io_ms, 0);
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return -1;
    C.sock = fd[0];
    C.test_mode = 0;
    take(0, 0x42);
    return fd[1];
}

void close_wire(int peer)
{
    if (peer >= 0) close(peer);
    if (C.sock >= 0) close(C.sock);
    C.sock = -1;
}

class Lifetimes : public ChanHooks {};
class LifetimesWire : public ChanWire {};

// ---- A wait follows its channel ----

// A call waits on slot 0; another thread closes that channel and takes the
// number again for a new channel, which has window and data for it and an
// exit status. The waiting call ends with "channel closed" and touches
// nothing of the new channel. Each call is tried with the change made while
// it sits frozen between its poll and its turn back (the new channel's
// window and data are there when it wakes), and with the exported calls
// between its slices.
TEST_F(Lifetimes, WaitFollowsItsChannelNotItsNumber)
{
    static uint8_t rbuf[64];
    static const bytes wdata(5000, 'w');
    const struct {
        const char *name;
        uint32_t old_remote;
        int (*call)();
        const char *err;
    } kCalls[] = {
        {"write", 0x42, [] { return korvic_channel_write(0, wdata.data(), int(wdata.size())); },
         "channel_write: channel closed"},
        {"read", 0x42, [] { return korvic_channel_read(0, rbuf, sizeof rbuf, 3000); }, "channel_read: channel closed"},
        {"exec", 0x30, [] { return korvic_exec(0, "true", 3000, 0); }, "exec: channel closed"},
    };
    for (const auto &tc : kCalls) {
        for (bool frozen : {true, false}) {
            SCOPED_TRACE(std::string(tc.name) + (frozen ? ", frozen in its wait" : ", between its slices"));
            conn_clear_session(C);
            korvic_test_skip_kex(1, "alice");
            korvic_set_timeouts(0, 3000, 0);
            take(0, tc.old_remote);
            C.chans[0].remote_window = 0;   // the write waits for window
            int rc = 0;
            std::string err;
            std::thread waiter([&] {
                rc = tc.call();
                err = korvic_last_error();
            });
            EXPECT_TRUE(wait_in_poll()) << "the call never waited";
            int slot = -1;
            if (frozen) {
                // The waiter cannot take its turn back until this is done:
                // korvic_channel_close's work, then korvic_channel_open's.
                pthread_mutex_lock(&C.io_lock);
                lock_c(C);
                chan_release(C, 0);
                slot = chan_open_session(C, deadline_after(1000));
            } else {
                korvic_channel_close(0);
                slot = korvic_channel_open();
                lock_c(C);
            }
            C.chans[0].remote_window = CHAN_WINDOW;   // the new channel's window, as its confirmation grants
            queue_in(msg(94).u32(0).str("fresh"));                         // its data
            queue_in(msg(98).u32(0).str("exit-status").u8(0).u32(5));      // its exit status
            unlock_c(C);
            if (frozen) pthread_mutex_unlock(&C.io_lock);
            waiter.join();

            EXPECT_EQ(slot, 0) << "the number was taken again";
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(err, tc.err);
            EXPECT_EQ(count_sent(96, tc.old_remote), 1u) << "the old channel's EOF";
            EXPECT_EQ(count_sent(97, tc.old_remote), 1u) << "the old channel's CLOSE";
            // The new channel (server number 0 in test mode) is untouched.
            EXPECT_EQ(count_sent(94, 0), 0u) << "data written to the new channel";
            EXPECT_EQ(count_sent(98, 0), 0u) << "a request sent on the new channel";
            EXPECT_EQ(count_sent(96, 0) + count_sent(97, 0), 0u) << "the new channel was closed";
            EXPECT_EQ(C.chans[0].in_use, 1u);
            EXPECT_EQ(C.chans[0].eof_sent + C.chans[0].close_sent, 0u);
            EXPECT_EQ(C.exec_chan, -1);
            EXPECT_STREQ(korvic_exec_stdout(), "") << "the new channel's data went to the command's output";
            uint8_t buf[16];
            EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 500), 5) << korvic_last_error();
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "fresh");
            EXPECT_EQ(korvic_channel_exit_status(0), 5) << "the new channel's own status";
        }
    }
}

// ---- A close that cannot get its turn ----

// Another thread's step holds the turn for long: korvic_channel_close
// returns at once, only marking the slot, and the next call closes it as it
// takes its turn, before it looks at the slot.
TEST_F(Lifetimes, CloseWithoutTheTurnMarksTheSlotForTheNextCall)
{
    korvic_set_timeouts(0, 5000, 0);   // a close that waited for its turn would take this long
    take(0, 0x42);
    uint32_t gen = C.chans[0].gen;
    ASSERT_EQ(pthread_mutex_lock(&C.io_lock), 0);   // another thread's step
    long took = -1;
    std::thread closer([&] {
        clock_type::time_point t0 = clock_type::now();
        korvic_channel_close(0);
        took = ms_since(t0);
    });
    closer.join();
    lock_c(C);
    EXPECT_EQ(C.chans[0].close_asked, 1u);
    EXPECT_EQ(C.chans[0].in_use, 1u) << "freed without the turn";
    EXPECT_NE(C.chans[0].gen, gen) << "a wait on it would not notice";
    EXPECT_EQ(C.outbuf.len, 0u) << "sent without the turn";
    unlock_c(C);
    pthread_mutex_unlock(&C.io_lock);
    EXPECT_LT(took, 1000) << "the close waited for the turn";

    uint8_t buf[4];
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 200), -1);
    EXPECT_STREQ(korvic_last_error(), "channel_read: bad channel");
    EXPECT_EQ(sent(), (std::vector<bytes>{msg(96).u32(0x42).b, msg(97).u32(0x42).b}));
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(C.chans[0].close_asked, 0u);
}

// The same close while a read on another slot waits: that read's own next
// step closes the marked slot, and the read goes on undisturbed.
TEST_F(Lifetimes, WaitingStepClosesAMarkedSlot)
{
    korvic_set_timeouts(0, 5000, 0);
    take(0, 0x42);
    take(1, 0x43);
    int rc = 0;
    uint8_t buf[16];
    std::thread reader([&] { rc = korvic_channel_read(1, buf, sizeof buf, 5000); });
    EXPECT_TRUE(wait_in_poll());
    pthread_mutex_lock(&C.io_lock);   // the reader waits for its turn back
    long took = -1;
    std::thread closer([&] {
        clock_type::time_point t0 = clock_type::now();
        korvic_channel_close(0);
        took = ms_since(t0);
    });
    closer.join();
    EXPECT_LT(took, 1000);
    lock_c(C);
    EXPECT_EQ(C.chans[0].close_asked, 1u);
    EXPECT_EQ(C.chans[0].in_use, 1u);
    unlock_c(C);
    pthread_mutex_unlock(&C.io_lock);

    // No other call runs: only the reader's step can close it.
    bool freed = false, reader_inside = false;
    clock_type::time_point t0 = clock_type::now();
    while (!freed && ms_since(t0) < 2000) {
        sleep_ms(1);
        lock_c(C);
        freed = C.chans[0].in_use == 0;
        reader_inside = C.calls == 1;
        if (freed) {
            EXPECT_EQ(count_sent(96, 0x42), 1u);
            EXPECT_EQ(count_sent(97, 0x42), 1u);
            queue_in(msg(94).u32(1).str("after"));   // now the read may end
        }
        unlock_c(C);
    }
    EXPECT_TRUE(freed) << "the marked slot stayed taken";
    EXPECT_TRUE(reader_inside) << "something other than the reader's step closed it";
    if (!freed) {
        lock_c(C);
        queue_in(msg(94).u32(1).str("after"));
        unlock_c(C);
    }
    reader.join();
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "after");
    EXPECT_EQ(C.chans[0].close_asked, 0u);
}

// ---- A cancel always releases ----

// korvic_disconnect from another thread returns with the connection
// released, wherever it lands: while a read sits in its wait, or while reads
// with a timeout of a few milliseconds keep leaving and entering (a
// disconnect that lands as one leaves). Right after it returns the socket is
// closed, and once the reader is out nothing is left counted or cancelled.
TEST_F(Lifetimes, DisconnectReturnsWithTheConnectionReleased)
{
    const struct {
        const char *name;
        bool short_reads;
    } kCases[] = {
        {"a read that waits", false},
        {"reads that keep ending", true},
    };
    for (const auto &tc : kCases) {
        for (int run = 0; run < 50; run++) {
            SCOPED_TRACE(std::string(tc.name) + ", run " + std::to_string(run));
            int peer = fresh_wire(5000);
            ASSERT_GE(peer, 0);
            std::atomic<bool> stop{false};
            std::atomic<long> ended_at{-1};
            int rc = 0;
            std::string err;
            clock_type::time_point t0 = clock_type::now();
            std::thread reader([&] {
                uint8_t buf[4];
                for (int i = 0;; i++) {
                    rc = korvic_channel_read(0, buf, sizeof buf, tc.short_reads ? 1 + i % 3 : 5000);
                    if (rc != -10 || stop) break;
                }
                err = korvic_last_error();
                ended_at = ms_since(t0);
            });
            if (!tc.short_reads) EXPECT_TRUE(wait_in_poll());
            sleep_ms(tc.short_reads ? run % 11 : run % 7);
            korvic_disconnect();
            long returned_at = ms_since(t0);
            lock_c(C);
            int sock = C.sock;
            uint32_t connected = C.connected;
            unlock_c(C);
            stop = true;
            reader.join();
            close(peer);
            EXPECT_EQ(sock, -1) << "korvic_disconnect returned with the socket open";
            EXPECT_EQ(connected, 0u);
            if (tc.short_reads) {
                // The last read was cancelled, or began after the release.
                EXPECT_TRUE((rc == -3 && err == "channel_read: cancelled") ||
                            (rc == -1 && err == "channel_read: bad channel"))
                    << rc << " " << err;
            } else {
                EXPECT_EQ(rc, -3);
                EXPECT_EQ(err, "channel_read: cancelled");
                EXPECT_LE(ended_at - returned_at, PUMP_SLICE_MS + 1000);
            }
            EXPECT_EQ(C.calls, 0u);
            EXPECT_EQ(C.cancel, 0u) << "the cancel outlived the calls it was for";
            EXPECT_EQ(C.sock, -1);
            EXPECT_EQ(C.outbuf.data, nullptr) << "the buffers were not released";
            if (HasFailure()) break;   // one failing run tells it
        }
    }
    C.sock = -1;
}

// A step of another thread holds the turn when korvic_disconnect comes: it
// cancels, waits for the turn that step gives up, and returns only with the
// connection released.
TEST_F(Lifetimes, DisconnectDuringAStepWaitsUntilItCanRelease)
{
    int peer = fresh_wire(5000);
    ASSERT_GE(peer, 0);
    int rc = 0;
    std::string err;
    std::thread reader([&] {
        uint8_t buf[4];
        rc = korvic_channel_read(0, buf, sizeof buf, 5000);
        err = korvic_last_error();
    });
    EXPECT_TRUE(wait_in_poll());
    pthread_mutex_lock(&C.io_lock);   // the reader's step goes on after its poll: it has the turn
    std::atomic<bool> returned{false};
    int sock_at_return = 0;
    std::thread closer([&] {
        korvic_disconnect();
        lock_c(C);
        sock_at_return = C.sock;
        unlock_c(C);
        returned = true;
    });
    sleep_ms(100);
    bool early = returned;
    pthread_mutex_unlock(&C.io_lock);
    closer.join();
    reader.join();
    close(peer);
    EXPECT_FALSE(early) << "korvic_disconnect returned while the step held the turn";
    EXPECT_EQ(sock_at_return, -1) << "korvic_disconnect returned with the socket open";
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(err, "channel_read: cancelled");
    EXPECT_EQ(C.calls, 0u);
    EXPECT_EQ(C.cancel, 0u);
    C.sock = -1;
}

// ---- A replay stops once the credentials are forgotten ----

class Auth : public ChanHooks {
protected:
    void SetUp() override
    {
        ChanHooks::SetUp();
        C.authenticated = 0;
        C.replaying = 0;
    }
    void TearDown() override
    {
        C.replaying = 0;
        ChanHooks::TearDown();
    }
};

// A new ed25519 key made by ssh-keygen in dir: unprotected, or under a
// passphrase with this many bcrypt rounds.
std::string make_ed25519(const std::string &dir, const std::string &name, const char *pass, int rounds)
{
    std::string path = dir + "/" + name;
    int st = -1;
    run_cmd("rm -f " + path + " " + path + ".pub && ssh-keygen -q -t ed25519 -N '" + std::string(pass) + "'" +
                (rounds > 0 ? " -a " + std::to_string(rounds) : std::string()) + " -C test -f " + path +
                " </dev/null 2>&1",
            &st);
    EXPECT_EQ(st, 0) << "ssh-keygen";
    return read_file(path);
}

struct key_dir {
    std::string dir = make_temp_dir("lifetimes");
    ~key_dir() { remove_tree(dir); }
};
const std::string &key_folder()
{
    static key_dir d;
    return d.dir;
}

// replay_stopped: only a replay whose credentials were forgotten since it began.
TEST_F(Auth, ReplayStopsOnlyOnceItsCredentialsWereForgotten)
{
    const struct {
        uint32_t replaying;
        bool forget;
        int stopped;
    } kStates[] = {
        {0, false, 0},
        {0, true, 0},   // no replay under way
        {1, false, 0},
        {1, true, 1},
    };
    for (const auto &s : kStates) {
        SCOPED_TRACE(std::to_string(s.replaying) + (s.forget ? ", forgotten" : ""));
        C.replaying = s.replaying;
        C.replay_gen = C.cred_gen;
        if (s.forget) korvic_forget_credentials();
        set_err("sentinel");
        EXPECT_EQ(replay_stopped(C), s.stopped);
        EXPECT_STREQ(korvic_last_error(), s.stopped ? "reconnect: credentials forgotten" : "sentinel");
    }
}

// Each authentication call that a replay makes sends no USERAUTH_REQUEST once
// the credentials were forgotten; without the forget it sends one.
TEST_F(Auth, CallsOfAStoppedReplaySendNothing)
{
    static std::string key;
    key = make_ed25519(key_folder(), "plain", "", 0);
    const struct {
        const char *name;
        int (*call)();
    } kMethods[] = {
        {"password", [] { return korvic_auth_password("bob", "pw"); }},
        {"keyboard-interactive", [] { return korvic_auth_keyboard_interactive("bob", "pw"); }},
        {"key", [] { return korvic_auth_key("bob", key.c_str(), nullptr); }},
    };
    for (const auto &m : kMethods) {
        for (bool forget : {false, true}) {
            SCOPED_TRACE(std::string(m.name) + (forget ? ", forgotten" : ", kept"));
            conn_clear_session(C);
            korvic_test_skip_kex(0, "alice");
            C.replaying = 1;
            C.replay_gen = C.cred_gen;
            if (forget)
                korvic_forget_credentials();
            else
                queue_in(msg(51).str("password,keyboard-interactive,publickey").u8(0));   // refused
            int rc = m.call();
            std::string err = korvic_last_error();
            C.replaying = 0;
            size_t requests = 0;
            for (const bytes &p : sent())
                if (p[0] == 50) requests++;
            if (forget) {
                EXPECT_EQ(rc, -2);
                EXPECT_EQ(err, "reconnect: credentials forgotten");
                EXPECT_EQ(requests, 0u) << "a request went out with forgotten credentials";
            } else {
                EXPECT_EQ(rc, -5) << err;
                EXPECT_EQ(requests, 1u);
            }
            EXPECT_EQ(C.authenticated, 0u);
        }
    }
}

// ---- A socket left blocking ----

// The socket pair is blocking. The pump's poll reports input, but before the
// step reads, the bytes are gone (another reader of the descriptor took
// them; here the test drains them while the step waits for its turn back).
// The step's read finds nothing, goes round again and the read ends at its
// deadline; a blocking read there would hold the step, and both locks, for good.
TEST_F(LifetimesWire, BlockingSocketNeverHoldsAStep)
{
    int client = C.sock;
    ASSERT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0) << "the pair starts blocking";
    take(0, 0x42);
    std::atomic<bool> done{false};
    int rc = 0;
    long took = -1;
    std::string err;
    std::thread reader([&] {
        clock_type::time_point t0 = clock_type::now();
        uint8_t buf[4];
        rc = korvic_channel_read(0, buf, sizeof buf, 300);
        took = ms_since(t0);
        err = korvic_last_error();
        done = true;
    });
    EXPECT_TRUE(wait_in_poll());
    pthread_mutex_lock(&C.io_lock);   // after its poll the step waits here
    server_sends(msg(2).str("x"));     // SSH_MSG_IGNORE: the poll reports input
    sleep_ms(20);
    uint8_t junk[256];
    while (recv(client, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    pthread_mutex_unlock(&C.io_lock);
    clock_type::time_point t1 = clock_type::now();
    while (!done && ms_since(t1) < 300 + 1000) sleep_ms(5);
    bool held = !done;
    if (held) shutdown(client, SHUT_RDWR);   // frees a step stuck in its read
    reader.join();
    EXPECT_FALSE(held) << "the step blocked in its read";
    EXPECT_EQ(rc, -10);
    EXPECT_EQ(err, "channel_read: timed out");
    EXPECT_GE(took, 295);
    EXPECT_LE(took, 300 + 1000);
}

// ---- The server's last data and its DISCONNECT ----

// Data and the DISCONNECT in one input: the data is read first, the next
// read reports the end; the server's description is kept printable and cut
// to 255 bytes for korvic_server_message.
TEST_F(Lifetimes, DataThatCameWithTheDisconnectIsReadFirst)
{
    static const char kControl[] = "tab\tbell\a nul\0\xff end";
    const std::string long_text(300, 'd');
    const struct {
        const char *name;
        std::string desc, want;
        bool wire;   // over a socket pair whose peer closes right after
    } kCases[] = {
        {"plain words", "going away", "going away", false},
        {"control and high bytes", std::string(kControl, sizeof kControl - 1), "tab?bell? nul?? end", false},
        {"300 bytes", long_text, long_text.substr(0, 255), false},
        {"over a socket, then its end", "going away", "going away", true},
    };
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.name);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x42);
        bytes data = msg(94).u32(0).str("hello");
        bytes bye = msg(1).u32(11).str(tc.desc).str("");   // SSH_DISCONNECT_BY_APPLICATION
        int fd[2] = {-1, -1};
        if (tc.wire) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
            C.sock = fd[0];
            C.test_mode = 0;
            bytes both = frame(data), f = frame(bye);
            both.insert(both.end(), f.begin(), f.end());
            ASSERT_EQ(send(fd[1], both.data(), both.size(), 0), long(both.size()));
            close(fd[1]);
        } else {
            queue_in(data);
            queue_in(bye);
        }
        uint8_t buf[16];
        EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 1000), 5) << korvic_last_error();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
        EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 1000), -3);
        EXPECT_STREQ(korvic_last_error(), "channel_read: server disconnected");
        EXPECT_EQ(korvic_server_message(), tc.want);
        EXPECT_EQ(korvic_is_connected(), 0);
        if (tc.wire) close_wire(-1);
    }
}

// ---- send_eof, the flush point ----

TEST_F(Lifetimes, QueuedRefusesABadOrFreeSlot)
{
    take(0, 0x42);
    for (unsigned idx : {8u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(idx);
        set_err("sentinel");
        EXPECT_EQ(korvic_channel_queued(idx), -1);
        EXPECT_STREQ(korvic_last_error(), "channel_queued: bad channel");
    }
    EXPECT_EQ(korvic_channel_queued(0), 0);
}

// A peer that reads nothing yet: an EOF waits behind the data queued before
// it, its channel's own or another's, and korvic_channel_send_eof reports
// its I/O timeout with everything still queued. Once the peer reads, a
// second call returns when the data and the one EOF have left, in order.
TEST_F(LifetimesWire, SendEofWaitsUntilTheDataAndTheEofHaveLeft)
{
    int small = 4096;
    setsockopt(C.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    take(0, 0x42);
    take(1, 0x43);
    bytes d(100000);
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(i * 7 + i / 251);
    ASSERT_EQ(korvic_channel_write(0, d.data(), int(d.size())), int(d.size())) << korvic_last_error();
    EXPECT_GT(korvic_channel_queued(0), 0);
    EXPECT_EQ(korvic_channel_queued(1), 0) << "nothing of its own is queued";

    bytes all;   // what the peer read, in order
    uint8_t buf[65536];
    const struct {
        unsigned slot;
        const char *what;
    } kWaits[] = {
        {1, "an EOF behind another channel's data"},
        {0, "an EOF behind its own data"},
    };
    for (const auto &w : kWaits) {
        SCOPED_TRACE(w.what);
        clock_type::time_point t0 = clock_type::now();
        EXPECT_EQ(korvic_channel_send_eof(w.slot), -10);
        long took = ms_since(t0);
        EXPECT_STREQ(korvic_last_error(), "channel_send_eof: timed out");
        EXPECT_GE(took, 295);
        EXPECT_LE(took, 300 + 1000);
        EXPECT_GT(korvic_channel_queued(w.slot), 0) << "the data is still queued";
        EXPECT_GT(korvic_channel_queued(0), 0);
        EXPECT_EQ(C.dead, 0u) << C.disc_reason;
        // A little progress, so that the next wait is not a stalled queue.
        long n = recv(peer, buf, 4096, MSG_DONTWAIT);
        if (n > 0) all.insert(all.end(), buf, buf + n);
    }

    korvic_set_timeouts(0, 5000, 0);
    std::vector<bytes> packets;
    std::thread drain([&] {
        // The peer reads everything, up to slot 0's EOF.
        clock_type::time_point start = clock_type::now();
        uint8_t rbuf[65536];
        size_t used = 0;
        packets = parse_packets(all, &used);
        while (ms_since(start) < 5000 && !(packets.size() >= 2 && packets.back() == msg(96).u32(0x42).b)) {
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            long got = recv(peer, rbuf, sizeof rbuf, 0);
            if (got <= 0) break;
            all.insert(all.end(), rbuf, rbuf + got);
            packets = parse_packets(all, &used);
        }
    });
    EXPECT_EQ(korvic_channel_send_eof(0), 0) << korvic_last_error();
    EXPECT_EQ(korvic_channel_queued(0), 0);
    EXPECT_EQ(korvic_channel_send_eof(1), 0) << korvic_last_error();
    EXPECT_EQ(korvic_channel_queued(1), 0);
    drain.join();

    bytes data;
    std::vector<bytes> rest;   // what followed the data
    for (const bytes &p : packets) {
        if (p[0] == 94 && be32(p, 1) == 0x42 && rest.empty())
            data.insert(data.end(), p.begin() + 9, p.end());
        else
            rest.push_back(p);
    }
    EXPECT_TRUE(data == d) << "the peer got " << data.size() << " of " << d.size() << " bytes first";
    EXPECT_EQ(rest, (std::vector<bytes>{msg(96).u32(0x43).b, msg(96).u32(0x42).b}))
        << "each EOF once, after the data queued before it";
}

// ---- The output queue's read bound ----

// A server that never reads while it floods requests that each need an
// answer: once the answers queued pass OUTQ_READ_BOUND the pump reads
// nothing more, so the server's sends stall while our queue stays near the
// bound instead of growing toward the buffer's limit.
TEST_F(Lifetimes, FloodOfRequestsStopsAtTheQueuesReadBound)
{
    const struct {
        const char *name;
        bytes request;
    } kFloods[] = {
        {"CHANNEL_OPEN, each refused",
         msg(90).str("x11").u32(7).u32(0x200000).u32(0x8000).str("127.0.0.1").u32(6010).b},
        {"GLOBAL_REQUEST with want reply", msg(80).str("keepalive@openssh.com").u8(1).b},
    };
    for (const auto &tc : kFloods) {
        SCOPED_TRACE(tc.name);
        int peer = fresh_wire(30000);   // the queue stops moving at once: no stall within the test
        ASSERT_GE(peer, 0);
        int small = 4096;
        setsockopt(C.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        bytes one = frame(tc.request), burst;
        for (int i = 0; i < 4096; i++) burst.insert(burst.end(), one.begin(), one.end());
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> pushed{0};
        std::thread flood([&] {
            size_t off = 0;
            while (!stop) {
                long n = send(peer, burst.data() + off, burst.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    off = (off + size_t(n)) % burst.size();
                    pushed += uint64_t(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                struct pollfd p = {peer, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        });
        uint8_t buf[4];
        clock_type::time_point t0 = clock_type::now();
        while (outq_pending(C) < OUTQ_READ_BOUND && ms_since(t0) < 15000 && !C.dead)
            EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 200), -10) << korvic_last_error();
        EXPECT_GE(outq_pending(C), OUTQ_READ_BOUND) << "the flood never filled the queue";
        uint64_t before = pushed;
        EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 1000), -10) << korvic_last_error();
        uint64_t moved = pushed - before;
        size_t queued = outq_pending(C);
        uint32_t dead = C.dead;
        stop = true;
        flood.join();
        EXPECT_LT(queued, OUTQ_READ_BOUND + 256 * 1024) << "the queue grew past its read bound";
        EXPECT_LT(moved, uint64_t(1) << 20) << "the server's flood went on being read";
        EXPECT_EQ(dead, 0u) << C.disc_reason;
        close_wire(peer);
    }
}

// ---- The window's grace ----

// The server's DATA past the window: an overrun of up to a tenth of the
// window passes, and the grace starts anew once data fits the window again,
// so a server that overruns by a little every time is never cut off; one
// overrun of more than a tenth, however many packets it takes, ends the
// connection. Each round the server sends the whole window and the overrun,
// and the client reads everything, which grants the window again.
TEST_F(Lifetimes, WindowGraceRecoversAfterEachOverrun)
{
    const struct {
        uint32_t overrun;
        int rounds;
        bool ends;
    } kCases[] = {
        {5000, 100, false},
        {CHAN_WINDOW / 10, 3, false},
        {CHAN_WINDOW / 10 + 1, 1, true},
    };
    static_assert(CHAN_WINDOW % 32768 == 0, "the window is whole packets");
    const bytes full = frame(msg(94).u32(0).str(std::string(32768, 'g')));
    std::vector<uint8_t> buf(CHAN_WINDOW + CHAN_WINDOW / 10 + 1);
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.overrun);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x42);
        std::vector<bytes> tail;   // the overrun in packets of at most 32768
        for (uint32_t left = tc.overrun; left > 0;) {
            uint32_t n = left < 32768 ? left : 32768;
            tail.push_back(frame(msg(94).u32(0).str(std::string(n, 'o'))));
            left -= n;
        }
        int round = 0, rc = 0;
        for (; round < tc.rounds && rc == 0; round++) {
            ASSERT_EQ(C.chans[0].local_window, CHAN_WINDOW);
            for (uint32_t i = 0; i < CHAN_WINDOW / 32768 && rc == 0; i++) rc = conn_feed(C, full.data(), full.size());
            for (size_t i = 0; i < tail.size() && rc == 0; i++) rc = conn_feed(C, tail[i].data(), tail[i].size());
            if (rc != 0) break;
            clear_out();
            EXPECT_EQ(korvic_channel_read(0, buf.data(), int(buf.size()), 100), int(CHAN_WINDOW + tc.overrun));
            EXPECT_EQ(sent(), (std::vector<bytes>{msg(93).u32(0x42).u32(CHAN_WINDOW).b})) << "round " << round;
        }
        if (tc.ends) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(C.disc_reason, "channel window exceeded");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(round, tc.rounds);
            EXPECT_EQ(C.dead, 0u) << C.disc_reason;
        }
    }
}

// ---- The deadline of korvic_auth_key ----

// The key's derivation takes longer than the I/O timeout: the call's one
// deadline passed during it, so korvic_auth_key returns -10 without sending
// its query, instead of starting a new wait of its own.
TEST_F(Auth, KeyDeadlineCountsTheDerivation)
{
    const char *pass = "open sesame";
    // Our derivation's speed in this build decides the rounds: about a second.
    constexpr int PROBE_ROUNDS = 8;
    std::string probe = make_ed25519(key_folder(), "probe", pass, PROBE_ROUNDS);
    user_key k;
    char m[160];
    clock_type::time_point t0 = clock_type::now();
    ASSERT_EQ(key_parse_private(probe.c_str(), nullptr, pass, &k, m, sizeof m), 0) << m;
    long probe_ms = ms_since(t0);
    key_free(&k);
    long rounds = PROBE_ROUNDS * 1000 / (probe_ms > 0 ? probe_ms : 1);
    if (rounds < PROBE_ROUNDS) rounds = PROBE_ROUNDS;
    if (rounds > 4096) rounds = 4096;
    std::string slow = rounds == PROBE_ROUNDS ? probe : make_ed25519(key_folder(), "slow", pass, int(rounds));
    long derive_ms = probe_ms * rounds / PROBE_ROUNDS;   // expected

    // A deadline far below the derivation's second, so that a busy machine
    // cannot make the derivation fit in it.
    korvic_set_timeouts(0, 50, 0);
    t0 = clock_type::now();
    EXPECT_EQ(korvic_auth_key("bob", slow.c_str(), pass), -10);
    long took = ms_since(t0);
    EXPECT_STREQ(korvic_last_error(), "auth_key: timed out");
    EXPECT_TRUE(sent().empty()) << "a query went out after the deadline";
    EXPECT_GE(took, 50 - 5) << "-10 before the deadline";
    EXPECT_LE(took, 2 * derive_ms + 1000) << "the derivation should take about " << derive_ms << " ms";
}

// A command whose channel another thread closed ends with -2 and leaves the
// command fields alone: another thread's command may own them by then.
TEST_F(Lifetimes, ClosedExecLeavesAnotherThreadsCommandAlone)
{
    korvic_set_timeouts(0, 3000, 0);
    take(0, 0x30);
    take(1, 0x31);
    int rc_a = 0, rc_b = 0;
    std::thread a([&] { rc_a = korvic_exec(0, "sleep 9", 3000, 0); });
    ASSERT_TRUE(wait_in_poll());
    korvic_channel_close(0);
    std::thread b([&] { rc_b = korvic_exec(1, "exit 3", 1500, 0); });
    a.join();
    lock_c(C);
    int exec_chan_after_a = C.exec_chan;
    queue_in(msg(94).u32(1).str("out"));
    queue_in(msg(98).u32(1).str("exit-status").u8(0).u32(3));
    queue_in(msg(96).u32(1));
    queue_in(msg(97).u32(1));
    unlock_c(C);
    clock_type::time_point t0 = clock_type::now();
    b.join();
    long took = ms_since(t0);
    EXPECT_EQ(rc_a, -2);
    EXPECT_EQ(exec_chan_after_a, 1) << "the closed command's end cleared the other one's";
    EXPECT_EQ(rc_b, 3);
    EXPECT_LT(took, 1000);
    EXPECT_STREQ(korvic_exec_stdout(), "out");
}

// An empty CHANNEL_DATA "fits" a window of 0: it must not restart the grace,
// or a server could overrun the window by a tenth again and again.
TEST_F(Lifetimes, EmptyDataDoesNotRestartTheGrace)
{
    take(0, 0x42);
    bytes full = frame(msg(94).u32(0).str(std::string(32768, 'g')));
    bytes empty = frame(msg(94).u32(0).str(""));
    int rc = 0;
    for (uint32_t i = 0; i < CHAN_WINDOW / 32768 && rc == 0; i++) rc = conn_feed(C, full.data(), full.size());
    size_t over = 0;
    for (int i = 0; i < 2000 && rc == 0; i++) {
        rc = conn_feed(C, full.data(), full.size());   // past the window (it is 0 now)
        if (rc == 0) over += 32768;
        if (rc == 0 && i % 6 == 5) rc = conn_feed(C, empty.data(), empty.size());
    }
    EXPECT_EQ(rc, -1) << "took " << over << " bytes past the window";
    EXPECT_LE(over, size_t(CHAN_WINDOW / 10));
    EXPECT_STREQ(C.disc_reason, "channel window exceeded");
}

}   // namespace
