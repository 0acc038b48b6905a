// Stream channels through the public API against real servers: a command's
// stdout and stderr apart at any size, stdin with EOF, exit statuses and
// signals, a shell on a pty with window changes, direct-tcpip to a loopback
// echo server and to a closed port, the calls after EOF and CLOSE, and a table
// full of stream slots. OpenSSH's sshd for the bulk; Dropbear and the AsyncSSH
// script where servers differ (exit signals, repeated exit statuses).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/conn.h"
#include "harness.h"
#include "korvic.h"
#include "session.h"
#include "testutil.h"

using harness::key_type;
using harness::clock_type;
using harness::login_key;
using harness::ms_since;

namespace {

constexpr int CONNECT_MS = 15000;
constexpr size_t MiB = 1024 * 1024;

// What a stream delivered: stdout and stderr as hashes (and as text while
// small), read alternately as a caller that reads as fast as the server sends.
struct drained {
    int rc = 0;   // 0, or the failing read's code
    std::string out, err;
    size_t out_len = 0, err_len = 0;
    std::string out_sha, err_sha;
};

// One of the two streams of a channel as drain reads it.
struct one_stream {
    int (*read)(unsigned, uint8_t *, int, int);
    const char *name;
    int timeout_ms;
    ko_sha256_ctx h;
    size_t *len;
    std::string *text;
    bool ended = false;
};

drained drain(int ch, bool keep_text = true, int slice_ms = 20)
{
    drained d;
    one_stream s[2] = {{korvic_channel_read, "channel_read", slice_ms, {}, &d.out_len, &d.out},
                       {korvic_channel_read_stderr, "channel_read_stderr", 1, {}, &d.err_len, &d.err}};
    for (one_stream &x : s) ko_sha256_init(&x.h);
    std::vector<uint8_t> buf(256 * 1024);
    auto t0 = clock_type::now();
    while ((!s[0].ended || !s[1].ended) && d.rc == 0 && ms_since(t0) < 120000) {
        for (one_stream &x : s) {
            if (x.ended || d.rc != 0) continue;
            int n = x.read(unsigned(ch), buf.data(), int(buf.size()), x.timeout_ms);
            if (n > 0) {
                ko_sha256_update(&x.h, buf.data(), size_t(n));
                *x.len += size_t(n);
                if (keep_text) x.text->append(reinterpret_cast<char *>(buf.data()), size_t(n));
            } else if (n == 0) {
                x.ended = true;
            } else if (n != KORVIC_ERR_TIMEOUT) {
                d.rc = n;
                ADD_FAILURE() << x.name << " " << n << ": " << korvic_last_error();
            }
        }
    }
    uint8_t h[32];
    ko_sha256_final(&s[0].h, h);
    d.out_sha = to_hex(h, 32);
    ko_sha256_final(&s[1].h, h);
    d.err_sha = to_hex(h, 32);
    return d;
}

// Runs cmd as a stream and reads it to its end; *status gets the exit status.
drained run_stream(const std::string &cmd, int *status)
{
    int ch = korvic_exec_open(cmd.c_str());
    if (ch < 0) {
        ADD_FAILURE() << "exec_open " << ch << ": " << korvic_last_error();
        return drained();
    }
    drained d = drain(ch);
    *status = korvic_channel_exit_status(unsigned(ch));
    korvic_channel_close(unsigned(ch));
    return d;
}

class Streams : public harness::connection_test {};

// Exit statuses as a local shell reports them, on every server.
struct status_case {
    const char *cmd;
    int status;
};
const status_case kStatuses[] = {
    {"exit 0", 0},
    {"exit 3", 3},
    {"printf out; printf err >&2; exit 255", 255},
    {"kill -TERM $$", 128 + 15},
    {"kill -KILL $$", 128 + 9},
};

void check_statuses()
{
    for (const status_case &c : kStatuses) {
        SCOPED_TRACE(c.cmd);
        int st = -100;
        drained d = run_stream(c.cmd, &st);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(st, c.status) << korvic_last_error();
        if (c.status == 255) {
            EXPECT_EQ(d.out, "out");
            EXPECT_EQ(d.err, "err");
        }
    }
}

// ---- OpenSSH's sshd ----

class Sshd : public harness::sshd_suite {
protected:
    static void SetUpTestSuite() { start({"AllowTcpForwarding yes", "MaxSessions 20"}); }
    // Runs a short command with korvic_exec; its stdout.
    std::string remote(const std::string &cmd)
    {
        int ch = korvic_channel_open();
        EXPECT_GE(ch, 0) << korvic_last_error();
        if (ch < 0) return "";
        EXPECT_EQ(korvic_exec(unsigned(ch), cmd.c_str(), 60000, 0), 0) << cmd;
        std::string out = korvic_exec_stdout();
        korvic_channel_close(unsigned(ch));
        return out;
    }
};

TEST_F(Sshd, HundredMiBStdoutAndStderrArriveApartAndIntact)
{
    std::string f = remote("f=$(mktemp) && head -c 104857600 /dev/urandom > $f && printf %s $f");
    ASSERT_FALSE(f.empty());
    const std::string err_cmd = "seq 1 800 | sed 's/^/line on stderr /'";
    int st = -100;
    drained d;
    {
        int ch = korvic_exec_open(("cat " + f + " & " + err_cmd + " >&2; wait; exit 7").c_str());
        ASSERT_GE(ch, 0) << korvic_last_error();
        d = drain(ch, false);
        st = korvic_channel_exit_status(unsigned(ch));
        korvic_channel_close(unsigned(ch));
    }
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(st, 7) << korvic_last_error();
    EXPECT_EQ(d.out_len, 100 * MiB);
    EXPECT_GT(d.err_len, 4096u);
    EXPECT_EQ(d.out_sha, remote("sha256sum " + f + " | cut -c1-64 | tr -d '\\n'; rm -f " + f));
    EXPECT_EQ(d.err_sha, remote(err_cmd + " | sha256sum | cut -c1-64 | tr -d '\\n'"));
}

TEST_F(Sshd, HundredMiBStdinReachesTheCommandEndedByEof)
{
    int ch = korvic_exec_open("sha256sum; wc -c >&2");
    ASSERT_GE(ch, 0) << korvic_last_error();
    ko_sha256_ctx h;
    ko_sha256_init(&h);
    std::vector<uint8_t> chunk(1 * MiB);
    uint32_t x = 12345;
    for (int i = 0; i < 100; i++) {
        for (uint8_t &b : chunk) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 24);
        }
        ko_sha256_update(&h, chunk.data(), chunk.size());
        ASSERT_EQ(korvic_channel_write(unsigned(ch), chunk.data(), int(chunk.size())), int(chunk.size()))
            << korvic_last_error();
    }
    uint8_t sum[32];
    ko_sha256_final(&h, sum);
    EXPECT_EQ(korvic_channel_send_eof(unsigned(ch)), 0);
    EXPECT_EQ(korvic_channel_send_eof(unsigned(ch)), 0);   // once: a second call does nothing
    uint8_t b = 0;
    EXPECT_EQ(korvic_channel_write(unsigned(ch), &b, 1), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_write: eof sent");
    drained d = drain(ch);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, to_hex(sum, 32) + "  -\n");
    EXPECT_EQ(d.err, "0\n");   // sha256sum read all of stdin
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 0);
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, ExitStatusesAndSignals)
{
    check_statuses();
}

TEST_F(Sshd, AfterTheServersCloseTheSlotStaysReadableUntilClosed)
{
    int ch = korvic_exec_open("printf data; printf diag >&2; exit 5");
    ASSERT_GE(ch, 0) << korvic_last_error();
    // Let data, EOF, exit status and CLOSE all arrive before the first read.
    auto t0 = clock_type::now();
    while (!C.chans[ch].close_received && ms_since(t0) < 10000) {
        ASSERT_EQ(call_enter(C, deadline_after(1000), "test"), 0);
        pump(C, deadline_after(50), "test");
        call_leave(C);
    }
    ASSERT_TRUE(C.chans[ch].close_received);
    EXPECT_EQ(C.chans[ch].in_use, 1u);
    uint8_t buf[64];
    EXPECT_EQ(korvic_channel_read(unsigned(ch), buf, sizeof buf, 100), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "data");
    EXPECT_EQ(korvic_channel_read(unsigned(ch), buf, sizeof buf, 100), 0);
    EXPECT_EQ(korvic_channel_read(unsigned(ch), buf, sizeof buf, 100), 0);
    EXPECT_EQ(korvic_channel_read_stderr(unsigned(ch), buf, sizeof buf, 100), 4);
    EXPECT_EQ(korvic_channel_read_stderr(unsigned(ch), buf, sizeof buf, 100), 0);
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 5);
    EXPECT_EQ(korvic_channel_write(unsigned(ch), buf, 1), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_write: channel closed");
    EXPECT_EQ(korvic_channel_send_eof(unsigned(ch)), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_send_eof: channel closed");
    korvic_channel_close(unsigned(ch));
    EXPECT_EQ(korvic_channel_read(unsigned(ch), buf, sizeof buf, 100), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "channel_read: bad channel");
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "exit_status: bad channel");
    EXPECT_EQ(korvic_is_connected(), 1);
}

TEST_F(Sshd, ExitStatusIsNotYetKnownWhileTheCommandRuns)
{
    int ch = korvic_exec_open("read line; exit 9");
    ASSERT_GE(ch, 0) << korvic_last_error();
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: not yet known");
    uint8_t buf[16];
    EXPECT_EQ(korvic_channel_read(unsigned(ch), buf, sizeof buf, 200), KORVIC_ERR_TIMEOUT);
    EXPECT_STREQ(korvic_last_error(), "channel_read: timed out");
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>("x\n"), 2), 2);
    drained d = drain(ch);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 9);
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, ShellOnAPtyFollowsWindowChanges)
{
    int ch = korvic_shell_open("xterm", 91, 27);
    ASSERT_GE(ch, 0) << korvic_last_error();
    std::string input = "stty size\n";
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>(input.data()), int(input.size())),
              int(input.size()));
    // A pty merges stderr into stdout and echoes the input.
    std::string seen;
    uint8_t buf[4096];
    auto t0 = clock_type::now();
    while (seen.find("27 91") == std::string::npos && ms_since(t0) < 10000) {
        int n = korvic_channel_read(unsigned(ch), buf, sizeof buf, 100);
        if (n > 0) seen.append(reinterpret_cast<char *>(buf), size_t(n));
        ASSERT_TRUE(n > 0 || n == KORVIC_ERR_TIMEOUT) << n << korvic_last_error();
    }
    EXPECT_NE(seen.find("27 91"), std::string::npos) << seen;
    ASSERT_EQ(korvic_channel_window_change(unsigned(ch), 120, 40), 0) << korvic_last_error();
    input = "stty size; exit 4\n";
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>(input.data()), int(input.size())),
              int(input.size()));
    drained d = drain(ch);
    EXPECT_NE(d.out.find("40 120"), std::string::npos) << d.out;
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 4);
    EXPECT_EQ(korvic_channel_window_change(unsigned(ch), 80, 24), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "window_change: channel closed");
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, ShellWithoutPtyRunsWhatStdinSays)
{
    int ch = korvic_shell_open(nullptr, 0, 0);
    ASSERT_GE(ch, 0) << korvic_last_error();
    std::string input = "tty >/dev/null || echo no tty; echo to err >&2; exit 2\n";
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>(input.data()), int(input.size())),
              int(input.size()));
    drained d = drain(ch);
    EXPECT_EQ(d.out, "no tty\n");
    EXPECT_EQ(d.err, "to err\n");
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 2);
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, CancelFromAnotherThreadEndsAStreamWait)
{
    // Waiting for stderr, and waiting after stdout's EOF for the exit status.
    static const char *const kCmds[] = {"sleep 5", "exec >&- 2>&-; sleep 5"};
    for (const char *cmd : kCmds) {
        SCOPED_TRACE(cmd);
        if (!korvic_is_connected()) ASSERT_TRUE(login_key(s->port()));
        int ch = korvic_exec_open(cmd);
        ASSERT_GE(ch, 0) << korvic_last_error();
        std::thread cancel([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            korvic_disconnect();
        });
        auto t0 = clock_type::now();
        uint8_t buf[16];
        int rc = 0;
        while ((rc = korvic_channel_read_stderr(unsigned(ch), buf, sizeof buf, 4000)) == 0) {
            // after EOF: 0 until the wait for the rest is cancelled
        }
        long ms = ms_since(t0);
        cancel.join();
        EXPECT_EQ(rc, KORVIC_ERR_CONN);
        EXPECT_STREQ(korvic_last_error(), "channel_read_stderr: cancelled");
        EXPECT_LT(ms, 300 + 1000);
    }
}

// A one-connection TCP echo server on 127.0.0.1: echoes until EOF, then closes.
struct echo_server {
    int fd = -1;
    int port = 0;
    std::thread t;
    echo_server()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "echo server: " << strerror(errno);
            return;
        }
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            for (;;) {
                long n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                if (write(c, buf, size_t(n)) != n) break;
            }
            close(c);
        });
    }
    ~echo_server()
    {
        shutdown(fd, SHUT_RDWR);
        if (t.joinable()) t.join();
        close(fd);
    }
};

TEST_F(Sshd, DirectTcpipEchoesUntilEof)
{
    echo_server e;
    ASSERT_NE(e.port, 0);
    int ch = korvic_tcpip_open("127.0.0.1", e.port);
    ASSERT_GE(ch, 0) << korvic_last_error();
    std::string sent;
    for (int i = 0; i < 20000; i++) sent += std::to_string(i) + ",";
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>(sent.data()), int(sent.size())),
              int(sent.size()));
    EXPECT_EQ(korvic_channel_send_eof(unsigned(ch)), 0);
    drained d = drain(ch);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, sent);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: not a session channel");
    EXPECT_EQ(korvic_channel_window_change(unsigned(ch), 80, 24), KORVIC_ERR_STATE);
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, DirectTcpipToAClosedPortIsRefusedWithTheServersReason)
{
    int port = harness::free_port();
    EXPECT_EQ(korvic_tcpip_open("127.0.0.1", port), KORVIC_ERR_STATE);
    std::string e = korvic_last_error();
    EXPECT_EQ(e.rfind("tcpip_open: refused (", 0), 0u) << e;
    EXPECT_EQ(e.back(), ')') << e;
    // The refused slot is free again: eight opens still fit.
    int ch = korvic_exec_open("true");
    EXPECT_EQ(ch, 0) << korvic_last_error();
    korvic_channel_close(unsigned(ch));
    EXPECT_EQ(korvic_is_connected(), 1);
}

TEST_F(Sshd, TableFullOfStreamSlots)
{
    std::vector<int> slots;
    for (int i = 0; i < CHAN_MAX; i++) {
        int ch = korvic_exec_open("cat");   // ends at the EOF that closing sends
        ASSERT_EQ(ch, i) << korvic_last_error();
        slots.push_back(ch);
    }
    EXPECT_EQ(korvic_exec_open("true"), KORVIC_ERR_CHAN_FULL);
    EXPECT_STREQ(korvic_last_error(), "exec_open: table full (8)");
    EXPECT_EQ(korvic_tcpip_open("127.0.0.1", 9), KORVIC_ERR_CHAN_FULL);
    EXPECT_STREQ(korvic_last_error(), "tcpip_open: table full (8)");
    korvic_channel_close(3);
    // Slot 3 is free once the server's CLOSE for it came back.
    int ch = korvic_exec_open("exit 6");
    EXPECT_EQ(ch, 3) << korvic_last_error();
    drained d = drain(ch);
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 6);
    for (int i = 0; i < CHAN_MAX; i++) korvic_channel_close(unsigned(i));
}

TEST_F(Sshd, StreamCallsOnAPlainSlotAndBadArguments)
{
    int plain = korvic_channel_open();
    ASSERT_GE(plain, 0) << korvic_last_error();
    uint8_t buf[8];
    EXPECT_EQ(korvic_channel_read_stderr(unsigned(plain), buf, sizeof buf, 50), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_read_stderr: not a stream channel");
    EXPECT_EQ(korvic_channel_window_change(unsigned(plain), 80, 24), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "window_change: not a stream session channel");
    EXPECT_EQ(korvic_channel_exit_status(unsigned(plain)), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: not yet known");
    EXPECT_EQ(korvic_channel_send_eof(unsigned(plain)), 0);   // any confirmed session slot
    int ch = korvic_exec_open("cat");
    ASSERT_GE(ch, 0) << korvic_last_error();
    EXPECT_EQ(korvic_exec(unsigned(ch), "true", 1000, 0), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exec: stream channel");
    EXPECT_EQ(korvic_channel_read(unsigned(ch), nullptr, 4, 50), KORVIC_ERR_ARG);
    EXPECT_EQ(korvic_channel_read_stderr(unsigned(ch), nullptr, 4, 50), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "channel_read_stderr: bad buffer");
    EXPECT_EQ(korvic_channel_window_change(unsigned(ch), -1, 24), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "window_change: bad size");
    korvic_channel_close(unsigned(ch));
    korvic_channel_close(unsigned(plain));
}

TEST_F(Streams, RefusedRequestsFreeTheirSlot)
{
    harness::sshd_server s;
    harness::sshd_options o;
    o.config = {"PermitTTY no", "DisableForwarding yes"};
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(login_key(s.port()));
    EXPECT_EQ(korvic_shell_open("xterm", 80, 24), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "shell_open: refused");
    EXPECT_EQ(korvic_tcpip_open("127.0.0.1", 22), KORVIC_ERR_STATE);
    std::string e = korvic_last_error();
    EXPECT_EQ(e.rfind("tcpip_open: refused", 0), 0u) << e;
    // Both slots are free again, and the connection is fine.
    int ch = korvic_exec_open("echo still here");
    EXPECT_EQ(ch, 0) << korvic_last_error();
    drained d = drain(ch);
    EXPECT_EQ(d.out, "still here\n");
    korvic_channel_close(unsigned(ch));
}

// ---- Dropbear ----

TEST_F(Streams, DropbearStatusesSignalsAndStdin)
{
    HARNESS_NEED_ROOT("Dropbear logs in the throwaway user");
    harness::dropbear_server s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(login_key(s.port()));
    check_statuses();
    int ch = korvic_exec_open("tr a-z A-Z");
    ASSERT_GE(ch, 0) << korvic_last_error();
    ASSERT_EQ(korvic_channel_write(unsigned(ch), reinterpret_cast<const uint8_t *>("hello"), 5), 5);
    EXPECT_EQ(korvic_channel_send_eof(unsigned(ch)), 0);
    drained d = drain(ch);
    EXPECT_EQ(d.out, "HELLO");
    EXPECT_EQ(korvic_channel_exit_status(unsigned(ch)), 0);
    korvic_channel_close(unsigned(ch));
}

// ---- The AsyncSSH script: repeated and unknown exit requests ----

TEST_F(Streams, AsyncsshExitRequestsFirstWinsUnknownSignalIs255)
{
    harness::asyncssh_server s;
    harness::asyncssh_options o;
    o.config = R"({"password": "pw", "exec": "script"})";
    ASSERT_TRUE(s.start(o));
    ASSERT_EQ(korvic_connect(harness::HOST, s.port(), nullptr, CONNECT_MS), 0) << korvic_last_error();
    ASSERT_EQ(korvic_auth_password("tester", "pw"), 0) << korvic_last_error();
    static const struct {
        const char *script;
        int status;
        const char *out, *err;
    } kCases[] = {
        {R"([["stdout","a"],["exit",3],["exit",4]])", 3, "a", ""},
        {R"([["signal","SEGV"],["exit",0]])", 128 + 11, "", ""},
        {R"([["signal","NOTASIGNAL"]])", 255, "", ""},
        {R"([["exit",4294967294]])", 255, "", ""},
        {R"([["stderr","e1"],["exit",1],["sleep",100],["stdout","late"]])", 1, "late", "e1"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.script);
        int st = -100;
        drained d = run_stream(c.script, &st);
        EXPECT_EQ(st, c.status) << korvic_last_error();
        EXPECT_EQ(d.out, c.out);
        EXPECT_EQ(d.err, c.err);
    }
    EXPECT_EQ(korvic_is_connected(), 1);
}

}   // namespace
