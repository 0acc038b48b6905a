// User authentication through the public API against real servers: OpenSSH's
// sshd for public keys, passwords, partial success and reconnection, and the
// AsyncSSH script for keyboard-interactive, banners and the password fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/conn.h"
#include "harness.h"
#include "korvic.h"
#include "testutil.h"

using harness::key_type;

namespace {

constexpr int CONNECT_MS = 15000;

// Every test starts and ends without a connection or stored credentials.
class Auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvic_disconnect();
        korvic_set_timeouts(0, 10000, 0);
        C.auth_method = 0;
    }
    void TearDown() override
    {
        korvic_disconnect();
        korvic_set_timeouts(0, 30000, 0);
        C.auth_method = 0;
    }
};

testing::AssertionResult connect_to(int port)
{
    int rc = korvic_connect(harness::HOST, port, nullptr, CONNECT_MS);
    if (rc == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "connect " << rc << ": " << korvic_last_error();
}

// The connection is authenticated and usable: a command runs on it.
testing::AssertionResult command_runs()
{
    int ch = korvic_channel_open();
    if (ch < 0) return testing::AssertionFailure() << "channel_open " << ch << ": " << korvic_last_error();
    int st = korvic_exec(unsigned(ch), "echo authenticated", 20000, 0);
    if (st != 0) return testing::AssertionFailure() << "exec " << st << ": " << korvic_last_error();
    if (std::string(korvic_exec_stdout()) != "authenticated\n")
        return testing::AssertionFailure() << "stdout '" << korvic_exec_stdout() << "'";
    return testing::AssertionSuccess();
}

bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// ---- OpenSSH sshd: public keys ----

const key_type kKeyTypes[] = {key_type::ed25519, key_type::rsa2048, key_type::rsa4096};

TEST_F(Auth, SshdAcceptsEveryUserKeyPlainAndProtected)
{
    std::vector<const harness::key_pair *> keys;
    for (key_type t : kKeyTypes)
        for (bool pass : {false, true}) keys.push_back(&harness::user_key(t, pass));
    harness::sshd_options o;
    o.authorized = keys;
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    const std::string user = harness::test_user().name;
    for (const harness::key_pair *k : keys) {
        SCOPED_TRACE(std::string(harness::key_type_name(k->type)) + (k->passphrase.empty() ? "" : " protected"));
        korvic_disconnect();
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_key(user.c_str(), k->text.c_str(),
                                  k->passphrase.empty() ? nullptr : k->passphrase.c_str()),
                  0)
            << korvic_last_error();
        EXPECT_EQ(C.auth_method, 2u);
        EXPECT_TRUE(command_runs());
    }
}

TEST_F(Auth, SshdRefusesUnknownKey)
{
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    std::string dir = make_temp_dir("auth_unknown");
    harness::key_pair k = harness::make_key(key_type::ed25519, dir, "stranger");
    ASSERT_FALSE(k.path.empty());
    ASSERT_TRUE(connect_to(s.port()));
    EXPECT_EQ(korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), nullptr), -5);
    std::string err = korvic_last_error();
    EXPECT_TRUE(starts_with(err, "auth_key: server refused key (")) << err;
    EXPECT_NE(err.find("publickey"), std::string::npos) << err;
    // The refusal leaves the connection up for another try.
    EXPECT_EQ(korvic_is_connected(), 1);
    const harness::key_pair &known = harness::user_key(key_type::ed25519);
    EXPECT_EQ(korvic_auth_key(harness::test_user().name.c_str(), known.text.c_str(), nullptr), 0)
        << korvic_last_error();
    remove_tree(dir);
}

// RSA user keys sign with rsa-sha2-256 only: a server that takes only that
// algorithm accepts them, one that takes only rsa-sha2-512 refuses them.
TEST_F(Auth, SshdRsaKeysUseRsaSha256Only)
{
    static const struct {
        const char *algs;
        int rc;
    } kCases[] = {{"rsa-sha2-256", 0}, {"rsa-sha2-512", -5}};
    const harness::key_pair &k = harness::user_key(key_type::rsa2048);
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.algs);
        korvic_disconnect();
        harness::sshd_options o;
        o.config = {std::string("PubkeyAcceptedAlgorithms ") + t.algs};
        o.authorized = {&k};
        harness::sshd_server s;
        ASSERT_TRUE(s.start(o));
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), nullptr), t.rc)
            << korvic_last_error();
        if (t.rc == -5) EXPECT_TRUE(starts_with(korvic_last_error(), "auth_key: server refused key ("));
    }
}

TEST_F(Auth, WrongPassphraseIsMinusEight)
{
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(connect_to(s.port()));
    for (key_type t : {key_type::ed25519, key_type::rsa2048}) {
        SCOPED_TRACE(harness::key_type_name(t));
        const harness::key_pair &k = harness::user_key(t, true);
        EXPECT_EQ(korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), "not the passphrase"), -8);
        EXPECT_TRUE(starts_with(korvic_last_error(), "auth_key: ")) << korvic_last_error();
        EXPECT_EQ(korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), nullptr), -8);
    }
    EXPECT_EQ(korvic_is_connected(), 1);
}

// ---- OpenSSH sshd: passwords and partial success (the throwaway user) ----

TEST_F(Auth, SshdPassword)
{
    HARNESS_NEED_ROOT("password login as the throwaway user");
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    const harness::login_user &u = harness::test_user();
    ASSERT_TRUE(connect_to(s.port()));
    // Each wrong password costs one of sshd's six attempts, not two: the
    // fourth try on the same connection still gets in.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(korvic_auth_password(u.name.c_str(), "wrong password"), -5);
        std::string err = korvic_last_error();
        EXPECT_TRUE(starts_with(err, "auth failed (server offers: ")) << err;
        EXPECT_NE(err.find("password"), std::string::npos) << err;
    }
    EXPECT_EQ(korvic_auth_password(u.name.c_str(), u.password.c_str()), 0) << korvic_last_error();
    EXPECT_EQ(C.auth_method, 1u);
    EXPECT_TRUE(command_runs());
    EXPECT_EQ(korvic_auth_password(u.name.c_str(), u.password.c_str()), -2);
    EXPECT_STREQ(korvic_last_error(), "already authenticated (disconnect + reconnect to re-auth)");
}

// With two required methods the key earns only partial success: the FAILURE
// that says so is a refusal of the key request, and the password completes it.
TEST_F(Auth, SshdPartialSuccessCountsAsRefusal)
{
    HARNESS_NEED_ROOT("password login as the throwaway user");
    harness::sshd_options o;
    o.config = {"AuthenticationMethods publickey,password"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    const harness::login_user &u = harness::test_user();
    const harness::key_pair &k = harness::user_key(key_type::ed25519);
    ASSERT_TRUE(connect_to(s.port()));
    set_err("sentinel");
    EXPECT_EQ(korvic_auth_key(u.name.c_str(), k.text.c_str(), nullptr), -5);
    // the key passed (PK_OK) but its signed request is only a partial success
    EXPECT_STREQ(korvic_last_error(), "auth_key: server refused signed request (password)");
    EXPECT_STREQ(C.auth_methods, "password");
    EXPECT_EQ(C.authenticated, 0u);
    EXPECT_EQ(korvic_auth_password(u.name.c_str(), u.password.c_str()), 0) << korvic_last_error();
    EXPECT_TRUE(command_runs());
}

// ---- korvic_reconnect against sshd ----

TEST_F(Auth, SshdReconnectReplaysKeyAuthentication)
{
    const harness::key_pair &k = harness::user_key(key_type::rsa2048, true);
    harness::sshd_options o;
    o.authorized = {&k};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    const std::string user = harness::test_user().name;
    ASSERT_TRUE(connect_to(s.port()));
    ASSERT_EQ(korvic_auth_key(user.c_str(), k.text.c_str(), k.passphrase.c_str()), 0) << korvic_last_error();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        korvic_disconnect();
        ASSERT_EQ(korvic_reconnect(0), 0) << korvic_last_error();
        EXPECT_EQ(C.authenticated, 1u);
        EXPECT_EQ(std::string(C.key_text), k.text);
        EXPECT_EQ(std::string(C.key_passphrase), k.passphrase);
        EXPECT_TRUE(command_runs());
    }
    // The server forgets the key: the replay fails, the connection is torn
    // down and the refusal is the result.
    harness::write_authorized_keys(s.authorized_keys_path(), {});
    korvic_disconnect();
    EXPECT_EQ(korvic_reconnect(0), -5);
    EXPECT_TRUE(starts_with(korvic_last_error(), "auth_key: server refused key (")) << korvic_last_error();
    EXPECT_EQ(korvic_is_connected(), 0);
    EXPECT_EQ(C.sock, -1);
}

TEST_F(Auth, SshdReconnectReplaysPassword)
{
    HARNESS_NEED_ROOT("password login as the throwaway user");
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    const harness::login_user &u = harness::test_user();
    ASSERT_TRUE(connect_to(s.port()));
    ASSERT_EQ(korvic_auth_password(u.name.c_str(), u.password.c_str()), 0) << korvic_last_error();
    korvic_disconnect();
    ASSERT_EQ(korvic_reconnect(0), 0) << korvic_last_error();
    EXPECT_EQ(C.auth_method, 1u);
    EXPECT_TRUE(command_runs());

    // A refused attempt stores its password, and the last success's method
    // stays: the replay then sends the wrong password and fails.
    korvic_disconnect();
    ASSERT_TRUE(connect_to(s.port()));
    EXPECT_EQ(korvic_auth_password(u.name.c_str(), "wrong password"), -5);
    korvic_disconnect();
    EXPECT_EQ(korvic_reconnect(0), -5);
    EXPECT_TRUE(starts_with(korvic_last_error(), "auth failed (server offers: ")) << korvic_last_error();
    EXPECT_EQ(korvic_is_connected(), 0);
}

// ---- The AsyncSSH server: password, keyboard-interactive, banner ----

// Starts the script with config; the test fails when it does not come up.
testing::AssertionResult start_async(harness::asyncssh_server &s, const std::string &config)
{
    harness::asyncssh_options o;
    o.config = config;
    return s.start(o);
}

// A keyboard-interactive config: rounds of n prompts, every answer must be answer.
std::string kbd_config(const std::vector<int> &rounds, const std::string &answer, const std::string &extra = "")
{
    std::string r = "[";
    for (size_t i = 0; i < rounds.size(); i++) {
        r += (i ? "," : "");
        r += "{\"name\":\"Round " + std::to_string(i) + "\",\"instruction\":\"Answer all\",\"prompts\":[";
        for (int p = 0; p < rounds[i]; p++) r += (p ? "," : "") + std::string("[\"Q") + std::to_string(p) + ": \"," +
                                                 (p % 2 ? "true" : "false") + "]";
        r += "]}";
    }
    r += "]";
    return "{\"kbdint\":{\"rounds\":" + r + ",\"answer\":\"" + answer + "\"}" + extra + "}";
}

// AsyncSSH ends the connection (reason 7) on a second SERVICE_REQUEST, which
// every attempt sends: each attempt here gets its own connection.
TEST_F(Auth, AsyncPasswordAcceptedAndRefused)
{
    harness::asyncssh_server s;
    ASSERT_TRUE(start_async(s, R"({"user":"alice","password":"open-sesame"})"));
    static const struct {
        const char *user, *password;
        int rc;
    } kCases[] = {{"alice", "wrong", -5}, {"mallory", "open-sesame", -5}, {"alice", "", -5}, {"alice", "open-sesame", 0}};
    for (const auto &t : kCases) {
        SCOPED_TRACE(std::string(t.user) + " / " + t.password);
        korvic_disconnect();
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_password(t.user, t.password), t.rc) << korvic_last_error();
        if (t.rc == -5) EXPECT_STREQ(korvic_last_error(), "auth failed (server offers: password)");
    }
    EXPECT_EQ(C.auth_method, 1u);
    EXPECT_TRUE(command_runs());
}

// A refused password is tried again as the answer to every keyboard-interactive
// prompt when the server does not list "password"; while it lists it, the
// refusal stands (the password itself was wrong).
TEST_F(Auth, AsyncPasswordFallsBackToKeyboardInteractiveOnlyWithoutPassword)
{
    {
        korvic_disconnect();
        harness::asyncssh_server s;
        ASSERT_TRUE(start_async(s, kbd_config({1, 3}, "fallback-pw", R"(,"password":"another")")));
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_password("alice", "fallback-pw"), -5);
        std::string err = korvic_last_error();
        EXPECT_TRUE(starts_with(err, "auth failed (server offers: ")) << err;
        EXPECT_NE(err.find("password"), std::string::npos) << err;
        EXPECT_EQ(korvic_auth_keyboard_interactive("alice", "fallback-pw"), 0) << korvic_last_error();
        EXPECT_EQ(C.auth_method, 3u);
        EXPECT_TRUE(command_runs());
    }
    const std::string kConfigs[] = {
        kbd_config({2}, "fallback-pw", R"(,"offer_password":false)"),
    };
    for (const std::string &config : kConfigs) {
        SCOPED_TRACE(config);
        korvic_disconnect();
        harness::asyncssh_server s;
        ASSERT_TRUE(start_async(s, config));
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_password("alice", "fallback-pw"), 0) << korvic_last_error();
        EXPECT_EQ(C.auth_method, 1u);
        EXPECT_TRUE(command_runs());
        // korvic_reconnect replays the password call, fallback included.
        korvic_disconnect();
        ASSERT_EQ(korvic_reconnect(0), 0) << korvic_last_error();
        EXPECT_EQ(C.auth_method, 1u);
        EXPECT_TRUE(command_runs());
        // A wrong password fails both ways.
        korvic_disconnect();
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_password("alice", "nope"), -5);
        EXPECT_TRUE(starts_with(korvic_last_error(), "auth failed (server offers: ")) << korvic_last_error();
    }
}

TEST_F(Auth, AsyncKeyboardInteractivePromptCounts)
{
    for (int n : {0, 1, 3, 16}) {
        SCOPED_TRACE(std::to_string(n) + " prompts");
        korvic_disconnect();
        harness::asyncssh_server s;
        ASSERT_TRUE(start_async(s, kbd_config({n}, "the answer")));
        ASSERT_TRUE(connect_to(s.port()));
        EXPECT_EQ(korvic_auth_keyboard_interactive("alice", "the answer"), 0) << korvic_last_error();
        EXPECT_EQ(C.auth_method, 3u);
    }
}

TEST_F(Auth, AsyncKeyboardInteractiveWrongAnswerAndRounds)
{
    harness::asyncssh_server s;
    ASSERT_TRUE(start_async(s, kbd_config({2, 0, 3}, "a1")));
    ASSERT_TRUE(connect_to(s.port()));
    set_err("sentinel");
    EXPECT_EQ(korvic_auth_keyboard_interactive("alice", "a2"), -5);
    EXPECT_STREQ(korvic_last_error(), "auth failed (server offers: keyboard-interactive,password)");
    EXPECT_NE(std::string(C.auth_methods).find("keyboard-interactive"), std::string::npos) << C.auth_methods;
    EXPECT_EQ(korvic_is_connected(), 1);

    korvic_disconnect();
    ASSERT_TRUE(connect_to(s.port()));
    EXPECT_EQ(korvic_auth_keyboard_interactive("alice", "a1"), 0) << korvic_last_error();
    EXPECT_EQ(C.auth_method, 3u);
    EXPECT_TRUE(command_runs());
    // korvic_reconnect replays keyboard-interactive, every round again.
    korvic_disconnect();
    ASSERT_EQ(korvic_reconnect(0), 0) << korvic_last_error();
    EXPECT_EQ(C.auth_method, 3u);
    EXPECT_TRUE(command_runs());
}

TEST_F(Auth, AsyncSeventeenPromptsEndTheConnection)
{
    harness::asyncssh_server s;
    ASSERT_TRUE(start_async(s, kbd_config({17}, "x")));
    ASSERT_TRUE(connect_to(s.port()));
    EXPECT_EQ(korvic_auth_keyboard_interactive("alice", "x"), -6);
    EXPECT_STREQ(korvic_last_error(), "auth: bad INFO_REQUEST prompts");
    EXPECT_EQ(korvic_is_connected(), 0);

    // The password call's fallback meets the same prompts (the server does
    // not list "password", so the fallback runs).
    korvic_disconnect();
    harness::asyncssh_server s2;
    ASSERT_TRUE(start_async(s2, kbd_config({17}, "x", R"(,"offer_password":false)")));
    ASSERT_TRUE(connect_to(s2.port()));
    EXPECT_EQ(korvic_auth_password("alice", "x"), -6);
    EXPECT_STREQ(korvic_last_error(), "auth: bad INFO_REQUEST prompts");   // a fault, not a refusal
    EXPECT_EQ(korvic_is_connected(), 0);
}

// A server that requires no authentication answers the first request of any
// method with SUCCESS, the public-key query included.
TEST_F(Auth, AsyncWithoutAuthenticationAcceptsEveryMethod)
{
    harness::asyncssh_server s;
    ASSERT_TRUE(start_async(s, R"({"none_ok":true})"));
    const harness::key_pair &k = harness::user_key(key_type::ed25519, false);
    for (int method : {1, 2, 3}) {
        SCOPED_TRACE(method);
        korvic_disconnect();
        ASSERT_TRUE(connect_to(s.port()));
        int rc = method == 1   ? korvic_auth_password("alice", "pw")
                 : method == 2 ? korvic_auth_key("alice", k.text.c_str(), nullptr)
                               : korvic_auth_keyboard_interactive("alice", "pw");
        EXPECT_EQ(rc, 0) << korvic_last_error();
        EXPECT_EQ(C.auth_method, uint32_t(method));
        EXPECT_TRUE(command_runs());
    }
}

TEST_F(Auth, AsyncBannerBeforeTheVerdict)
{
    static const struct {
        const char *what;
        const char *config;
        int method;   // 1 password, 3 keyboard-interactive
    } kCases[] = {
        {"password", R"({"password":"pw","banner":"Authorised use only.\r\n"})", 1},
        {"keyboard-interactive", R"({"kbdint":{"answer":"pw"},"banner":"Authorised use only.\r\n"})", 3},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        korvic_disconnect();
        harness::asyncssh_server s;
        ASSERT_TRUE(start_async(s, t.config));
        ASSERT_TRUE(connect_to(s.port()));
        int rc = t.method == 1 ? korvic_auth_password("alice", "pw") : korvic_auth_keyboard_interactive("alice", "pw");
        EXPECT_EQ(rc, 0) << korvic_last_error();
        EXPECT_TRUE(command_runs());
    }
}

}   // namespace
