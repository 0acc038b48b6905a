// Channels, data, remote commands and the server's channel messages through
// the public API against real servers: OpenSSH's sshd (with a subsystem that
// runs cat, and re-keying every 256 KiB), Dropbear, and the AsyncSSH script
// for exit signals and output after the exit status. Where the API shows too
// little (output past 65535 bytes, the slot table, the re-key count) the tests
// read the record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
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
using harness::sha256_hex;

namespace {

constexpr int CONNECT_MS = 15000;
constexpr size_t MiB = 1024 * 1024;

std::string collected_out() { return std::string(reinterpret_cast<const char *>(C.exec_out.data), C.exec_out.len); }

// A command on a channel of its own (harness::run_on_new_channel) with this file's limits.
int run(const std::string &cmd, int limit_ms = 20000, int cap = 0)
{
    return harness::run_on_new_channel(cmd, limit_ms, cap);
}

// The remote side's SHA-256 of what cmd prints.
std::string remote_sha256(const std::string &cmd)
{
    EXPECT_EQ(run("(" + cmd + ") | sha256sum"), 0);
    return std::string(korvic_exec_stdout()).substr(0, 64);
}

class Channels : public harness::connection_test {};

// ---- OpenSSH's sshd: one server for the suite, with a subsystem running cat
// and one that prints a line and ends ----

class Sshd : public harness::sshd_suite {
protected:
    static void SetUpTestSuite() { start({"Subsystem cat /bin/cat", "Subsystem hello /bin/echo hi"}); }
};

TEST_F(Sshd, ExecKeepsStdoutStderrAndStatusApart)
{
    EXPECT_EQ(run("printf ab; printf 'to err' >&2; exit 3"), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "ab");
    EXPECT_STREQ(korvic_exec_stderr(), "to err");
    EXPECT_EQ(run("true"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "");
    EXPECT_STREQ(korvic_exec_stderr(), "");
}

TEST_F(Sshd, KilledCommandReturns127)
{
    EXPECT_EQ(run("printf x; kill -KILL $$"), 127);
    EXPECT_STREQ(korvic_exec_stdout(), "x");
}

TEST_F(Sshd, TimeLimitReturns124WithOutputSoFar)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(run("printf early; sleep 5", 500), 124);
    EXPECT_LT(ms_since(t0), 4000);
    EXPECT_STREQ(korvic_exec_stdout(), "early");
}

TEST_F(Sshd, CapReturns125AndKeepsTheOutput)
{
    EXPECT_EQ(run("printf '%0100d' 0; sleep 1; exit 0", 20000, 10), 125);
    EXPECT_EQ(C.exec_out.len, 100u);
    EXPECT_EQ(run("echo still fine"), 0) << "the session survives a command cut off by the cap";
    EXPECT_STREQ(korvic_exec_stdout(), "still fine\n");
}

TEST_F(Sshd, BackgroundChildHoldingOutputReturnsTheStatusAtTheLimit)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(run("(sleep 10 &); exit 0", 1000), 0);
    long ms = ms_since(t0);
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 5000);
}

TEST_F(Sshd, ArgvRoundTripsQuotesSpacesAndMetacharacters)
{
    const std::vector<std::string> args = {
        "it's", "two words", "", "$HOME", "`id`", "$(id)", "\"dq\"", "back\\slash", "a;b|c&d", "*?[x]",
        "'", "''", "tab\there", "new\nline", "~", "-n", "#hash", "!bang", "{a,b}", "<in >out",
    };
    std::vector<const char *> argv = {"printf", "[%s]\\n"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    int ch = korvic_channel_open();
    ASSERT_GE(ch, 0) << korvic_last_error();
    EXPECT_EQ(korvic_exec_argv(ch, argv.data(), int(argv.size()), 20000, 0), 0) << korvic_exec_stderr();
    std::string want;
    for (const std::string &a : args) want += "[" + a + "]\n";
    EXPECT_EQ(std::string(korvic_exec_stdout()), want);
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, EightChannelsAndANinthIsRefusedWithNothingSent)
{
    for (int i = 0; i < CHAN_MAX; i++) ASSERT_EQ(korvic_channel_open(), i) << korvic_last_error();
    uint32_t seq = C.tx_seq;
    EXPECT_EQ(korvic_channel_open(), -7);
    EXPECT_STREQ(korvic_last_error(), "channel: table full (8)");
    EXPECT_EQ(C.tx_seq, seq);
    // Every one of them works.
    for (int i = 0; i < CHAN_MAX; i++) {
        std::string cmd = "echo " + std::to_string(i);
        EXPECT_EQ(korvic_exec(unsigned(i), cmd.c_str(), 20000, 0), 0);
        EXPECT_EQ(std::string(korvic_exec_stdout()), std::to_string(i) + "\n");
    }
}

TEST_F(Sshd, SftpSubsystemAnswersVersion)
{
    int ch = korvic_subsystem_open("sftp");
    ASSERT_GE(ch, 0) << korvic_last_error();
    // SSH_FXP_INIT, version 3 (draft-ietf-secsh-filexfer-02 section 4)
    const uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    EXPECT_EQ(korvic_channel_write(unsigned(ch), init, sizeof init), int(sizeof init));
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < 9) {
        int n = korvic_channel_read(unsigned(ch), buf, sizeof buf, 5000);
        ASSERT_GT(n, 0) << korvic_last_error();
        got.insert(got.end(), buf, buf + n);
    }
    uint32_t len = uint32_t(got[0]) << 24 | uint32_t(got[1]) << 16 | uint32_t(got[2]) << 8 | got[3];
    EXPECT_GE(len, 5u);
    EXPECT_EQ(got[4], 2) << "SSH_FXP_VERSION";
    EXPECT_EQ(got[8], 3) << "version 3";
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, UnknownSubsystemIsRefused)
{
    EXPECT_EQ(korvic_subsystem_open("no-such-subsystem"), -2);
    EXPECT_STREQ(korvic_last_error(), "subsystem: refused");
    EXPECT_EQ(run("echo ok"), 0) << "the session goes on";
}

// sshd keeps a session the server closed until the client's CLOSE comes
// back, and allows 10 (MaxSessions): the client must answer every CLOSE. The
// line, the EOF and the CLOSE often come in one read: the line is kept.
TEST_F(Sshd, OutputBeforeTheServersCloseIsReadAndTheCloseAnswered)
{
    for (int i = 0; i < 14; i++) {
        SCOPED_TRACE(i);
        int ch = korvic_subsystem_open("hello");
        ASSERT_GE(ch, 0) << korvic_last_error();
        std::string got;
        uint8_t buf[64];
        int n;
        while ((n = korvic_channel_read(unsigned(ch), buf, sizeof buf, 5000)) > 0) got.append((char *)buf, size_t(n));
        EXPECT_EQ(n, 0) << korvic_last_error();
        EXPECT_EQ(got, "hi\n");
        korvic_channel_close(unsigned(ch));
    }
    EXPECT_EQ(run("echo still"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "still\n");
}

// 64 MiB of random bytes through cat and back: written at most 1 MiB at a
// time, with what has come back read between writes.
TEST_F(Sshd, SixtyFourMiBThroughCatSubsystem)
{
    int ch = korvic_subsystem_open("cat");
    ASSERT_GE(ch, 0) << korvic_last_error();
    std::vector<uint8_t> data(64 * MiB);
    std::mt19937_64 rng(20261222);
    for (size_t i = 0; i < data.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    std::vector<uint8_t> back;
    back.reserve(data.size());
    std::vector<uint8_t> buf(1 * MiB);
    auto drain = [&](int timeout_ms) {
        int n = korvic_channel_read(unsigned(ch), buf.data(), int(buf.size()), timeout_ms);
        if (n > 0) back.insert(back.end(), buf.begin(), buf.begin() + n);
        return n;
    };
    // Both windows together hold about 4 MiB; what is in flight stays well
    // under that, or the write would wait for window that only a read frees.
    size_t sent = 0;
    while (sent < data.size()) {
        while (sent - back.size() > 2 * MiB) ASSERT_GT(drain(10000), 0) << korvic_last_error();
        size_t chunk = std::min(data.size() - sent, MiB);
        ASSERT_EQ(korvic_channel_write(unsigned(ch), data.data() + sent, int(chunk)), int(chunk))
            << korvic_last_error();
        sent += chunk;
        drain(1);
    }
    while (back.size() < data.size()) ASSERT_GT(drain(10000), 0) << korvic_last_error();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "bytes differ";
    korvic_channel_close(unsigned(ch));
}

TEST_F(Sshd, TwelveMiBOfOutputIsCollectedWhole)
{
    const std::string cmd = "seq 1 3000000 | head -c 12582912";
    auto t0 = clock_type::now();
    EXPECT_EQ(run(cmd, 60000), 0);
    long ms = ms_since(t0);
    ASSERT_EQ(C.exec_out.len, 12582912u);
    std::string local = sha256_hex(C.exec_out.data, C.exec_out.len);
    EXPECT_EQ(local, remote_sha256(cmd));
    RecordProperty("exec_12MiB_ms", int(ms));
}

TEST_F(Sshd, FortyMiBOverTheDefaultCapReturns125Early)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(run("yes 0123456789abcdef | head -c 41943040", 120000), 125);
    long ms = ms_since(t0);
    size_t got = C.exec_out.len + C.exec_err.len;
    EXPECT_GT(got, 16 * MiB);
    EXPECT_LE(got, 16 * MiB + CHAN_WINDOW) << "memory stays within the cap and one window";
    EXPECT_LT(ms, 60000) << "did not wait out the limit";
    EXPECT_EQ(run("echo after"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "after\n");
}

// After a command over the cap the server still delivers what was in flight,
// then its CLOSE: that CLOSE frees the slot, without korvic_channel_close.
TEST_F(Sshd, ServersCloseFreesTheChannelOfACommandOverTheCap)
{
    for (int i = 0; i < CHAN_MAX + 2; i++) {
        SCOPED_TRACE(i);
        int ch = korvic_channel_open();
        ASSERT_GE(ch, 0) << korvic_last_error();
        EXPECT_EQ(korvic_exec(unsigned(ch), "yes", 20000, int(MiB)), 125);
    }
}

// A command that timed out still sends its output and exit status when it
// ends; they must not end or feed the next command.
TEST_F(Sshd, LateExitStatusOfATimedOutCommandIsIgnored)
{
    ASSERT_EQ(korvic_channel_open(), 0) << korvic_last_error();
    EXPECT_EQ(korvic_exec(0, "sleep 1; echo late; exit 7", 300, 0), 124);
    EXPECT_EQ(korvic_exec(0, "true", 1000, 0), -2) << "one command per channel";
    EXPECT_STREQ(korvic_last_error(), "exec: channel closed");
    ASSERT_EQ(korvic_channel_open(), 1) << korvic_last_error();
    EXPECT_EQ(korvic_exec(1, "sleep 2; echo mine; exit 3", 20000, 0), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "mine\n");
    EXPECT_EQ(C.chans[0].in_use, 0u) << "the old command's CLOSE came during the second one";
}

// The number of a channel closed before the server's CLOSE is not reused
// until that CLOSE is in (RFC 4254 section 5.3).
TEST_F(Sshd, ClosedNumberIsReusedOnlyAfterTheServersClose)
{
    ASSERT_EQ(korvic_channel_open(), 0);
    EXPECT_EQ(korvic_exec(0, "sleep 1; echo late; exit 7", 300, 0), 124);
    korvic_channel_close(0);
    ASSERT_EQ(korvic_channel_open(), 1) << korvic_last_error();
    EXPECT_EQ(C.chans[0].close_owed, 1u) << "taken at once, without waiting for 0";
    EXPECT_EQ(korvic_exec(1, "sleep 2; echo mine; exit 3", 20000, 0), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "mine\n");
    EXPECT_EQ(chan_owes(C.chans[0]), 0) << "the late CLOSE arrived during the second command";
    korvic_channel_close(1);

    // With every other slot taken the open waits for the owed CLOSE.
    for (int i = 0; i < CHAN_MAX; i++) ASSERT_EQ(korvic_channel_open(), i) << korvic_last_error();
    EXPECT_EQ(korvic_exec(3, "sleep 1; exit 7", 200, 0), 124);
    korvic_channel_close(3);
    EXPECT_EQ(C.chans[3].close_owed, 1u);
    ASSERT_EQ(korvic_channel_open(), 3) << korvic_last_error();
    EXPECT_EQ(korvic_exec(3, "echo reused", 20000, 0), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "reused\n");
    EXPECT_EQ(korvic_is_connected(), 1);
}

TEST_F(Sshd, ClosingAnUnconfirmedOpenClosesItWhenConfirmed)
{
    // An open whose deadline is already gone: sent, never waited for.
    ASSERT_EQ(chan_open_session(C, deadline_after(0)), -10) << korvic_last_error();
    ASSERT_EQ(C.chans[0].confirmed, 0u);
    korvic_channel_close(0);
    EXPECT_EQ(C.chans[0].confirm_owed, 1u);
    EXPECT_EQ(run("echo next"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "next\n");
    EXPECT_EQ(chan_owes(C.chans[0]), 0) << "confirmed, closed and the CLOSE returned";
    EXPECT_EQ(korvic_channel_open(), 0);
}

TEST_F(Sshd, ReconnectThenExec)
{
    EXPECT_EQ(run("echo one"), 0);
    korvic_disconnect();
    EXPECT_EQ(korvic_reconnect(0), 0) << korvic_last_error();
    EXPECT_EQ(run("echo two"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "two\n");
}

// ---- sshd re-keying every 256 KiB ----

class SshdRekey : public Channels {
protected:
    harness::sshd_server s;
};

std::string seq_text(size_t n)
{
    std::string t;
    for (long i = 1; t.size() < n; i++) t += std::to_string(i) + "\n";
    t.resize(n);
    return t;
}

TEST_F(SshdRekey, ManyExecsAndCatAcrossServerRekeys)
{
    harness::sshd_options o;
    o.config = {"RekeyLimit 256K", "Subsystem cat /bin/cat"};
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(login_key(s.port()));
    const size_t n = 300 * 1024;
    const std::string want = seq_text(n);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run("seq 1 100000 | head -c " + std::to_string(n) + "; echo err" + std::to_string(i) + " >&2"),
                  0)
            << korvic_last_error();
        EXPECT_TRUE(collected_out() == want);
        EXPECT_EQ(std::string(korvic_exec_stderr()), "err" + std::to_string(i) + "\n");
    }
    int ch = korvic_subsystem_open("cat");
    ASSERT_GE(ch, 0) << korvic_last_error();
    const std::vector<uint8_t> data = harness::cat_pattern(4 * MiB);
    std::vector<uint8_t> back;
    ASSERT_NO_FATAL_FAILURE(harness::echo_through_cat(unsigned(ch), data, MiB, MiB, &back));
    EXPECT_TRUE(back == data);
    EXPECT_GE(C.kex_count, 10u) << "the server re-keyed";
    EXPECT_EQ(korvic_is_connected(), 1);
}

// ---- The AsyncSSH script: what sshd cannot be told to do ----

class Async : public Channels {
protected:
    static std::unique_ptr<harness::asyncssh_server> s;
    static void SetUpTestSuite()
    {
        harness::asyncssh_options o;
        o.config = R"({"password": "pw", "exec": "script"})";
        s = harness::suite_asyncssh(o);
    }
    static void TearDownTestSuite() { s.reset(); }
    void SetUp() override
    {
        Channels::SetUp();
        ASSERT_TRUE(s) << "the AsyncSSH server did not start";
        ASSERT_EQ(korvic_connect(harness::HOST, s->port(), nullptr, CONNECT_MS), 0) << korvic_last_error();
        ASSERT_EQ(korvic_auth_password("tester", "pw"), 0) << korvic_last_error();
    }
};
std::unique_ptr<harness::asyncssh_server> Async::s;

TEST_F(Async, OutputAfterTheExitStatusIsCollected)
{
    EXPECT_EQ(run(R"([["stdout","before "],["exit",4],["sleep",200],["stdout","after"],["stderr","late err"],)"
                  R"(["eof"],["sleep",100],["close"]])"),
              4);
    EXPECT_STREQ(korvic_exec_stdout(), "before after");
    EXPECT_STREQ(korvic_exec_stderr(), "late err");
}

TEST_F(Async, ExitSignalReturns127)
{
    EXPECT_EQ(run(R"([["stdout","x"],["signal","TERM"],["stdout","y"]])"), 127);
    EXPECT_STREQ(korvic_exec_stdout(), "xy");
}

TEST_F(Async, CloseWithoutExitStatusReturns124AtTheLimit)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(run(R"([["stdout","x"],["eof"],["close"]])", 700), 124);
    EXPECT_GE(ms_since(t0), 650);
    EXPECT_STREQ(korvic_exec_stdout(), "x");
}

// Past the cap after the status the output is not whole: 125 at once.
TEST_F(Async, OutputPastTheCapAfterTheStatusIs125)
{
    auto t0 = clock_type::now();
    EXPECT_EQ(run(R"([["exit",0],["drain"],["stdout","0123456789abcdef"],["sleep",8000]])", 20000, 10), 125);
    EXPECT_LT(ms_since(t0), 6000);
}

// ---- Dropbear ----

class Dropbear : public Channels {
protected:
    static std::unique_ptr<harness::dropbear_server> s;
    static void SetUpTestSuite()
    {
        if (!harness::is_root()) return;
        s = harness::suite_dropbear();
    }
    static void TearDownTestSuite() { s.reset(); }
    void SetUp() override
    {
        HARNESS_NEED_ROOT("Dropbear logs in the throwaway user");
        Channels::SetUp();
        ASSERT_TRUE(s) << "dropbear did not start";
        ASSERT_TRUE(login_key(s->port()));
    }
};
std::unique_ptr<harness::dropbear_server> Dropbear::s;

TEST_F(Dropbear, ExecStatusSignalAndLimit)
{
    EXPECT_EQ(run("printf ab; printf 'to err' >&2; exit 3"), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "ab");
    EXPECT_STREQ(korvic_exec_stderr(), "to err");
    EXPECT_EQ(run("kill -KILL $$"), 127);
    EXPECT_EQ(run("printf early; sleep 5", 500), 124);
    EXPECT_STREQ(korvic_exec_stdout(), "early");
    const char *argv[] = {"printf", "[%s]", "it's", "a b", "$(id)"};
    int ch = korvic_channel_open();
    ASSERT_GE(ch, 0);
    EXPECT_EQ(korvic_exec_argv(ch, argv, 5, 20000, 0), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "[it's][a b][$(id)]");
    korvic_channel_close(unsigned(ch));
}

TEST_F(Dropbear, TwelveMiBAndTheCap)
{
    const std::string cmd = "seq 1 3000000 | head -c 12582912";
    EXPECT_EQ(run(cmd, 60000), 0);
    ASSERT_EQ(C.exec_out.len, 12582912u);
    std::string local = sha256_hex(C.exec_out.data, C.exec_out.len);
    EXPECT_EQ(local, remote_sha256(cmd));
    EXPECT_EQ(run("yes 0123456789abcdef | head -c 41943040", 120000), 125);
    EXPECT_LE(C.exec_out.len + C.exec_err.len, 16 * MiB + CHAN_WINDOW);
    EXPECT_EQ(run("echo after"), 0);
    EXPECT_STREQ(korvic_exec_stdout(), "after\n");
}

TEST_F(Dropbear, EightChannelsAndLateStatus)
{
    for (int i = 0; i < CHAN_MAX; i++) ASSERT_EQ(korvic_channel_open(), i) << korvic_last_error();
    EXPECT_EQ(korvic_channel_open(), -7);
    EXPECT_EQ(korvic_exec(0, "sleep 1; echo late; exit 7", 300, 0), 124);
    EXPECT_EQ(korvic_exec(1, "sleep 2; echo mine; exit 3", 20000, 0), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "mine\n");
}

}   // namespace
