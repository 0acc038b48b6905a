// korvic_auth_key through the test hooks: the query and the signed request
// byte for byte (RFC 4252 section 7, RFC 8332 for RSA), the PK_OK wait and
// what is kept for reconnection. Keys come from ssh-keygen.
#include "auth_util.h"
#include "keyfile.h"

#include <chrono>
#include <thread>

namespace {

struct keyset {
    std::string dir;
    std::string ed, ed_pass, rsa, rsa_pass;
};
keyset *g_keys = nullptr;

std::string make_key(const std::string &dir, const char *name, const char *type, const char *pass)
{
    std::string path = dir + "/" + name;
    int st = -1;
    run_cmd(std::string("ssh-keygen -q -t ") + type + " -N '" + pass + "' -C test -f " + path +
                " </dev/null 2>&1",
            &st);
    EXPECT_EQ(st, 0) << "ssh-keygen " << type;
    return read_file(path);
}

class AuthKey : public AuthHooks {
protected:
    static void SetUpTestSuite()
    {
        g_keys = new keyset;
        g_keys->dir = make_temp_dir("auth_key");
        g_keys->ed = make_key(g_keys->dir, "ed", "ed25519", "");
        g_keys->ed_pass = make_key(g_keys->dir, "edp", "ed25519", "open sesame");
        g_keys->rsa = make_key(g_keys->dir, "rsa", "rsa -b 2048", "");
        g_keys->rsa_pass = make_key(g_keys->dir, "rsap", "rsa -b 2048", "open sesame");
    }
    static void TearDownTestSuite()
    {
        remove_tree(g_keys->dir);
        delete g_keys;
        g_keys = nullptr;
    }
    void SetUp() override
    {
        AuthHooks::SetUp();
        set_session_id();
    }
    static void set_session_id()
    {
        for (int i = 0; i < 32; i++) C.session_id[i] = uint8_t(0xa0 + i);
        C.session_id_len = 32;
    }
};

user_key parse(const std::string &text, const char *type, const char *pass)
{
    user_key k;
    char m[160];
    memset(&k, 0, sizeof k);
    EXPECT_EQ(key_parse_private(text.c_str(), type, pass, &k, m, sizeof m), 0) << m;
    return k;
}

bytes blob_of(const user_key &k) { return bytes(k.pub_blob, k.pub_blob + k.pub_blob_len); }

bytes query(const std::string &user, const char *alg, const bytes &blob)
{
    return msg(50).str(user).str("ssh-connection").str("publickey").u8(0).str(alg).str(blob).b;
}

// RFC 4252 section 7: the data the signature covers.
bytes signed_data(const std::string &user, const char *alg, const bytes &blob)
{
    bytes sid(C.session_id, C.session_id + C.session_id_len);
    msg d(0);
    d.b.clear();
    d.str(sid).u8(50).str(user).str("ssh-connection").str("publickey").u8(1).str(alg).str(blob);
    return d.b;
}

// Checks a signed request field by field and its signature with key_verify.
void expect_signed_request(const bytes &p, const std::string &user, const char *alg, const bytes &blob)
{
    rbuf r;
    rb_init(&r, p.data(), p.size());
    char u[65], service[32], method[32], a[32];
    EXPECT_EQ(rb_u8(&r), 50);
    rb_cstr(&r, u, sizeof u);
    rb_cstr(&r, service, sizeof service);
    rb_cstr(&r, method, sizeof method);
    int has_sig = rb_bool(&r);
    rb_cstr(&r, a, sizeof a);
    size_t bl = 0, sl = 0;
    const uint8_t *b = rb_str(&r, &bl);
    const uint8_t *sig = rb_str(&r, &sl);
    ASSERT_EQ(r.err, 0u);
    EXPECT_EQ(rb_left(&r), 0u);
    EXPECT_EQ(u, user);
    EXPECT_STREQ(service, "ssh-connection");
    EXPECT_STREQ(method, "publickey");
    EXPECT_EQ(has_sig, 1);
    EXPECT_STREQ(a, alg);
    EXPECT_EQ(bytes(b, b + bl), blob);
    // The signature blob names the same algorithm.
    rbuf s;
    rb_init(&s, sig, sl);
    char sig_alg[32];
    rb_cstr(&s, sig_alg, sizeof sig_alg);
    EXPECT_STREQ(sig_alg, alg);
    bytes data = signed_data(user, alg, blob);
    EXPECT_EQ(key_verify(blob.data(), blob.size(), alg, sig, sl, data.data(), data.size()), 0);
}


TEST_F(AuthKey, AcceptedKeysSignWithTheirOneAlgorithm)
{
    // The deadline counts the key derivation of a protected key: room for a
    // slow build (sanitizers) on a busy machine; nothing here waits it out.
    korvic_set_timeouts(0, 10000, 0);
    struct key_case {
        const char *what;
        const std::string *text;
        const char *pass;
        const char *type;
        const char *alg;
        const char *blob_name;
    };
    const key_case kCases[] = {
        {"ed25519", &g_keys->ed, nullptr, "ssh-ed25519", "ssh-ed25519", "ssh-ed25519"},
        {"ed25519 with passphrase", &g_keys->ed_pass, "open sesame", "ssh-ed25519", "ssh-ed25519", "ssh-ed25519"},
        {"rsa", &g_keys->rsa, nullptr, "ssh-rsa", "rsa-sha2-256", "ssh-rsa"},
        {"rsa with passphrase", &g_keys->rsa_pass, "open sesame", "ssh-rsa", "rsa-sha2-256", "ssh-rsa"},
    };
    for (const key_case &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        set_session_id();
        user_key k = parse(*t.text, t.type, t.pass);
        bytes blob = blob_of(k);
        key_free(&k);
        rbuf br;
        char name[16];
        rb_init(&br, blob.data(), blob.size());
        rb_cstr(&br, name, sizeof name);
        EXPECT_STREQ(name, t.blob_name);   // the blob keeps the key's own type name

        queue_in(msg(60).str(t.alg).str(blob).b);   // PK_OK
        queue_in(msg(52).b);
        ASSERT_EQ(korvic_auth_key("bob", t.text->c_str(), t.pass), 0) << korvic_last_error();
        std::vector<bytes> out = sent_payloads();
        ASSERT_EQ(out.size(), 2u);   // the service runs already: no second SERVICE_REQUEST
        EXPECT_EQ(to_hex(out[0]), to_hex(query("bob", t.alg, blob)));
        expect_signed_request(out[1], "bob", t.alg, blob);

        EXPECT_EQ(C.auth_method, 2u);
        EXPECT_STREQ(C.user, "bob");
        ASSERT_NE(C.key_text, nullptr);
        EXPECT_EQ(std::string(C.key_text), *t.text);
        EXPECT_STREQ(C.key_passphrase, t.pass ? t.pass : "");
    }
}

// korvic_reconnect hands back the stored key text and passphrase themselves.
TEST_F(AuthKey, StoredCredentialsCanBePassedBackIn)
{
    // The deadline counts the key derivation of a protected key: room for a
    // slow build (sanitizers) on a busy machine; nothing here waits it out.
    korvic_set_timeouts(0, 10000, 0);
    queue_in(msg(60).b);
    queue_in(msg(52).b);
    ASSERT_EQ(korvic_auth_key("bob", g_keys->ed_pass.c_str(), "open sesame"), 0) << korvic_last_error();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        conn_clear_session(C);
        korvic_test_skip_kex(0, nullptr);
        set_session_id();
        queue_in(msg(60).b);
        queue_in(msg(52).b);
        ASSERT_EQ(korvic_auth_key(C.user, C.key_text, C.key_passphrase), 0) << korvic_last_error();
        EXPECT_EQ(std::string(C.key_text), g_keys->ed_pass);
        EXPECT_STREQ(C.key_passphrase, "open sesame");
        EXPECT_STREQ(C.user, "bob");
    }
}

// A server that requires no authentication (AsyncSSH without auth, for one)
// answers the query itself with SUCCESS: the call succeeds without signing.
TEST_F(AuthKey, SuccessAnsweringTheQueryAuthenticates)
{
    queue_in(msg(52).b);
    EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), 0) << korvic_last_error();
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{50}));   // the query alone
    EXPECT_EQ(C.authenticated, 1u);
    EXPECT_EQ(C.auth_method, 2u);
    ASSERT_NE(C.key_text, nullptr);
    EXPECT_EQ(std::string(C.key_text), g_keys->ed);
}

// A shorter passphrase replacing a longer one leaves nothing of the old one
// behind its terminator.
TEST_F(AuthKey, ReplacedPassphraseLeavesNoTail)
{
    // The deadline counts the key derivation of a protected key: room for a
    // slow build (sanitizers) on a busy machine; nothing here waits it out.
    korvic_set_timeouts(0, 10000, 0);
    for (const char *pass : {"open sesame", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(pass ? pass : "null");
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        set_session_id();
        memset(C.key_passphrase, 'P', sizeof C.key_passphrase - 1);
        C.key_passphrase[sizeof C.key_passphrase - 1] = 0;
        queue_in(msg(60).b);
        queue_in(msg(52).b);
        const std::string &text = pass ? g_keys->ed_pass : g_keys->ed;
        ASSERT_EQ(korvic_auth_key("bob", text.c_str(), pass), 0) << korvic_last_error();
        size_t n = strlen(C.key_passphrase);
        EXPECT_EQ(n, pass ? strlen(pass) : 0u);
        for (size_t i = n; i < sizeof C.key_passphrase; i++) ASSERT_EQ(C.key_passphrase[i], 0) << "byte " << i;
    }
}

TEST_F(AuthKey, ArgumentsAndState)
{
    const std::string u64(64, 'u'), u65(65, 'u');
    const char *ed = g_keys->ed.c_str();
    static const struct {
        const char *what;
        int state;   // 0 connected, 1 never connected, 2 dead, 3 authenticated
        const char *user;
        const char *key;
        int rc;
        const char *err;
    } kCases[] = {
        {"null user", 0, nullptr, ed, -1, "auth_key: bad user"},
        {"empty user", 0, "", ed, -1, "auth_key: bad user"},
        {"65-byte user", 0, u65.c_str(), ed, -1, "auth_key: bad user"},
        {"null key", 0, "bob", nullptr, -1, "auth_key: empty private key"},
        {"empty key", 0, "bob", "", -1, "auth_key: empty private key"},
        {"not connected", 1, "bob", ed, -2, "auth_key: not connected"},
        {"dead", 2, "bob", ed, -2, "auth_key: not connected"},
        {"authenticated", 3, "bob", ed, -2, "already authenticated (disconnect + reconnect to re-auth)"},
        {"64-byte user", 0, u64.c_str(), ed, 0, nullptr},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        if (t.state != 1) korvic_test_skip_kex(t.state == 3, "alice");
        if (t.state == 2) C.dead = 1;
        set_session_id();
        queue_in(msg(60).b);
        queue_in(msg(52).b);
        EXPECT_EQ(korvic_auth_key(t.user, t.key, nullptr), t.rc);
        if (t.rc == 0) {
            EXPECT_STREQ(C.user, t.user);
            continue;
        }
        EXPECT_STREQ(korvic_last_error(), t.err);
        EXPECT_EQ(C.outbuf.len, 0u);
        EXPECT_EQ(C.auth_method, 0u);
    }
}

TEST_F(AuthKey, UnreadableKeyIsMinusEightWithTheRsaReadersMessage)
{
    const struct {
        const char *what;
        std::string text;
        const char *pass;
    } kCases[] = {
        {"not a key", "hello", nullptr},
        {"wrong passphrase, ed25519", g_keys->ed_pass, "wrong"},
        {"no passphrase, rsa", g_keys->rsa_pass, nullptr},
        {"cut in half", g_keys->ed.substr(0, g_keys->ed.size() / 2), nullptr},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        user_key k;
        char want[160];
        memset(&k, 0, sizeof k);
        ASSERT_NE(key_parse_private(t.text.c_str(), "ssh-rsa", t.pass, &k, want, sizeof want), 0);
        key_free(&k);
        EXPECT_EQ(korvic_auth_key("bob", t.text.c_str(), t.pass), -8);
        EXPECT_EQ(std::string(korvic_last_error()), std::string("auth_key: ") + want);
        EXPECT_EQ(C.outbuf.len, 0u);   // parsed before anything is sent
    }
}

TEST_F(AuthKey, RefusedKeyIsNeverSigned)
{
    queue_in(msg(51).str("publickey,password").u8(0).b);
    EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), -5);
    EXPECT_STREQ(korvic_last_error(), "auth_key: server refused key (publickey,password)");
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{50}));
    EXPECT_EQ(C.auth_method, 0u);
    EXPECT_EQ(C.key_text, nullptr);
}

// A refusal left from an earlier attempt on the connection is not taken as
// the answer to this query.
TEST_F(AuthKey, EarlierRefusalDoesNotAnswerTheQuery)
{
    strcpy(C.auth_methods, "publickey,keyboard-interactive");
    C.pk_ok = 1;   // and a stale PK_OK does not skip the wait
    EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), -10);
    EXPECT_STREQ(korvic_last_error(), "auth_key: timed out");
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{50}));
}

TEST_F(AuthKey, PkOkWaitFailures)
{
    static const struct {
        const char *what;
        bytes in;
        int rc;
        const char *err;
    } kCases[] = {
        {"no answer", {}, -10, "auth_key: timed out"},
        {"message 61", msg(61).b, -6, "auth_key: unexpected userauth message"},
        {"server disconnect", msg(1).u32(2).str("no").str("").b, -3, "auth_key: server disconnected"},
    };
    for (const auto &t : kCases) {
        SCOPED_TRACE(t.what);
        conn_clear_session(C);
        korvic_test_skip_kex(0, "alice");
        if (!t.in.empty()) queue_in(t.in);
        EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), t.rc);
        EXPECT_STREQ(korvic_last_error(), t.err);
    }
}

// Every wait runs the keepalive tick: the PK_OK wait and the verdict wait.
TEST_F(AuthKey, KeepaliveTicksInEveryWait)
{
    ASSERT_EQ(korvic_keepalive(1), 0);
    C.last_keepalive_ms = 0;
    EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), -10);
    EXPECT_STREQ(korvic_last_error(), "auth_key: timed out");
    EXPECT_TRUE(sent_keepalive());

    conn_clear_session(C);
    korvic_test_skip_kex(0, "alice");
    set_session_id();
    C.last_keepalive_ms = 0;
    queue_in(msg(60).b);
    EXPECT_EQ(korvic_auth_key("bob", g_keys->ed.c_str(), nullptr), -10);
    EXPECT_STREQ(korvic_last_error(), "auth_key: timed out");
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{50, 80, 50}));
}

// Refused after PK_OK: the signed request itself was refused, and the text says so.
TEST_F(AuthKey, SignedRequestRefusedSaysSo)
{
    set_session_id();
    korvic_set_timeouts(0, 2000, 0);
    queue_in(msg(60).b);   // PK_OK
    std::thread server([] {
        // the verdict on the signed request, once that is out
        for (int i = 0; i < 400; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock_c(C);
            bool signed_out = sent_payloads().size() >= 2;
            if (signed_out) queue_in(msg(51).str("publickey,password").u8(0).b);
            unlock_c(C);
            if (signed_out) break;
        }
    });
    set_err("sentinel");
    int rc = korvic_auth_key("bob", g_keys->ed.c_str(), nullptr);
    server.join();
    EXPECT_EQ(rc, -5);
    EXPECT_STREQ(korvic_last_error(), "auth_key: server refused signed request (publickey,password)");
    EXPECT_EQ(C.authenticated, 0u);
}

TEST_F(AuthKey, SigningFailureSendsNothing)
{
    user_key k;
    memset(&k, 0, sizeof k);   // no key at all: key_sign refuses it
    memcpy(k.pub_blob, "\0\0\0\7ssh-rsa", 11);
    k.pub_blob_len = 11;
    set_err("sentinel");
    EXPECT_EQ(send_userauth_pk(C, "bob", k, 1), -1);
    EXPECT_STREQ(korvic_last_error(), "key sign failed");
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_EQ(send_userauth_pk(C, "bob", k, 0), 0);   // the query needs no signature
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{query("bob", "rsa-sha2-256", blob_of(k))});
}

}   // namespace
