// korvic_auth_password and korvic_auth_keyboard_interactive through the test
// hooks: arguments, state, the requests byte for byte, and the fallback.
#include "auth_util.h"

namespace {

bytes password_request(const std::string &user, const std::string &password)
{
    return msg(50).str(user).str("ssh-connection").str("password").u8(0).str(password).b;
}

bytes kbd_request(const std::string &user)
{
    return msg(50).str(user).str("ssh-connection").str("keyboard-interactive").str("").str("").b;
}

const bytes kServiceRequest = msg(5).str("ssh-userauth").b;

using auth_fn = int (*)(const char *, const char *);

struct method {
    const char *name;
    auth_fn fn;
    const char *bad_args;
    const char *not_connected;
};

const method kMethods[] = {
    {"password", korvic_auth_password, "auth_password: bad user or password", "auth_password: not connected"},
    {"kbdint", korvic_auth_keyboard_interactive, "auth_kbdint: bad user or answer", "auth_kbdint: not connected"},
};

TEST_F(AuthHooks, ArgumentLimits)
{
    const std::string u64(64, 'u'), u65(65, 'u'), s256(256, 's'), s257(257, 's');
    static const struct {
        const char *user;
        const char *secret;
        bool ok;
    } kCases[] = {
        {nullptr, "pw", false}, {"", "pw", false}, {u65.c_str(), "pw", false}, {"bob", nullptr, false},
        {"bob", s257.c_str(), false}, {u64.c_str(), "pw", true}, {"bob", s256.c_str(), true}, {"bob", "", true},
    };
    for (const method &m : kMethods) {
        for (const auto &t : kCases) {
            SCOPED_TRACE(std::string(m.name) + " user " + (t.user ? std::to_string(strlen(t.user)) : "null") +
                         " secret " + (t.secret ? std::to_string(strlen(t.secret)) : "null"));
            conn_clear_session(C);
            korvic_test_skip_kex(0, "alice");
            queue_in(msg(52).b);
            int rc = m.fn(t.user, t.secret);
            if (!t.ok) {
                EXPECT_EQ(rc, -1);
                EXPECT_STREQ(korvic_last_error(), m.bad_args);
                EXPECT_EQ(C.outbuf.len, 0u);
                EXPECT_STREQ(C.user, "alice");   // nothing stored
                continue;
            }
            EXPECT_EQ(rc, 0);
            std::vector<bytes> out = sent_payloads();
            ASSERT_EQ(out.size(), 1u);   // the service runs already: no second SERVICE_REQUEST
            EXPECT_EQ(out[0], m.fn == korvic_auth_password ? password_request(t.user, t.secret)
                                                            : kbd_request(t.user));
            EXPECT_STREQ(C.user, t.user);
            EXPECT_STREQ(C.secret, t.secret);
        }
    }
}

TEST_F(AuthHooks, RefusedByState)
{
    for (const method &m : kMethods) {
        SCOPED_TRACE(m.name);
        static const struct {
            int state;   // 0 never connected, 1 dead, 2 authenticated
            int want_not_connected;
        } kStates[] = {{0, 1}, {1, 1}, {2, 0}};
        for (const auto &s : kStates) {
            SCOPED_TRACE(s.state);
            conn_clear_session(C);
            if (s.state != 0) korvic_test_skip_kex(s.state == 2, "alice");
            if (s.state == 1) C.dead = 1;
            EXPECT_EQ(m.fn("bob", "pw"), -2);
            EXPECT_STREQ(korvic_last_error(), s.want_not_connected
                                                  ? m.not_connected
                                                  : "already authenticated (disconnect + reconnect to re-auth)");
            EXPECT_EQ(C.outbuf.len, 0u);   // nothing sent
            EXPECT_STRNE(C.user, "bob");
        }
    }
}

TEST_F(AuthHooks, PasswordAccepted)
{
    queue_in(msg(53).str("Authorised use only\n").str("").b);
    queue_in(msg(52).b);
    EXPECT_EQ(korvic_auth_password("bob", "s3cret"), 0);
    EXPECT_EQ(sent_payloads(), (std::vector<bytes>{password_request("bob", "s3cret")}));
    EXPECT_EQ(C.auth_method, 1u);
    EXPECT_EQ(C.authenticated, 1u);
    EXPECT_STREQ(C.user, "bob");
    EXPECT_STREQ(C.secret, "s3cret");
    // A second call after success sends nothing.
    clear_out();
    EXPECT_EQ(korvic_auth_password("bob", "s3cret"), -2);
    EXPECT_STREQ(korvic_last_error(), "already authenticated (disconnect + reconnect to re-auth)");
    EXPECT_EQ(C.outbuf.len, 0u);
}

// A shorter secret replacing a longer one leaves nothing of the old one
// behind its terminator, in the stored secret and in the prompt answer.
TEST_F(AuthHooks, ReplacedSecretsLeaveNoTail)
{
    for (const method &m : kMethods) {
        SCOPED_TRACE(m.name);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        for (char *f : {C.secret, C.kbd_answer}) {
            memset(f, 'S', 256);
            f[256] = 0;
        }
        bool kbd = m.fn == korvic_auth_keyboard_interactive;
        if (kbd) queue_in(msg(60).str("").str("").str("").u32(1).str("Password: ").u8(0).b);
        queue_in(msg(52).b);
        ASSERT_EQ(m.fn("bob", "pw"), 0) << korvic_last_error();
        std::vector<const char *> fields = {C.secret};
        if (kbd) fields.push_back(C.kbd_answer);
        for (const char *f : fields) {
            EXPECT_STREQ(f, "pw");
            for (size_t i = 2; i < 257; i++) ASSERT_EQ(f[i], 0) << "byte " << i;
        }
    }
}

// The refused password is followed by keyboard-interactive with the password
// as the answer; here nothing answers it, so the second wait times out and
// says so: a timeout is not a refusal.
TEST_F(AuthHooks, RefusedPasswordFallsBackToKeyboardInteractive)
{
    C.auth_method = 2;   // the method of an earlier success stays
    queue_in(msg(51).str("publickey,keyboard-interactive").u8(0).b);
    EXPECT_EQ(korvic_auth_password("bob", "s3cret"), -10);
    EXPECT_STREQ(korvic_last_error(), "auth: timed out");
    EXPECT_EQ(sent_payloads(),
              (std::vector<bytes>{password_request("bob", "s3cret"), kbd_request("bob")}));
    EXPECT_STREQ(C.kbd_answer, "s3cret");
    EXPECT_EQ(C.kbd_outstanding, 1u);
    EXPECT_EQ(C.auth_method, 2u);
    EXPECT_STREQ(C.user, "bob");     // stored for a refused attempt too
    EXPECT_STREQ(C.secret, "s3cret");
}

// A server that still offers "password" refused the password itself: trying
// the same text again over keyboard-interactive would spend a second of its
// attempts (sshd allows six) on a known-wrong secret.
TEST_F(AuthHooks, RefusedPasswordFallsBackOnlyWhenPasswordIsNotOffered)
{
    static const struct {
        const char *list;
        bool fallback;
        const char *err;
    } kCases[] = {
        {"publickey,password,keyboard-interactive", false,
         "auth failed (server offers: publickey,password,keyboard-interactive)"},
        {"password", false, "auth failed (server offers: password)"},
        {"keyboard-interactive", true, nullptr},
        {"publickey,passwords", true, nullptr},   // names are compared whole
        {"", true, nullptr},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.list);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        queue_in(msg(51).str(t.list).u8(0).b);
        // The fallback's own request goes unanswered here: its wait times out.
        EXPECT_EQ(korvic_auth_password("bob", "wrong"), t.fallback ? -10 : -5);
        std::vector<bytes> want{password_request("bob", "wrong")};
        if (t.fallback) want.push_back(kbd_request("bob"));
        EXPECT_EQ(sent_payloads(), want);
        EXPECT_STREQ(korvic_last_error(), t.err ? t.err : "auth: timed out");
        EXPECT_EQ(C.authenticated, 0u);
    }
}

// Only a refusal reads "auth failed": a timeout, a protocol fault and the
// server's DISCONNECT keep their own codes and texts, as in every wait.
TEST_F(AuthHooks, PasswordWaitFailuresKeepTheirOwnCodeAndText)
{
    static const struct {
        const char *what;
        bytes in;
        int rc;
        const char *err;
    } kCases[] = {
        {"refusal", msg(51).str("publickey,password").u8(0).b, -5, "auth failed (server offers: publickey,password)"},
        {"timeout", {}, -10, "auth: timed out"},
        {"protocol error", msg(61).b, -6, "auth: unexpected userauth message"},
        {"server disconnect", msg(1).u32(2).str("go away").str("").b, -3, "auth: server disconnected"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        if (!t.in.empty()) queue_in(t.in);
        EXPECT_EQ(korvic_auth_password("bob", "pw"), t.rc);
        EXPECT_STREQ(korvic_last_error(), t.err);
        EXPECT_EQ(C.authenticated, 0u);
    }
    EXPECT_STREQ(korvic_server_message(), "go away") << "the server's own words are kept";
}

TEST_F(AuthHooks, ServiceRequestFailureIsReportedUnchanged)
{
    for (const method &m : kMethods) {
        SCOPED_TRACE(m.name);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        C.userauth_accepted = 0;
        queue_in(msg(51).str("publickey").u8(0).b);
        EXPECT_EQ(m.fn("bob", "pw"), -5);
        EXPECT_STREQ(korvic_last_error(), "auth refused (server offers: publickey)");
        EXPECT_EQ(sent_payloads(), std::vector<bytes>{kServiceRequest});
    }
}

TEST_F(AuthHooks, KeyboardInteractiveAnswersPromptsThenSucceeds)
{
    strcpy(C.kbd_answer, "left over");
    msg req(60);
    req.str("").str("").str("").u32(3).str("One: ").u8(0).str("Two: ").u8(1).str("Three: ").u8(0);
    queue_in(req.b);
    queue_in(msg(52).b);
    EXPECT_EQ(korvic_auth_keyboard_interactive("bob", "4nswer"), 0);
    EXPECT_EQ(sent_payloads(), (std::vector<bytes>{kbd_request("bob"),
                                                   msg(61).u32(3).str("4nswer").str("4nswer").str("4nswer").b}));
    EXPECT_EQ(C.auth_method, 3u);
    EXPECT_EQ(C.kbd_outstanding, 0u);
    EXPECT_STREQ(C.secret, "4nswer");
}

// A refusal is worded as the password method words it, never a stale text.
TEST_F(AuthHooks, KeyboardInteractiveRefusalSaysWhatTheServerOffers)
{
    queue_in(msg(51).str("password").u8(0).b);
    set_err("sentinel");
    EXPECT_EQ(korvic_auth_keyboard_interactive("bob", "a"), -5);
    EXPECT_STREQ(korvic_last_error(), "auth failed (server offers: password)");
    EXPECT_EQ(C.auth_method, 0u);
    EXPECT_EQ(C.kbd_outstanding, 0u);
    EXPECT_STREQ(C.auth_methods, "password");
}

// 17 prompts end the connection before any answer is sent.
TEST_F(AuthHooks, SeventeenPromptsEndTheConnection)
{
    msg req(60);
    req.str("").str("").str("").u32(17);
    for (int i = 0; i < 17; i++) req.str("p").u8(0);
    queue_in(req.b);
    EXPECT_EQ(korvic_auth_keyboard_interactive("bob", "a"), -6);
    EXPECT_STREQ(korvic_last_error(), "auth: bad INFO_REQUEST prompts");
    expect_protocol_disconnect("bad INFO_REQUEST prompts");
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{50, 1}));
}

TEST_F(AuthHooks, KeepaliveTicksDuringPasswordWait)
{
    ASSERT_EQ(korvic_keepalive(1), 0);
    C.last_keepalive_ms = 0;
    queue_in(msg(52).b);
    EXPECT_EQ(korvic_auth_password("bob", "pw"), 0);
    EXPECT_TRUE(sent_keepalive());
}

}   // namespace
