// The ssh-userauth service through the test hooks: the handler of messages
// 50 to 79 (RFC 4252, RFC 4256) and the two waits, byte for byte.
#include "auth_util.h"

namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

// INFO_REQUEST header with empty name, instruction and language tag.
msg info_request(uint32_t prompts)
{
    msg m(60);
    m.str("").str("").str("").u32(prompts);
    return m;
}

// ---- Malformed or unexpected server messages end the connection ----

struct bad_case {
    const char *what;
    int kbd;   // a keyboard-interactive request is outstanding
    bytes payload;
    const char *text;
};

std::vector<bad_case> bad_cases()
{
    std::vector<bad_case> v = {
        {"failure without fields", 0, msg(51).b, "bad USERAUTH_FAILURE"},
        {"failure list cut short", 0, msg(51).u32(10).raw("pass").b, "bad USERAUTH_FAILURE"},
        {"failure list of 256 bytes", 0, msg(51).str(rep('a', 256)).u8(0).b, "bad USERAUTH_FAILURE"},
        {"failure list with NUL", 0, msg(51).str(std::string("password\0x", 10)).u8(0).b, "bad USERAUTH_FAILURE"},
        {"failure without partial flag", 0, msg(51).str("password").b, "bad USERAUTH_FAILURE"},
        {"failure length near 2^32", 1, msg(51).u32(0xffffffff).raw("ab").b, "bad USERAUTH_FAILURE"},
        {"info request empty", 1, msg(60).b, "bad USERAUTH_INFO_REQUEST"},
        {"info name of 128 bytes", 1, msg(60).str(rep('n', 128)).str("").str("").u32(0).b,
         "bad USERAUTH_INFO_REQUEST"},
        {"info instruction of 256 bytes", 1, msg(60).str("").str(rep('i', 256)).str("").u32(0).b,
         "bad USERAUTH_INFO_REQUEST"},
        {"info language of 64 bytes", 1, msg(60).str("").str("").str(rep('l', 64)).u32(0).b,
         "bad USERAUTH_INFO_REQUEST"},
        {"info name with NUL", 1, msg(60).str(std::string("a\0b", 3)).str("").str("").u32(0).b,
         "bad USERAUTH_INFO_REQUEST"},
        {"info language missing", 1, msg(60).str("").str("").b, "bad USERAUTH_INFO_REQUEST"},
        {"info count missing", 1, msg(60).str("").str("").str("").b, "bad INFO_REQUEST prompts"},
        {"info count cut short", 1, msg(60).str("").str("").str("").u8(0).u8(0).b, "bad INFO_REQUEST prompts"},
        {"info 17 prompts", 1, info_request(17).b, "bad INFO_REQUEST prompts"},
        {"info 2^32-1 prompts", 1, info_request(0xffffffff).b, "bad INFO_REQUEST prompts"},
        {"info prompt missing", 1, info_request(2).str("Password: ").u8(0).b, "bad prompt"},
        {"info prompt cut short", 1, info_request(1).u32(20).raw("Pass").b, "bad prompt"},
        {"info echo missing", 1, info_request(1).str("Password: ").b, "bad prompt"},
        {"info echo missing mid-list", 1, info_request(2).str("a").str("b").u8(0).b, "bad prompt"},
    };
    // Numbers this client gives no meaning, whatever the method in progress.
    for (unsigned n : {50u, 54u, 55u, 59u, 61u, 62u, 70u, 79u})
        for (int kbd : {0, 1}) v.push_back({"unexpected number", kbd, msg(uint8_t(n)).u32(0).b,
                                            "unexpected userauth message"});
    return v;
}

TEST_F(AuthHooks, MalformedOrUnexpectedMessageEndsTheConnection)
{
    for (const bad_case &t : bad_cases()) {
        SCOPED_TRACE(std::string(t.what) + " number " + std::to_string(t.payload[0]) + " kbd " +
                     std::to_string(t.kbd));
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        C.kbd_outstanding = uint32_t(t.kbd);
        strcpy(C.kbd_answer, "secret");
        EXPECT_EQ(feed_now(t.payload), -1);
        expect_protocol_disconnect(t.text);
        // Nothing but the DISCONNECT went out: no answer to a broken prompt list.
        EXPECT_EQ(sent_numbers(), std::vector<uint8_t>{1});
        EXPECT_EQ(C.auth_methods[0], 0);
        EXPECT_EQ(C.pk_ok, 0u);
        EXPECT_EQ(C.authenticated, 0u);
    }
}

// Every prefix of a valid message is malformed: each ends the connection with
// the text of the field it cuts, and no answer leaves.
TEST_F(AuthHooks, EveryCutOfAValidMessageFailsCleanly)
{
    const bytes info = msg(60).str("name").str("instr").str("en").u32(2).str("A: ").u8(0).str("B: ").u8(1).b;
    const size_t header_end = 1 + 8 + 9 + 6;   // number, then three strings
    const bytes failure = msg(51).str("publickey,password").u8(0).b;
    for (size_t cut = 1; cut < info.size(); cut++) {
        SCOPED_TRACE("INFO_REQUEST cut at " + std::to_string(cut));
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        C.kbd_outstanding = 1;
        EXPECT_EQ(feed_now(bytes(info.begin(), info.begin() + long(cut))), -1);
        expect_protocol_disconnect(cut < header_end       ? "bad USERAUTH_INFO_REQUEST"
                                   : cut < header_end + 4 ? "bad INFO_REQUEST prompts"
                                                          : "bad prompt");
        EXPECT_EQ(sent_numbers(), std::vector<uint8_t>{1});
    }
    for (size_t cut = 1; cut < failure.size(); cut++) {
        SCOPED_TRACE("FAILURE cut at " + std::to_string(cut));
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        EXPECT_EQ(feed_now(bytes(failure.begin(), failure.begin() + long(cut))), -1);
        expect_protocol_disconnect("bad USERAUTH_FAILURE");
        EXPECT_EQ(C.auth_methods[0], 0);
    }
}

// ---- USERAUTH_FAILURE, SUCCESS, BANNER ----

TEST_F(AuthHooks, FailureListIsKeptCutTo191Characters)
{
    static const struct {
        size_t len;
        int partial;
        size_t kept;
    } kCases[] = {{255, 0, 191}, {191, 0, 191}, {192, 1, 191}, {8, 1, 8}, {1, 0, 1}, {0, 0, 0}};
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.len);
        C.kbd_outstanding = 1;
        std::string list = rep('m', t.len);
        ASSERT_EQ(feed_now(msg(51).str(list).u8(uint8_t(t.partial)).b), 0);
        // An empty list is kept as a text that names no method, so the
        // waits see the refusal.
        EXPECT_EQ(std::string(C.auth_methods), t.len ? list.substr(0, t.kept) : "no methods");
        EXPECT_EQ(C.kbd_outstanding, 0u);
        EXPECT_EQ(C.dead, 0u);
    }
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(AuthHooks, SuccessAuthenticatesAndEndsKeyboardInteractive)
{
    C.kbd_outstanding = 1;
    C.auth_outstanding = 1;
    ASSERT_EQ(feed_now(msg(53).str("Welcome\r\n").str("en").b), 0);   // banner while waiting
    EXPECT_EQ(C.kbd_outstanding, 1u);
    ASSERT_EQ(feed_now(msg(52).b), 0);
    EXPECT_EQ(C.authenticated, 1u);
    EXPECT_EQ(C.kbd_outstanding, 0u);
    ASSERT_EQ(feed_now(msg(53).b), 0);   // a banner's fields are never read
    EXPECT_EQ(C.dead, 0u);
    EXPECT_EQ(C.outbuf.len, 0u);
}

// ---- Message 60: PK_OK, or INFO_REQUEST while keyboard-interactive runs ----

TEST_F(AuthHooks, Message60OutsideKeyboardInteractiveIsPkOkWhateverItCarries)
{
    const bytes kPayloads[] = {msg(60).b, msg(60).str("ssh-ed25519").str("blob").b, info_request(17).b,
                               msg(60).u32(0xffffffff).b};
    for (const bytes &p : kPayloads) {
        SCOPED_TRACE(to_hex(p));
        C.pk_ok = 0;
        ASSERT_EQ(feed_now(p), 0);
        EXPECT_EQ(C.pk_ok, 1u);
        EXPECT_EQ(C.dead, 0u);
    }
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(AuthHooks, InfoRequestIsAnsweredWithTheAnswerForEveryPrompt)
{
    for (uint32_t prompts : {0u, 1u, 3u, 16u}) {
        for (const char *answer : {"hunter2", ""}) {
            SCOPED_TRACE(std::to_string(prompts) + " prompts, answer '" + answer + "'");
            clear_out();
            C.kbd_outstanding = 1;
            strcpy(C.kbd_answer, answer);
            msg req(60);
            req.str("Login").str("Answer every question").str("en-US").u32(prompts);
            for (uint32_t i = 0; i < prompts; i++) req.str("Question " + std::to_string(i) + ": ").u8(i & 1);
            ASSERT_EQ(feed_now(req.b), 0);
            msg want(61);
            want.u32(prompts);
            for (uint32_t i = 0; i < prompts; i++) want.str(answer);
            std::vector<bytes> out = sent_payloads();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(to_hex(out[0]), to_hex(want.b));
            EXPECT_EQ(C.kbd_outstanding, 1u);   // the verdict is still to come
            EXPECT_EQ(C.pk_ok, 0u);
        }
    }
    // The server may ask again before its verdict.
    clear_out();
    ASSERT_EQ(feed_now(info_request(1).str("Again: ").u8(0).b), 0);
    ASSERT_EQ(feed_now(info_request(0).b), 0);
    EXPECT_EQ(sent_payloads(), (std::vector<bytes>{msg(61).u32(1).str("").b, msg(61).u32(0).b}));
}

// ---- request_service_userauth ----

TEST_F(AuthHooks, ServiceRequestSentAndAcceptanceAwaited)
{
    C.userauth_accepted = 0;
    queue_in(msg(6).str("ssh-userauth").b);
    EXPECT_EQ(request_service_userauth(C, deadline_after(1000)), 0);
    EXPECT_EQ(C.userauth_accepted, 1u);
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{msg(5).str("ssh-userauth").b});

    // Accepted by an earlier attempt: nothing is sent again (RFC 4253 section 10
    // has one request per connection; AsyncSSH disconnects on a second) and
    // nothing is awaited.
    clear_out();
    queue_in(msg(61).b);   // would end the connection if it were read
    EXPECT_EQ(request_service_userauth(C, deadline_after(1000)), 0);
    EXPECT_TRUE(sent_payloads().empty());
    EXPECT_EQ(C.dead, 0u);
}

// A success is only the answer to a request: one that nobody asked for, or a
// second one, would log in without credentials; it ends the connection.
TEST_F(AuthHooks, SuccessNobodyAskedForIsAProtocolFailure)
{
    const struct {
        const char *what;
        uint32_t outstanding, authenticated;
    } kCases[] = {
        {"no request sent", 0, 0},
        {"a second success", 0, 1},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        C.auth_outstanding = t.outstanding;
        C.authenticated = t.authenticated;
        EXPECT_EQ(feed_now(msg(52).b), -1);
        expect_protocol_disconnect("unexpected USERAUTH_SUCCESS");
    }
    // Through a wait: the password call reports the fault, not a login.
    conn_clear_session(C);
    korvic_test_skip_kex(0, "alice");
    queue_in(msg(52).b);   // before the request is even sent: read with the service's accept
    C.userauth_accepted = 0;
    queue_in(msg(6).str("ssh-userauth").b);
    EXPECT_EQ(korvic_auth_password("bob", "pw"), -6);
    EXPECT_STREQ(korvic_last_error(), "auth: unexpected USERAUTH_SUCCESS");
    EXPECT_EQ(C.authenticated, 0u);
}

TEST_F(AuthHooks, ServiceRequestFailures)
{
    static const struct {
        const char *what;
        int kill;          // 1: dead with no reason, 2: dead with a reason
        bytes in;          // queued server message, or none
        int rc;
        const char *err;
    } kCases[] = {
        {"refused before accept", 0, msg(51).str("publickey,password").u8(0).b, -5,
         "auth refused (server offers: publickey,password)"},
        {"no answer", 0, {}, -10, "auth: timed out waiting for ssh-userauth"},
        {"bad message", 0, msg(61).b, -6, "auth: unexpected userauth message"},
        {"server disconnect", 0, msg(1).u32(11).str("bye").str("").b, -3, "auth: server disconnected"},
        {"wrong service", 0, msg(6).str("ssh-connection").b, -6, "auth: unexpected service accept"},
        {"dead", 1, {}, -3, "auth: connection lost"},
        {"dead with reason", 2, {}, -3, "auth: MAC error"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        C.userauth_accepted = 0;
        if (!t.in.empty()) queue_in(t.in);
        if (t.kill) C.dead = 1;
        if (t.kill == 2) strcpy(C.disc_reason, "MAC error");
        EXPECT_EQ(request_service_userauth(C, deadline_after(200)), t.rc);
        EXPECT_STREQ(korvic_last_error(), t.err);
    }
}

// ---- wait_auth_verdict ----

TEST_F(AuthHooks, VerdictWaitOutcomes)
{
    static const struct {
        const char *what;
        std::vector<bytes> in;
        int rc;
        const char *err;   // null: the wait leaves the last error alone
    } kCases[] = {
        {"success", {msg(52).b}, 0, nullptr},
        {"banner then success", {msg(53).str("hello").str("").b, msg(52).b}, 0, nullptr},
        {"refusal", {msg(51).str("publickey").u8(0).b}, -5, nullptr},
        {"partial success is a refusal", {msg(51).str("password").u8(1).b}, -5, nullptr},
        {"empty list: a refusal with no method left", {msg(51).str("").u8(0).b}, -5, nullptr},
        {"nothing", {}, -10, "auth: timed out"},
        {"message 61", {msg(61).b}, -6, "auth: unexpected userauth message"},
        {"bad failure", {msg(51).b}, -6, "auth: bad USERAUTH_FAILURE"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        strcpy(C.auth_methods, "stale");   // a refusal of an earlier attempt
        C.auth_outstanding = 1;            // the request this wait is for
        for (const bytes &p : t.in) queue_in(p);
        set_err("sentinel");
        EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), t.rc);
        EXPECT_STREQ(korvic_last_error(), t.err ? t.err : "sentinel");
        EXPECT_EQ(C.authenticated, t.rc == 0 ? 1u : 0u);
    }
}

TEST_F(AuthHooks, VerdictWaitOnAuthenticatedConnectionReadsNothing)
{
    C.authenticated = 1;
    queue_in(msg(61).b);
    EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), 0);
    EXPECT_EQ(C.dead, 0u);
    EXPECT_GT(C.inbuf.len, 0u);   // still unread
}

TEST_F(AuthHooks, VerdictWaitOnDeadConnection)
{
    C.dead = 1;
    EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), -3);
    EXPECT_STREQ(korvic_last_error(), "auth: connection lost");
    strcpy(C.disc_reason, "server disconnected");
    EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), -3);
    EXPECT_STREQ(korvic_last_error(), "auth: server disconnected");
}

// ---- Keepalives tick in both waits ----

TEST_F(AuthHooks, KeepaliveSentWhileWaitingForServiceAndVerdict)
{
    ASSERT_EQ(korvic_keepalive(1), 0);
    C.userauth_accepted = 0;
    C.last_keepalive_ms = 0;
    queue_in(msg(6).str("ssh-userauth").b);
    ASSERT_EQ(request_service_userauth(C, deadline_after(1000)), 0);
    EXPECT_EQ(sent_payloads(), (std::vector<bytes>{msg(5).str("ssh-userauth").b, keepalive_payload()}));

    clear_out();
    C.last_keepalive_ms = 0;
    EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), -10);
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{keepalive_payload()});
}

TEST_F(AuthHooks, NoKeepaliveWhenOff)
{
    C.last_keepalive_ms = 0;
    EXPECT_EQ(wait_auth_verdict(C, deadline_after(200)), -10);
    EXPECT_EQ(C.outbuf.len, 0u);
}

}   // namespace
