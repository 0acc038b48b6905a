// Key re-exchanges started by the client (RFC 4253 section 9) against real
// servers: OpenSSH's sshd, Dropbear and the AsyncSSH script, with their own
// re-key limits left far away. The client's limits are made small, so a few
// MiB of traffic take many exchanges; every byte that crosses is checked.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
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
using harness::sha256_hex;

namespace {

constexpr int CONNECT_MS = 15000;
constexpr size_t MiB = 1024 * 1024;

enum class peer { sshd, dropbear, asyncssh };

const char *peer_name(peer p)
{
    return p == peer::sshd ? "sshd" : p == peer::dropbear ? "dropbear" : "asyncssh";
}

// A command on a channel of its own (harness::run_on_new_channel) with this file's limits.
int run(const std::string &cmd, int limit_ms = 60000)
{
    return harness::run_on_new_channel(cmd, limit_ms, 0);
}

class ClientRekey : public ::testing::TestWithParam<peer> {
protected:
    std::unique_ptr<harness::server> srv;

    void SetUp() override
    {
        korvic_disconnect();
        korvic_set_timeouts(0, 15000, 0);
        peer p = GetParam();
        if (p == peer::dropbear) HARNESS_NEED_ROOT("Dropbear logs in the throwaway user");
        testing::AssertionResult up = testing::AssertionSuccess();
        if (p == peer::sshd) {
            auto s = std::make_unique<harness::sshd_server>();
            harness::sshd_options o;
            o.config = {"Subsystem cat /bin/cat"};
            up = s->start(o);
            srv = std::move(s);
        } else if (p == peer::dropbear) {
            auto s = std::make_unique<harness::dropbear_server>();
            up = s->start();
            srv = std::move(s);
        } else {
            auto s = std::make_unique<harness::asyncssh_server>();
            harness::asyncssh_options o;
            o.config = R"({"password": "pw"})";
            up = s->start(o);
            srv = std::move(s);
        }
        ASSERT_TRUE(up);
    }
    void TearDown() override
    {
        korvic_disconnect();
        korvic_set_timeouts(0, 30000, 0);
        C.rekey_bytes = REKEY_BYTES_DEFAULT;
        C.rekey_packets = REKEY_PACKETS_DEFAULT;
        C.rekey_interval_ms = REKEY_INTERVAL_MS_DEFAULT;
        srv.reset();
    }
    testing::AssertionResult login()
    {
        if (GetParam() != peer::asyncssh) return harness::login_key(srv->port(), CONNECT_MS);
        int rc = korvic_connect(harness::HOST, srv->port(), nullptr, CONNECT_MS);
        if (rc != 0) return testing::AssertionFailure() << "connect " << rc << ": " << korvic_last_error();
        rc = korvic_auth_password("tester", "pw");
        if (rc != 0) return testing::AssertionFailure() << "auth " << rc << ": " << korvic_last_error();
        return testing::AssertionSuccess();
    }
};

// 6 MiB of output with a re-exchange every 128 KiB received: the output
// arrives whole, its SHA-256 equal to the server's own.
TEST_P(ClientRekey, AfterBytesReceivedOutputArrivesWhole)
{
    C.rekey_bytes = 128 * 1024;
    ASSERT_TRUE(login());
    uint32_t before = C.kex_count;
    const std::string cmd = "seq 1 1000000 | head -c 6291456";
    ASSERT_EQ(run(cmd), 0) << korvic_last_error() << " (" << C.disc_reason << ")";
    ASSERT_EQ(C.exec_out.len, 6 * MiB);
    std::string local = sha256_hex(C.exec_out.data, C.exec_out.len);
    ASSERT_EQ(run("(" + cmd + ") | sha256sum"), 0) << korvic_last_error();
    EXPECT_EQ(std::string(korvic_exec_stdout()).substr(0, 64), local);
    // Up to a window of data keeps coming while an exchange runs, so the
    // count depends on timing; the servers' own limits are far away.
    EXPECT_GE(C.kex_count, before + 2) << "the client re-keyed";
    EXPECT_EQ(korvic_is_connected(), 1);
}

// Every 40 packets sent: many small commands, each answered in full.
TEST_P(ClientRekey, AfterPacketsSentEveryCommandAnswers)
{
    C.rekey_packets = 40;
    ASSERT_TRUE(login());
    uint32_t before = C.kex_count;
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(run("echo out" + std::to_string(i) + "; echo err" + std::to_string(i) + " >&2; exit " +
                      std::to_string(i % 7)),
                  i % 7)
            << korvic_last_error();
        EXPECT_EQ(std::string(korvic_exec_stdout()), "out" + std::to_string(i) + "\n");
        EXPECT_EQ(std::string(korvic_exec_stderr()), "err" + std::to_string(i) + "\n");
    }
    EXPECT_GE(C.kex_count, before + 5);
    EXPECT_EQ(korvic_is_connected(), 1);
}

// After a short time under one key: the keepalive-driven check re-keys an
// idle connection, and it stays usable.
TEST_P(ClientRekey, AfterTimeTheConnectionStaysUsable)
{
    ASSERT_TRUE(login());
    C.rekey_interval_ms = 300;
    uint32_t before = C.kex_count;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(run("sleep 0.4; echo tick"), 0) << korvic_last_error();
        EXPECT_STREQ(korvic_exec_stdout(), "tick\n");
    }
    EXPECT_GE(C.kex_count, before + 2);
}

// Once the keys of an exchange are in force, nothing that made them stays:
// not K, not our private value, not the spare direction states. Checked after
// the first exchange and after one the client started.
TEST_P(ClientRekey, AgreementSecretsAreGoneOnceTheKeysAreInForce)
{
    ASSERT_TRUE(login());
    static const uint8_t zero[sizeof(dir_state)] = {};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(C.shared_secret.len, 0u);
        EXPECT_EQ(C.shared_secret.data, nullptr);
        EXPECT_EQ(memcmp(C.x25519_private, zero, sizeof C.x25519_private), 0);
        EXPECT_EQ(memcmp(&C.dir_in_next, zero, sizeof C.dir_in_next), 0);
        EXPECT_EQ(memcmp(&C.dir_out_next, zero, sizeof C.dir_out_next), 0);
        EXPECT_NE(C.dir_in.cipher, 0u);
        // A re-exchange started by the client, then a command under its keys.
        uint32_t before = C.kex_count;
        C.rekey_packets = 1;
        ASSERT_EQ(run("echo one"), 0) << korvic_last_error();
        C.rekey_packets = REKEY_PACKETS_DEFAULT;
        ASSERT_EQ(run("echo two"), 0) << korvic_last_error();
        EXPECT_STREQ(korvic_exec_stdout(), "two\n");
        EXPECT_GT(C.kex_count, before);
    }
}

// 4 MiB written into a running command while the client re-keys every
// 128 KiB sent: each write waits out the exchanges it starts, and the
// command's SHA-256 of what it read equals ours.
TEST_P(ClientRekey, AfterBytesSentInputArrivesWhole)
{
    C.rekey_bytes = 128 * 1024;
    ASSERT_TRUE(login());
    uint32_t before = C.kex_count;
    std::vector<uint8_t> data(4 * MiB);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + (i >> 12));
    int ch = korvic_channel_open();
    ASSERT_GE(ch, 0) << korvic_last_error();
    int exec_rc = 0;
    std::string exec_err;
    std::thread command([&] {
        exec_rc = korvic_exec(unsigned(ch), "head -c 4194304 | sha256sum", 60000, 0);
        exec_err = korvic_last_error();
    });
    // The data goes after the exec request, so the command reads all of it.
    for (int started = 0; !started;) {
        lock_c(C);
        started = C.exec_chan == ch;
        unlock_c(C);
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t sent = 0;
    while (sent < data.size()) {
        size_t n = std::min(data.size() - sent, MiB);
        int rc = korvic_channel_write(unsigned(ch), data.data() + sent, int(n));
        if (rc <= 0) {
            ADD_FAILURE() << "channel_write " << rc << ": " << korvic_last_error();
            break;
        }
        sent += size_t(rc);   // a short write goes on from where it stopped
    }
    command.join();
    korvic_channel_close(unsigned(ch));
    ASSERT_EQ(exec_rc, 0) << exec_err << " (" << C.disc_reason << ")";
    EXPECT_EQ(std::string(korvic_exec_stdout()).substr(0, 64), sha256_hex(data.data(), data.size()));
    EXPECT_GE(C.kex_count, before + 2) << "the client re-keyed";
    EXPECT_EQ(korvic_is_connected(), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientRekey, ::testing::Values(peer::sshd, peer::dropbear, peer::asyncssh),
                         [](const ::testing::TestParamInfo<peer> &info) {
                             return std::string(peer_name(info.param));
                         });

// 4 MiB written through sshd's cat subsystem with a re-exchange every
// 128 KiB either way: what comes back is byte for byte what went out.
TEST(ClientRekeySshd, CatSubsystemEchoesEveryByteAcrossExchanges)
{
    korvic_disconnect();
    korvic_set_timeouts(0, 15000, 0);
    harness::sshd_server s;
    harness::sshd_options o;
    o.config = {"Subsystem cat /bin/cat"};
    ASSERT_TRUE(s.start(o));
    C.rekey_bytes = 128 * 1024;
    ASSERT_EQ(korvic_connect(harness::HOST, s.port(), nullptr, CONNECT_MS), 0) << korvic_last_error();
    ASSERT_EQ(korvic_auth_key(harness::test_user().name.c_str(),
                              harness::user_key(key_type::ed25519).text.c_str(), nullptr),
              0)
        << korvic_last_error();
    uint32_t before = C.kex_count;
    int ch = korvic_subsystem_open("cat");
    ASSERT_GE(ch, 0) << korvic_last_error();
    const std::vector<uint8_t> data = harness::cat_pattern(4 * MiB);
    std::vector<uint8_t> back;
    ASSERT_NO_FATAL_FAILURE(harness::echo_through_cat(unsigned(ch), data, MiB, MiB, &back));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_GE(C.kex_count, before + 2) << "the client re-keyed";
    EXPECT_EQ(korvic_is_connected(), 1);
    korvic_disconnect();
    C.rekey_bytes = REKEY_BYTES_DEFAULT;
    korvic_set_timeouts(0, 30000, 0);
}

}  // namespace
