// The non-blocking mode against real servers: many sessions driven from one
// poll loop on one thread through connect, key authentication, a stream
// through cat with stdin and stdout, its exit status and the disconnect,
// every byte checked; blocking and non-blocking sessions side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "session.h"
#include "korvic.h"

using harness::key_type;

namespace {

constexpr size_t STREAM_BYTES = 64 * 1024;

// One session's way through the steps, each call repeated after -11.
struct flow {
    korvic_session *s = nullptr;
    int step = 0;   // 0 connect, 1 auth, 2 exec_open, 3 stream, 4 send_eof, 5 drain, 6 done, -1 failed
    int ch = -1;
    std::vector<uint8_t> out, back;
    size_t sent = 0;
    std::string failure;
};

std::string error_of(korvic_session *s)
{
    char e[512];
    korvic_s_last_error(s, e, sizeof e);
    return e;
}

// Moves f on as far as it goes without waiting. Returns false once it ended.
bool advance(flow &f, int port, const std::string &user, const std::string &key)
{
    for (;;) {
        int rc = 0;
        switch (f.step) {
        case 0:
            rc = korvic_s_connect(f.s, harness::HOST, port, nullptr, 30000);
            break;
        case 1:
            rc = korvic_s_auth_key(f.s, user.c_str(), key.c_str(), nullptr);
            break;
        case 2:
            rc = korvic_s_exec_open(f.s, "cat");
            if (rc >= 0) {
                f.ch = rc;
                rc = 0;
            }
            break;
        case 3: {   // write while the window takes it, reading what came back
            uint8_t buf[16384];
            int r;
            while ((r = korvic_s_channel_read(f.s, unsigned(f.ch), buf, sizeof buf, 30000)) > 0)
                f.back.insert(f.back.end(), buf, buf + r);
            if (r != KORVIC_AGAIN && r != 0) {
                rc = r;
                break;
            }
            if (f.sent < f.out.size()) {
                size_t n = f.out.size() - f.sent < 8192 ? f.out.size() - f.sent : 8192;
                int w = korvic_s_channel_write(f.s, unsigned(f.ch), f.out.data() + f.sent, int(n));
                if (w == KORVIC_AGAIN) return true;
                if (w <= 0) {
                    rc = w;
                    break;
                }
                f.sent += size_t(w);
                continue;
            }
            rc = 0;
            break;
        }
        case 4:
            rc = korvic_s_channel_send_eof(f.s, unsigned(f.ch));
            break;
        case 5: {   // the rest of the echo, then the end of the stream
            uint8_t buf[16384];
            int r;
            while ((r = korvic_s_channel_read(f.s, unsigned(f.ch), buf, sizeof buf, 30000)) > 0)
                f.back.insert(f.back.end(), buf, buf + r);
            if (r == KORVIC_AGAIN) return true;
            if (r < 0) {
                rc = r;
                break;
            }
            int st = korvic_s_channel_exit_status(f.s, unsigned(f.ch));
            if (st != 0) {
                f.failure = "exit status " + std::to_string(st) + " " + error_of(f.s);
                f.step = -1;
                return false;
            }
            if (f.back != f.out) {
                f.failure = "the echo differs (" + std::to_string(f.back.size()) + " bytes back)";
                f.step = -1;
                return false;
            }
            korvic_s_disconnect(f.s);
            f.step = 6;
            return false;
        }
        default:
            return false;
        }
        if (rc == KORVIC_AGAIN) return true;
        if (rc < 0) {
            f.failure = "step " + std::to_string(f.step) + ": " + std::to_string(rc) + " " + error_of(f.s);
            f.step = -1;
            return false;
        }
        f.step++;
    }
}

// Runs n flows from one poll loop on this thread until all ended (or 60 s),
// with at most connecting of them before their login at once (Dropbear
// takes five unauthenticated connections from one address).
std::vector<flow> run_flows(int n, int port, int connecting = 1 << 30)
{
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    const std::string user = harness::test_user().name;
    std::vector<flow> flows(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        flow &f = flows[size_t(i)];
        f.s = korvic_session_new();
        EXPECT_EQ(korvic_s_set_blocking(f.s, 0), 0) << error_of(f.s);
        f.out = harness::cat_pattern(STREAM_BYTES);
        for (uint8_t &b : f.out) b = uint8_t(b + i);
    }
    harness::clock_type::time_point t0 = harness::clock_type::now();
    std::vector<bool> live(size_t(n), false);
    int left = n, started = 0;
    while (left > 0 && harness::ms_since(t0) < 60000) {
        int logging_in = 0;
        for (int i = 0; i < started; i++) logging_in += live[size_t(i)] && flows[size_t(i)].step < 2;
        while (started < n && logging_in < connecting) {
            flow &f = flows[size_t(started)];
            live[size_t(started++)] = true;
            logging_in++;
            if (!advance(f, port, user, key.text)) live[size_t(started - 1)] = false, left--;
        }
        std::vector<pollfd> pfd;
        std::vector<int> who;
        int wait_ms = 50;
        for (int i = 0; i < n; i++) {
            if (!live[size_t(i)]) continue;
            korvic_session *s = flows[size_t(i)].s;
            int t = korvic_s_timeout(s);
            if (t >= 0 && t < wait_ms) wait_ms = t;
            if (korvic_s_events(s) & KORVIC_WANT_READ) {
                pfd.push_back({korvic_s_fd(s), POLLIN, 0});
                who.push_back(i);
            }
        }
        poll(pfd.data(), pfd.size(), wait_ms);
        for (int i = 0; i < n; i++) {
            if (!live[size_t(i)]) continue;
            flow &f = flows[size_t(i)];
            int prc = korvic_s_process(f.s);
            if (prc != 0 && prc != KORVIC_AGAIN && f.step < 3) {
                f.failure = "process: " + error_of(f.s);
                f.step = -1;
            }
            if (f.step < 0 || !advance(f, port, user, key.text)) {
                live[size_t(i)] = false;
                left--;
            }
        }
    }
    return flows;
}

class Nonblock : public ::testing::Test {
protected:
    void TearDown() override { korvic_disconnect(); }
    static void check_all(std::vector<flow> &flows)
    {
        int done = 0;
        for (size_t i = 0; i < flows.size(); i++) {
            EXPECT_EQ(flows[i].step, 6) << "session " << i << ": " << flows[i].failure;
            done += flows[i].step == 6;
            korvic_session_free(flows[i].s);
        }
        EXPECT_EQ(done, int(flows.size()));
    }
};

TEST_F(Nonblock, TwoHundredSessionsFromOnePollLoopAgainstSshd)
{
    harness::sshd_options o;
    o.config = {"MaxStartups 1000", "MaxSessions 10"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    std::vector<flow> flows = run_flows(200, s.port());
    check_all(flows);
}

TEST_F(Nonblock, SessionsFromOnePollLoopAgainstDropbear)
{
    harness::dropbear_server s;
    ASSERT_TRUE(s.start(harness::dropbear_options()));
    std::vector<flow> flows = run_flows(50, s.port(), 4);
    check_all(flows);
}

TEST_F(Nonblock, SessionsFromOnePollLoopAgainstAsyncssh)
{
    harness::asyncssh_server s;
    harness::asyncssh_options o;
    o.authorized = {&harness::user_key(key_type::ed25519)};
    ASSERT_TRUE(s.start(o));
    std::vector<flow> flows = run_flows(100, s.port());
    check_all(flows);
}

// A blocking session on the default record works beside the loop's sessions,
// and the loop's calls refuse what the mode does not allow.
TEST_F(Nonblock, BlockingAndNonBlockingSideBySide)
{
    harness::sshd_options o;
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(korvic_s_set_blocking(korvic_default_session(), 0), -2);
    EXPECT_EQ(korvic_s_fd(korvic_default_session()), -2);
    ASSERT_TRUE(harness::login_key(s.port()));
    std::vector<flow> flows = run_flows(20, s.port());
    EXPECT_EQ(harness::run_on_new_channel("echo blocking", 10000, 0), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "blocking\n");
    check_all(flows);
}

// A call under way makes another one busy; the repeat of the first goes on.
TEST_F(Nonblock, AnotherCallWhileOneIsUnderWayIsBusy)
{
    harness::sshd_options o;
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    korvic_session *k = korvic_session_new();
    ASSERT_EQ(korvic_s_set_blocking(k, 0), 0);
    int rc = korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000);
    ASSERT_EQ(rc, KORVIC_AGAIN) << error_of(k);
    EXPECT_EQ(error_of(k), "connect: would block");
    EXPECT_EQ(korvic_s_channel_open(k), -2);
    EXPECT_EQ(error_of(k), "channel_open: busy");
    EXPECT_EQ(korvic_s_set_blocking(k, 1), -2) << "not while a call is under way";
    harness::clock_type::time_point t0 = harness::clock_type::now();
    while (rc == KORVIC_AGAIN && harness::ms_since(t0) < 10000) {
        pollfd p = {korvic_s_fd(k), POLLIN, 0};
        poll(&p, 1, 50);
        rc = korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000);
    }
    EXPECT_EQ(rc, 0) << error_of(k);
    EXPECT_EQ(korvic_s_is_connected(k), 1);

    // A disconnect ends the call under way: the next connect starts afresh.
    korvic_s_disconnect(k);
    ASSERT_EQ(korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000), KORVIC_AGAIN);
    korvic_s_disconnect(k);
    EXPECT_EQ(korvic_s_channel_open(k), -2);
    EXPECT_EQ(error_of(k), "channel_open: not connected") << "no call is under way any more";
    rc = korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000);
    t0 = harness::clock_type::now();
    while (rc == KORVIC_AGAIN && harness::ms_since(t0) < 10000) {
        pollfd p = {korvic_s_fd(k), POLLIN, 0};
        poll(&p, 1, 50);
        rc = korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000);
    }
    EXPECT_EQ(rc, 0) << error_of(k);
    korvic_session_free(k);
}

// Repeats call until it stops returning -11, waiting on the session's
// descriptor in between: its result.
template <class F> int repeat(korvic_session *k, F call)
{
    int rc = call();
    harness::clock_type::time_point t0 = harness::clock_type::now();
    while (rc == KORVIC_AGAIN && harness::ms_since(t0) < 20000) {
        int t = korvic_s_timeout(k);
        pollfd p = {korvic_s_fd(k), POLLIN, 0};
        poll(&p, 1, t < 0 || t > 50 ? 50 : t);
        (void)korvic_s_process(k);
        rc = call();
    }
    return rc;
}

// Through a jump host in non-blocking mode: the hop's channel open, the
// exchange, the login and a command all go on at the repeats.
TEST_F(Nonblock, JumpHostWithoutWaiting)
{
    harness::sshd_options o;
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    const std::string user = harness::test_user().name;
    korvic_session *hop = korvic_session_new();
    ASSERT_EQ(korvic_s_connect(hop, harness::HOST, s.port(), nullptr, 10000), 0);
    ASSERT_EQ(korvic_s_auth_key(hop, user.c_str(), key.text.c_str(), nullptr), 0);
    korvic_session *k = korvic_session_new();
    ASSERT_EQ(korvic_s_set_blocking(k, 0), 0);
    int first = korvic_s_connect_via(k, hop, harness::HOST, s.port(), nullptr, 10000);
    EXPECT_EQ(first, KORVIC_AGAIN) << "the hop's answer is not awaited: " << error_of(k);
    int rc = first == KORVIC_AGAIN ? repeat(k, [&] { return korvic_s_connect_via(k, hop, harness::HOST, s.port(), nullptr, 10000); })
                                   : first;
    ASSERT_EQ(rc, 0) << error_of(k);
    ASSERT_EQ(repeat(k, [&] { return korvic_s_auth_key(k, user.c_str(), key.text.c_str(), nullptr); }), 0)
        << error_of(k);
    int ch = repeat(k, [&] { return korvic_s_channel_open(k); });
    ASSERT_GE(ch, 0) << error_of(k);
    EXPECT_EQ(repeat(k, [&] { return korvic_s_exec(k, unsigned(ch), "echo through the hop", 10000, 0); }), 0)
        << error_of(k);
    EXPECT_STREQ(korvic_s_exec_stdout(k), "through the hop\n");
    korvic_session_free(k);
    korvic_session_free(hop);
}

// A command that ends at once: korvic_s_process between two repeats of
// exec_open may take in its answer, output, exit status and CLOSE together;
// the repeat still returns the slot, whose data and status stay readable.
TEST_F(Nonblock, QuickCommandBetweenRepeatsIsNoRefusal)
{
    harness::sshd_options o;
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    const std::string user = harness::test_user().name;
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        korvic_session *k = korvic_session_new();
        ASSERT_EQ(korvic_s_set_blocking(k, 0), 0);
        ASSERT_EQ(repeat(k, [&] { return korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000); }), 0);
        ASSERT_EQ(repeat(k, [&] { return korvic_s_auth_key(k, user.c_str(), key.text.c_str(), nullptr); }), 0);
        // Each repeat after a pause long enough for the server's next answers
        // (for the request: its SUCCESS, the output, the status and the CLOSE)
        // to be taken in by one process step.
        int ch = korvic_s_exec_open(k, "echo hi");
        for (int n = 0; ch == KORVIC_AGAIN && n < 100; n++) {
            usleep(100 * 1000);
            (void)korvic_s_process(k);
            ch = korvic_s_exec_open(k, "echo hi");
        }
        ASSERT_GE(ch, 0) << error_of(k);
        uint8_t buf[16];
        int got = 0, r;
        while ((r = repeat(k, [&] { return korvic_s_channel_read(k, unsigned(ch), buf + got, int(sizeof buf) - got, 10000); })) > 0)
            got += r;
        EXPECT_EQ(r, 0) << error_of(k);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size_t(got)), "hi\n");
        EXPECT_EQ(korvic_s_channel_exit_status(k, unsigned(ch)), 0);
        korvic_session_free(k);
    }
}

}   // namespace
