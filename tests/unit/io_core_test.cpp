// The I/O core through the test hooks and a socket pair: the last-error text
// per thread, the output queue, the write results, writes held during a key
// exchange, the server's maximum packet size, refused and lost commands, and
// the memory a slow reader or a window-ignoring server can make the client hold.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "chan_util.h"
#include "plat.h"

using namespace chan_test;

namespace {

using clock_type = std::chrono::steady_clock;
long ms_since(clock_type::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// ---- The last-error text ----

TEST(LastError, EachThreadReadsItsOwn)
{
    c_init();
    set_err("main: first");
    std::string other;
    std::thread t([&] {
        EXPECT_STREQ(korvic_last_error(), "") << "a new thread starts with no message";
        EXPECT_EQ(korvic_channel_write(99, nullptr, 0), -1);
        other = korvic_last_error();
    });
    t.join();
    EXPECT_EQ(other, "channel_write: bad channel");
    EXPECT_STREQ(korvic_last_error(), "main: first");
}

TEST(LastError, LongMessageIsCutWithItsNul)
{
    c_init();
    std::string long_text(600, 'x');
    set_err("%s", long_text.c_str());
    EXPECT_EQ(strlen(korvic_last_error()), 511u);
    set_err("short");
    EXPECT_STREQ(korvic_last_error(), "short");
    // An argument that points into the text itself formats from a copy.
    set_err("again: %s", korvic_last_error());
    EXPECT_STREQ(korvic_last_error(), "again: short");
}

// ---- Writes ----

class Io : public ChanHooks {};

// The chunks of CHANNEL_DATA in outbuf for server channel remote.
std::vector<size_t> chunks(uint32_t remote)
{
    std::vector<size_t> v;
    for (const bytes &p : sent()) {
        if (p.size() < 9 || p[0] != 94) continue;
        uint32_t r = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
        if (r == remote) v.push_back(p.size() - 9);
    }
    return v;
}

TEST_F(Io, WriteHonoursTheServersMaximumPacketSize)
{
    const struct {
        uint32_t maxpkt;
        std::vector<size_t> want;
    } kCases[] = {
        {1024, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 784}},
        {0x8000, {10000}},
        {0, {10000}},   // none announced: our own chunk
    };
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.maxpkt);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x42);
        C.chans[0].remote_maxpkt = tc.maxpkt;
        bytes d(10000, 7);
        EXPECT_EQ(korvic_channel_write(0, d.data(), int(d.size())), 10000);
        EXPECT_EQ(chunks(0x42), tc.want);
    }
}

// During a key exchange nothing is queued: the write waits for it and, when
// it never ends, reports the deadline with nothing sent or held back.
TEST_F(Io, WriteWaitsForAKeyExchange)
{
    take(0, 0x42);
    C.kex_in_progress = 1;
    C.newkeys_sent = 0;
    bytes d(5000, 1);
    clock_type::time_point t0 = clock_type::now();
    EXPECT_EQ(korvic_channel_write(0, d.data(), int(d.size())), -10);
    EXPECT_STREQ(korvic_last_error(), "channel_write: window timed out");
    EXPECT_LE(ms_since(t0), 300 + 1000);
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_EQ(C.held.len, 0u) << "no data piles up behind the exchange";
}

// A write whose own packets reach the client's re-key limit: the KEXINIT
// goes out behind the chunks already queued, no CHANNEL_DATA follows it, and
// at the deadline (the server never answers here) the write reports the
// bytes queued before the exchange began, as a short write.
TEST_F(Io, WriteThatStartsAReExchangeWaitsForIt)
{
    take(0, 0x42);
    C.rekey_packets = 3;
    bytes d(5 * 1000, 1);
    C.chans[0].remote_maxpkt = 1000;
    clock_type::time_point t0 = clock_type::now();
    int rc = korvic_channel_write(0, d.data(), int(d.size()));
    long took = ms_since(t0);
    C.rekey_packets = REKEY_PACKETS_DEFAULT;
    EXPECT_EQ(rc, 3000) << korvic_last_error();
    EXPECT_LE(took, 300 + 1000);
    EXPECT_EQ(C.kex_in_progress, 1u);
    std::string order;
    for (const bytes &p : sent()) order += p.empty() ? "?" : p[0] == 94 ? "D" : p[0] == 20 ? "K" : "o";
    EXPECT_EQ(order, "DDDK") << "data, then our KEXINIT, then nothing until the server's NEWKEYS";
    EXPECT_EQ(C.held.len, 0u) << "no data piles up behind the exchange";
}

// korvic_disconnect from another thread while a call waits for a re-exchange
// that the server never completes: one started by the write's own packets,
// one started by the time limit from the pump's tick during a read. The call
// ends within a slice with -3 "NAME: cancelled" and the connection is released.
TEST_F(Io, CancelDuringAReExchangeEndsTheWaitingCall)
{
    static const bytes d(5000, 1);
    const struct {
        const char *name;
        uint64_t packets, interval_ms;
        int (*call)();
        const char *err;
    } kCases[] = {
        {"write", 1, 0, [] { return korvic_channel_write(0, d.data(), int(d.size())); }, "channel_write: cancelled"},
        {"read", 0, 50,
         [] {
             uint8_t buf[8];
             return korvic_channel_read(0, buf, sizeof buf, 5000);
         },
         "channel_read: cancelled"},
    };
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.name);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        korvic_set_timeouts(0, 5000, 0);
        take(0, 0x42);
        C.chans[0].remote_maxpkt = 1000;   // the write's first packet starts the exchange
        C.rekey_packets = tc.packets;
        C.rekey_interval_ms = tc.interval_ms;
        int rc = 0;
        std::string err;
        std::atomic<long> ended_at{-1};
        clock_type::time_point t0 = clock_type::now();
        std::thread worker([&] {
            rc = tc.call();
            err = korvic_last_error();
            ended_at = ms_since(t0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        lock_c(C);
        uint32_t exchanging = C.kex_in_progress;
        unlock_c(C);
        long cancel_at = ms_since(t0);
        korvic_disconnect();
        worker.join();
        C.rekey_packets = REKEY_PACKETS_DEFAULT;
        C.rekey_interval_ms = REKEY_INTERVAL_MS_DEFAULT;
        EXPECT_EQ(exchanging, 1u) << "the call was waiting for the exchange";
        EXPECT_EQ(rc, -3);
        EXPECT_EQ(err, tc.err);
        EXPECT_LE(ended_at - cancel_at, PUMP_SLICE_MS + 1000);
        EXPECT_EQ(C.calls, 0u);
        EXPECT_EQ(korvic_is_connected(), 0);
        EXPECT_EQ(C.outbuf.data, nullptr) << "the last user released the buffers";
    }
}

// Outside test mode over a socket pair whose peer end (fd[1]) never reads; the
// client's end has a small send buffer, so its output soon waits in the queue.
bool peer_that_reads_nothing(int fd[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return false;
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    C.sock = fd[0];
    C.test_mode = 0;
    return true;
}

// A peer that takes nothing: the write queues what the window and the queue
// bound allow and returns that count at its deadline; the next call finds no
// progress for io_timeout_ms and ends the connection.
TEST_F(Io, StalledPeerGivesAShortWriteThenEndsAsStalled)
{
    int fd[2];
    ASSERT_TRUE(peer_that_reads_nothing(fd));
    take(0, 0x42);
    bytes d(CHAN_WINDOW, 3);
    clock_type::time_point t0 = clock_type::now();
    int n = korvic_channel_write(0, d.data(), int(d.size()));
    long took = ms_since(t0);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, int(d.size()));
    EXPECT_GE(took, 300 - 5) << "it waited for room until its deadline";
    EXPECT_LE(took, 300 + 1000);
    EXPECT_LE(outq_pending(C), OUTQ_BOUND + 0x8000) << "the queue stays near its bound";
    EXPECT_EQ(C.dead, 0u) << "a slow peer alone does not end the connection";
    uint8_t buf[4];
    EXPECT_EQ(korvic_channel_read(0, buf, 4, 2000), -3);
    EXPECT_STREQ(korvic_last_error(), "channel_read: connection stalled");
    EXPECT_EQ(korvic_is_connected(), 0);
    close(fd[1]);
    close(fd[0]);
    C.sock = -1;
}

// The peer is gone: the write reports the lost connection, never success.
TEST_F(Io, WriteToAClosedPeerIsALostConnection)
{
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    C.sock = fd[0];
    C.test_mode = 0;
    close(fd[1]);
    take(0, 0x42);
    bytes d(1000, 3);
    EXPECT_EQ(korvic_channel_write(0, d.data(), int(d.size())), -3);
    EXPECT_STREQ(korvic_last_error(), "channel_write: connection lost");
    EXPECT_EQ(korvic_is_connected(), 0);
    close(fd[0]);
    C.sock = -1;
}

// korvic_disconnect on a peer that takes nothing gives its DISCONNECT a short
// fixed time, not the I/O timeout.
TEST_F(Io, DisconnectFlushIsShort)
{
    int fd[2];
    ASSERT_TRUE(peer_that_reads_nothing(fd));
    korvic_set_timeouts(0, 20000, 0);
    bytes filler(200000, 0);
    send_raw_packet(C, filler.data(), filler.size());   // more than the socket takes
    clock_type::time_point t0 = clock_type::now();
    korvic_disconnect();
    EXPECT_LE(ms_since(t0), 300 + 1000);
    EXPECT_EQ(C.sock, -1);
    close(fd[1]);
}

// ---- Commands ----

TEST_F(Io, RefusedExecReturnsAtOnce)
{
    take(0, 0x30);
    queue_in(msg(100).u32(0));   // SSH_MSG_CHANNEL_FAILURE for the exec request
    clock_type::time_point t0 = clock_type::now();
    EXPECT_EQ(korvic_exec(0, "true", 5000, 0), -2);
    EXPECT_STREQ(korvic_last_error(), "exec: refused");
    EXPECT_LT(ms_since(t0), 2000) << "not the whole time limit";
}

TEST_F(Io, LostConnectionDuringExecIsMinusThreeWithTheReason)
{
    take(0, 0x30);
    queue_in(msg(94).u32(0).str("part"));
    queue_in(msg(1).u32(11).str("going away").str(""));
    EXPECT_EQ(korvic_exec(0, "true", 5000, 0), -3);
    EXPECT_STREQ(korvic_last_error(), "exec: server disconnected");
}

TEST_F(Io, StatusBeforeTheConnectionEndsIsKept)
{
    take(0, 0x30);
    queue_in(msg(98).u32(0).str("exit-status").u8(0).u32(4));
    queue_in(msg(1).u32(11).str("going away").str(""));
    EXPECT_EQ(korvic_exec(0, "true", 5000, 0), 4);
}

// ---- Memory ----

// A server that honours the window and a reader that takes 4 KiB at a time:
// unread plus granted data never passes the window, so memory stays bounded.
TEST_F(Io, SlowReaderKeepsUnreadDataWithinTheWindow)
{
    take(0, 0x42);
    uint64_t server_window = CHAN_WINDOW;   // what the server may still send
    size_t peak = 0, sent_total = 0;
    uint8_t buf[4096];
    for (int round = 0; round < 4000; round++) {
        // The server sends all it may, in 32 KiB packets.
        while (server_window > 0) {
            size_t n = server_window < 32768 ? size_t(server_window) : 32768;
            bytes f = frame(msg(94).u32(0).str(std::string(n, 'd')));
            ASSERT_EQ(conn_feed(C, f.data(), f.size()), 0);
            server_window -= n;
            sent_total += n;
        }
        ASSERT_EQ(korvic_channel_read(0, buf, sizeof buf, 100), int(sizeof buf));
        for (const bytes &p : sent())
            if (p[0] == 93) server_window += uint32_t(p[5]) << 24 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 8 | p[8];
        clear_out();
        const chan &ch = C.chans[0];
        EXPECT_LE(uint64_t(ch.local_window) + ch.rx.len, CHAN_WINDOW);
        if (ch.rx.len > peak) peak = ch.rx.len;
    }
    EXPECT_LE(peak, size_t(CHAN_WINDOW)) << "peak buffered bytes";
    EXPECT_GT(sent_total, size_t(2 * CHAN_WINDOW)) << "the window kept moving";
}

// A server that ignores the window: past a tenth of grace the connection
// ends, long before the buffer could grow.
TEST_F(Io, WindowOverrunEndsTheConnection)
{
    take(0, 0x42);
    size_t fed = 0;
    int rc = 0;
    while (rc == 0 && fed < 8 * CHAN_WINDOW) {
        bytes f = frame(msg(94).u32(0).str(std::string(32768, 'o')));
        rc = conn_feed(C, f.data(), f.size());
        fed += 32768;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(C.disc_reason, "channel window exceeded");
    EXPECT_LE(C.chans[0].rx.len, size_t(CHAN_WINDOW + CHAN_WINDOW / 10 + 32768)) << "peak buffered bytes";
    std::vector<bytes> out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), msg(1).u32(2).str("channel window exceeded").str("").b);
}

// A buffer that cannot take more ends the connection with a message; no
// data is dropped silently.
TEST_F(Io, FullChannelBufferEndsTheConnection)
{
    take(0, 0x42);
    wb_free(&C.chans[0].rx);
    wb_init(&C.chans[0].rx, 16);   // a buffer that holds 16 bytes at most
    bytes f = frame(msg(94).u32(0).str(std::string(32, 'b')));
    EXPECT_EQ(conn_feed(C, f.data(), f.size()), -1);
    EXPECT_STREQ(C.disc_reason, "channel buffer full");
}

// The keepalive tick runs in every wait, a command's too.
TEST_F(Io, KeepaliveTicksDuringACommand)
{
    take(0, 0x30);
    ASSERT_EQ(korvic_keepalive(1), 0);
    C.last_keepalive_ms = plat_now_ms();
    EXPECT_EQ(korvic_exec(0, "sleep 5", 1500, 0), 124);
    size_t keepalives = 0;
    for (const bytes &p : sent())
        if (p[0] == 80) keepalives++;
    EXPECT_EQ(keepalives, 1u);
    korvic_keepalive(0);
}

// A second network call waits for its turn, at most until its own deadline.
TEST_F(Io, SecondCallWaitsItsTurnUntilItsDeadline)
{
    take(0, 0x42);
    ASSERT_EQ(pthread_mutex_lock(&C.io_lock), 0);   // another thread's step, held for long
    int rc = 0;
    std::string err;
    long took = 0;
    std::thread t([&] {
        clock_type::time_point t0 = clock_type::now();
        uint8_t buf[4];
        rc = korvic_channel_read(0, buf, sizeof buf, 200);
        err = korvic_last_error();
        took = ms_since(t0);
    });
    t.join();
    pthread_mutex_unlock(&C.io_lock);
    EXPECT_EQ(rc, -10);
    EXPECT_EQ(err, "channel_read: timed out");
    EXPECT_GE(took, 195);
    EXPECT_LE(took, 200 + 1000);
    EXPECT_EQ(C.calls, 0u);
}

// Another thread's step holds the record lock for long (key agreement maths,
// a feed of many packets) and rewrites the record meanwhile: every status
// call answers at once from the copy published when the lock was last given
// up, and sees the new state once the step ends.
TEST_F(Io, StatusCallsDoNotWaitForARunningStep)
{
    constexpr long STEP_MS = 2000;
    lock_c(C);
    strcpy(C.host_fp, "SHA256:before");
    lock_status(C);
    wb_put(&C.exec_out, reinterpret_cast<const uint8_t *>("out"), 3);
    unlock_status(C);
    unlock_c(C);
    std::atomic<bool> held{false}, done{false};
    std::thread step([&] {
        lock_c(C);
        held = true;
        strcpy(C.host_fp, "SHA256:during");
        C.dead = 1;
        clock_type::time_point t0 = clock_type::now();
        while (!done && ms_since(t0) < STEP_MS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        unlock_c(C);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set_err("io: before");
    struct {
        const char *name;
        std::function<std::string()> call;
        const char *want;
    } const kCalls[] = {
        {"is_connected", [] { return std::to_string(korvic_is_connected()); }, "1"},
        {"host_fingerprint", [] { return std::string(korvic_host_fingerprint()); }, "SHA256:before"},
        {"negotiated", [] { return std::string(korvic_negotiated()); },
         "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none"},
        {"exec_stdout", [] { return std::string(korvic_exec_stdout()); }, "out"},
        {"exec_stderr", [] { return std::string(korvic_exec_stderr()); }, ""},
        {"last_error", [] { return std::string(korvic_last_error()); }, "io: before"},
    };
    for (const auto &k : kCalls) {
        SCOPED_TRACE(k.name);
        clock_type::time_point t0 = clock_type::now();
        std::string got = k.call();
        long took = ms_since(t0);
        EXPECT_LT(took, STEP_MS / 2) << "waited for the step";
        EXPECT_EQ(got, k.want);
    }
    done = true;
    step.join();
    EXPECT_STREQ(korvic_host_fingerprint(), "SHA256:during");
    EXPECT_EQ(korvic_is_connected(), 0);
}

// korvic_forget_credentials wipes what korvic_reconnect would replay.
TEST_F(Io, ForgetCredentialsWipesTheReplay)
{
    strcpy(C.secret, "hunter2");
    strcpy(C.key_passphrase, "pass");
    strcpy(C.kbd_answer, "answer");
    C.key_text = static_cast<char *>(malloc(8));
    strcpy(C.key_text, "keytext");
    C.auth_method = 2;
    korvic_forget_credentials();
    EXPECT_EQ(C.key_text, nullptr);
    EXPECT_EQ(C.auth_method, 0u);
    for (char c : C.secret) EXPECT_EQ(c, 0);
    for (char c : C.key_passphrase) EXPECT_EQ(c, 0);
    for (char c : C.kbd_answer) EXPECT_EQ(c, 0);
    EXPECT_EQ(C.user[0], 0);
}

TEST_F(Io, DisconnectWipesTheKeyboardAnswer)
{
    strcpy(C.kbd_answer, "answer");
    korvic_disconnect();
    for (char c : C.kbd_answer) EXPECT_EQ(c, 0);
}

}   // namespace
