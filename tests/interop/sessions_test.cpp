// Several sessions in one process against OpenSSH's sshd: eight threads,
// each with a session of its own, a stream through cat and a cancel, run at
// the same time (under ThreadSanitizer too); a session freed while a call
// waits in it; the default session beside them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "session.h"
#include "korvic.h"

using harness::key_type;

namespace {

constexpr int SLACK_MS = 1000;

std::string error_of(korvic_session *k);

class Sessions : public ::testing::Test {
protected:
    static std::unique_ptr<harness::sshd_server> s;
    static void SetUpTestSuite() { s = harness::suite_sshd(harness::sshd_options()); }
    static void TearDownTestSuite() { s.reset(); }
    void SetUp() override { ASSERT_TRUE(s) << "sshd did not start"; }
    void TearDown() override { korvic_disconnect(); }

    // A new session logged in by key, or null after a failure that says why.
    static korvic_session *login()
    {
        korvic_session *k = korvic_session_new();
        if (!k) {
            ADD_FAILURE() << "korvic_session_new";
            return nullptr;
        }
        const harness::key_pair &key = harness::user_key(key_type::ed25519);
        if (korvic_s_set_timeouts(k, 0, 10000, 0) != 0 ||
            korvic_s_connect(k, harness::HOST, s->port(), nullptr, 15000) != 0 ||
            korvic_s_auth_key(k, harness::test_user().name.c_str(), key.text.c_str(), nullptr) != 0) {
            char e[512];
            korvic_s_last_error(k, e, sizeof e);
            ADD_FAILURE() << "login: " << e;
            korvic_session_free(k);
            return nullptr;
        }
        return k;
    }
};
std::unique_ptr<harness::sshd_server> Sessions::s;

// What one thread does with its own session: 256 KiB through cat and back,
// the command's exit status, then a read that waits until another thread
// cancels it with korvic_s_disconnect. Empty when all went as it should.
std::string stream_and_cancel(korvic_session *k, int salt)
{
    std::vector<uint8_t> data = harness::cat_pattern(256 * 1024);
    for (uint8_t &b : data) b = uint8_t(b + salt);   // each session its own bytes
    int ch = korvic_s_exec_open(k, "cat");
    if (ch < 0) return "exec_open failed";
    size_t sent = 0, got = 0;
    std::vector<uint8_t> back(data.size());
    while (got < data.size()) {
        if (sent < data.size()) {
            size_t n = data.size() - sent < 32768 ? data.size() - sent : 32768;
            int w = korvic_s_channel_write(k, unsigned(ch), data.data() + sent, int(n));
            if (w <= 0) return "write failed";
            sent += size_t(w);
            if (sent == data.size() && korvic_s_channel_send_eof(k, unsigned(ch)) != 0) return "send_eof failed";
        }
        int r = korvic_s_channel_read(k, unsigned(ch), back.data() + got, int(back.size() - got), 10000);
        if (r <= 0) return "read failed: " + std::to_string(r);
        got += size_t(r);
    }
    if (back != data) return "the echo differs from what was sent";
    uint8_t tail[16];
    if (korvic_s_channel_read(k, unsigned(ch), tail, sizeof tail, 10000) != 0) return "no end of the stream";
    if (korvic_s_channel_exit_status(k, unsigned(ch)) != 0) return "exit status not 0";
    korvic_s_channel_close(k, unsigned(ch));

    int idle = korvic_s_exec_open(k, "sleep 30");
    if (idle < 0) return "second exec_open failed";
    std::atomic<long> cancelled_at{-1};
    harness::clock_type::time_point t0 = harness::clock_type::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled_at = harness::ms_since(t0);
        korvic_s_disconnect(k);
    });
    int r = korvic_s_channel_read(k, unsigned(idle), tail, sizeof tail, 10000);
    long ended = harness::ms_since(t0);
    canceller.join();
    char e[512];
    korvic_s_last_error(k, e, sizeof e);
    if (r != -3 || std::string(e) != "channel_read: cancelled") return "cancel: " + std::to_string(r) + " " + e;
    if (ended - cancelled_at > 50 + SLACK_MS) return "the cancel took " + std::to_string(ended - cancelled_at) + " ms";
    if (korvic_s_is_connected(k)) return "still connected after the cancel";
    return "";
}

TEST_F(Sessions, EightSessionsOnEightThreadsEachWithAStreamAndACancel)
{
    constexpr int N = 8;
    // The default session stays connected beside them and is not disturbed.
    ASSERT_TRUE(harness::login_key(s->port()));
    korvic_session *k[N] = {};
    for (int i = 0; i < N; i++) ASSERT_NE(k[i] = login(), nullptr);
    std::string fp = korvic_s_host_fingerprint(k[0]);
    EXPECT_EQ(fp, korvic_host_fingerprint());
    std::string result[N];
    std::thread t[N];
    for (int i = 0; i < N; i++) t[i] = std::thread([&, i] { result[i] = stream_and_cancel(k[i], i); });
    for (std::thread &x : t) x.join();
    for (int i = 0; i < N; i++) EXPECT_EQ(result[i], "") << "session " << i;
    EXPECT_EQ(korvic_is_connected(), 1) << "the cancels ended their own sessions only";
    EXPECT_EQ(harness::run_on_new_channel("echo still here", 10000, 0), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "still here\n");
    for (korvic_session *x : k) korvic_session_free(x);
}

// Freed while a call waits in it: the call is cancelled first, and the free
// returns once it has left.
TEST_F(Sessions, FreeCancelsTheCallInsideFirst)
{
    korvic_session *k = login();
    ASSERT_NE(k, nullptr);
    int ch = korvic_s_exec_open(k, "sleep 30");
    ASSERT_GE(ch, 0);
    std::atomic<int> rc{1};
    std::thread reader([&] {
        uint8_t buf[8];
        rc = korvic_s_channel_read(k, unsigned(ch), buf, sizeof buf, 10000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    harness::clock_type::time_point t0 = harness::clock_type::now();
    korvic_session_free(k);
    long took = harness::ms_since(t0);
    reader.join();
    EXPECT_EQ(rc, -3);
    EXPECT_LE(took, 50 + SLACK_MS);
}

// A session's table grows past eight slots up to 256, and slots keep their
// numbers; the default session keeps its eight.
TEST_F(Sessions, TableGrowsToItsCap)
{
    harness::sshd_options o;
    o.config = {"MaxSessions 300"};
    harness::sshd_server big;
    ASSERT_TRUE(big.start(o));
    korvic_session *k = korvic_session_new();
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    ASSERT_EQ(korvic_s_connect(k, harness::HOST, big.port(), nullptr, 10000), 0);
    ASSERT_EQ(korvic_s_auth_key(k, harness::test_user().name.c_str(), key.text.c_str(), nullptr), 0);
    for (int i = 0; i < 256; i++) ASSERT_EQ(korvic_s_channel_open(k), i) << error_of(k);
    EXPECT_EQ(korvic_s_channel_open(k), -7);
    EXPECT_EQ(error_of(k), "channel: table full (256)");
    EXPECT_EQ(korvic_s_exec(k, 255, "echo last", 10000, 0), 0) << error_of(k);
    EXPECT_STREQ(korvic_s_exec_stdout(k), "last\n");
    EXPECT_EQ(korvic_s_channel_write(k, 256, nullptr, 0), -1);
    EXPECT_EQ(error_of(k), "channel_write: bad channel");
    korvic_session_free(k);

    ASSERT_TRUE(harness::login_key(big.port()));
    for (int i = 0; i < 8; i++) ASSERT_EQ(korvic_channel_open(), i);
    EXPECT_EQ(korvic_channel_open(), -7);
    EXPECT_STREQ(korvic_last_error(), "channel: table full (8)");
}

// A blocking TCP socket connected to the server, as an application's proxy would hand over.
int dial_blocking(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, harness::HOST, &a.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A session over a socket the caller connected: the whole login and a command
// run over it; the descriptor is the session's (closed with it); there is no
// address to dial again.
TEST_F(Sessions, ConnectOverTheCallersSocket)
{
    korvic_session *k = korvic_session_new();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(korvic_s_connect_fd(k, -1, nullptr, 1000), -1);
    char e[512];
    korvic_s_last_error(k, e, sizeof e);
    EXPECT_STREQ(e, "connect_fd: bad descriptor");
    int fd = dial_blocking(s->port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(korvic_s_connect_fd(k, fd, "MD5:00", 1000), -1) << "a bad pin: the caller keeps fd";
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "not closed by a refused argument";

    ASSERT_EQ(korvic_s_connect_fd(k, fd, nullptr, 10000), 0) << korvic_last_error();
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    ASSERT_EQ(korvic_s_auth_key(k, harness::test_user().name.c_str(), key.text.c_str(), nullptr), 0)
        << korvic_last_error();
    int ch = korvic_s_channel_open(k);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(korvic_s_exec(k, unsigned(ch), "echo over the given socket", 10000, 0), 0);
    EXPECT_STREQ(korvic_s_exec_stdout(k), "over the given socket\n");
    EXPECT_EQ(korvic_s_connect_fd(k, fd, nullptr, 1000), -2) << "already connected";

    korvic_s_disconnect(k);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the session closed the descriptor it owned";
    EXPECT_EQ(korvic_s_reconnect(k, 1000), -2);
    korvic_s_last_error(k, e, sizeof e);
    EXPECT_STREQ(e, "reconnect: no address");
    korvic_session_free(k);
}

// Runs cmd on a new channel of k: its exit status, with its stdout in *out.
int run_on(korvic_session *k, const char *cmd, std::string *out)
{
    int ch = korvic_s_channel_open(k);
    if (ch < 0) return ch;
    int rc = korvic_s_exec(k, unsigned(ch), cmd, 10000, 0);
    *out = korvic_s_exec_stdout(k);
    return rc;
}

std::string error_of(korvic_session *k)
{
    char e[512];
    korvic_s_last_error(k, e, sizeof e);
    return e;
}

// Through a jump host, two hops deep: logins, commands and a stream of 4 MiB
// through cat, byte for byte; the hop's own channel calls do not see the
// slot that carries the inner session.
TEST_F(Sessions, JumpHostsNestTwoDeep)
{
    korvic_session *hop = login();
    ASSERT_NE(hop, nullptr);
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    const std::string user = harness::test_user().name;
    korvic_session *inner = korvic_session_new();
    korvic_session *inner2 = korvic_session_new();
    ASSERT_EQ(korvic_s_connect_via(inner, hop, harness::HOST, s->port(), nullptr, 10000), 0) << error_of(inner);
    ASSERT_EQ(korvic_s_auth_key(inner, user.c_str(), key.text.c_str(), nullptr), 0) << error_of(inner);
    ASSERT_EQ(korvic_s_connect_via(inner2, inner, harness::HOST, s->port(), nullptr, 10000), 0) << error_of(inner2);
    ASSERT_EQ(korvic_s_auth_key(inner2, user.c_str(), key.text.c_str(), nullptr), 0) << error_of(inner2);
    EXPECT_EQ(korvic_s_host_fingerprint(inner2), std::string(korvic_s_host_fingerprint(hop)));
    std::string out;
    EXPECT_EQ(run_on(inner2, "echo two hops", &out), 0) << error_of(inner2);
    EXPECT_EQ(out, "two hops\n");

    // The hop's slot 0 carries inner: its channel calls refuse it.
    uint8_t b[4];
    EXPECT_EQ(korvic_s_channel_read(hop, 0, b, sizeof b, 10), -1);
    EXPECT_EQ(error_of(hop), "channel_read: bad channel");

    std::vector<uint8_t> data = harness::cat_pattern(4 << 20);
    int ch = korvic_s_exec_open(inner2, "cat");
    ASSERT_GE(ch, 0) << error_of(inner2);
    std::vector<uint8_t> back;
    size_t sent = 0;
    uint8_t buf[65536];
    while (back.size() < data.size()) {
        if (sent < data.size()) {
            size_t n = data.size() - sent < 65536 ? data.size() - sent : 65536;
            int w = korvic_s_channel_write(inner2, unsigned(ch), data.data() + sent, int(n));
            ASSERT_GT(w, 0) << error_of(inner2);
            sent += size_t(w);
            if (sent == data.size()) ASSERT_EQ(korvic_s_channel_send_eof(inner2, unsigned(ch)), 0) << error_of(inner2);
        }
        int r = korvic_s_channel_read(inner2, unsigned(ch), buf, sizeof buf, 10000);
        ASSERT_GT(r, 0) << error_of(inner2);
        back.insert(back.end(), buf, buf + r);
    }
    EXPECT_TRUE(back == data) << "the echo differs";

    korvic_session_free(inner2);
    korvic_session_free(inner);
    korvic_session_free(hop);
}

// The hop's end ends the sessions over it with the hop's reason; reconnect
// dials again through the same hop; a loop is refused; a hop freed while a
// session still names it is disconnected and freed after that session.
TEST_F(Sessions, HopEndsReconnectsAndLoops)
{
    korvic_session *hop = login();
    ASSERT_NE(hop, nullptr);
    const harness::key_pair &key = harness::user_key(key_type::ed25519);
    const std::string user = harness::test_user().name;
    korvic_session *inner = korvic_session_new();
    EXPECT_EQ(korvic_s_connect_via(inner, inner, harness::HOST, s->port(), nullptr, 1000), -1);
    EXPECT_EQ(error_of(inner), "connect_via: loop");
    EXPECT_EQ(korvic_s_connect_via(inner, nullptr, harness::HOST, s->port(), nullptr, 1000), -1);
    EXPECT_EQ(error_of(inner), "connect_via: no session");
    korvic_session *fresh = korvic_session_new();
    EXPECT_EQ(korvic_s_connect_via(inner, fresh, harness::HOST, s->port(), nullptr, 1000), -2);
    EXPECT_EQ(error_of(inner), "connect_via: hop not connected");
    korvic_session_free(fresh);
    EXPECT_EQ(korvic_s_connect_via(inner, hop, harness::HOST, 1, nullptr, 5000), -2) << "nothing listens on port 1";
    EXPECT_EQ(error_of(inner).compare(0, 26, "connect_via: refused (Conn"), 0) << error_of(inner);

    ASSERT_EQ(korvic_s_connect_via(inner, hop, harness::HOST, s->port(), nullptr, 10000), 0) << error_of(inner);
    ASSERT_EQ(korvic_s_auth_key(inner, user.c_str(), key.text.c_str(), nullptr), 0) << error_of(inner);
    EXPECT_EQ(korvic_s_connect_via(hop, inner, harness::HOST, s->port(), nullptr, 1000), -1) << "hop via inner: a loop";

    korvic_s_disconnect(hop);
    std::string out;
    EXPECT_EQ(run_on(inner, "true", &out), -3);
    EXPECT_EQ(error_of(inner).find("hop: "), error_of(inner).find(": ") + 2) << error_of(inner);
    EXPECT_EQ(korvic_s_is_connected(inner), 0);

    ASSERT_EQ(korvic_s_reconnect(hop, 10000), 0) << error_of(hop);
    ASSERT_EQ(korvic_s_reconnect(inner, 10000), 0) << error_of(inner);
    EXPECT_EQ(run_on(inner, "echo again", &out), 0) << error_of(inner);
    EXPECT_EQ(out, "again\n");

    korvic_session_free(hop);   // still named by inner: disconnected now, freed with inner
    EXPECT_EQ(run_on(inner, "true", &out), -3);
    korvic_session_free(inner);
}

}   // namespace
