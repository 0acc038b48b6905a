// The "publickey" method, RFC 4252 section 7: a query without signature,
// then, after PK_OK, the request signed over the session identifier.
// RSA keys sign with rsa-sha2-256 only (RFC 8332).
#include <stdlib.h>
#include <string.h>

#include "../../include/korvic.h"
#include "../keyfile.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"

constexpr size_t USER_MAX = 64;

// The algorithm named in the query, the signed data and the signed request.
static const char *sig_alg(const user_key &k)
{
    return k.type == KEY_TYPE_ED25519 ? "ssh-ed25519" : "rsa-sha2-256";
}

int send_userauth_pk(conn &c, const char *user, const user_key &k, int with_signature)
{
    const char *alg = sig_alg(k);
    wbuf data, sig, m;
    int rc = -1;
    wb_init(&data, 0);
    wb_init(&sig, 0);
    wb_init(&m, 0);

    if (with_signature) {
        // RFC 4252 section 7: what the signature covers
        wb_str(&data, c.session_id, size_t(c.session_id_len));   // session identifier
        wb_u8(&data, MSG_USERAUTH_REQUEST);
        wb_cstr(&data, user);                                    // user name
        wb_cstr(&data, "ssh-connection");                        // service name
        wb_cstr(&data, "publickey");
        wb_u8(&data, 1);                                         // TRUE
        wb_cstr(&data, alg);                                     // public key algorithm name
        wb_str(&data, k.pub_blob, k.pub_blob_len);               // public key blob
        if (data.err || key_sign(&k, alg, data.data, data.len, &sig) != 0 || sig.err) {
            set_err("key sign failed");
            goto done;
        }
    }

    // SSH_MSG_USERAUTH_REQUEST, RFC 4252 section 7
    wb_u8(&m, MSG_USERAUTH_REQUEST);
    wb_cstr(&m, user);                           // user name
    wb_cstr(&m, "ssh-connection");               // service name
    wb_cstr(&m, "publickey");                    // method name
    wb_u8(&m, with_signature ? 1 : 0);           // has signature
    wb_cstr(&m, alg);                            // public key algorithm name
    wb_str(&m, k.pub_blob, k.pub_blob_len);      // public key blob
    if (with_signature) wb_str(&m, sig.data, sig.len);   // signature
    if (!m.err) {
        lock_c(c);   // a signature is made without the record lock: the queue takes it back
        c.kbd_outstanding = 0;
        c.auth_outstanding = 1;
        send_raw_packet(c, m.data, m.len);
        unlock_c(c);
    }
    rc = 0;
done:
    wb_free(&data);
    wb_free(&sig);
    wb_free(&m);
    return rc;
}

// Waits for the answer to the query: 1 for PK_OK, 0 when the server answered
// with SUCCESS (it requires no authentication), else a negative code with its
// message.
static int wait_pk_ok(conn &c, uint64_t deadline)
{
    for (;;) {
        if (!conn_up(c)) return wait_failed(c, "auth_key");
        if (c.pk_ok) return 1;
        if (c.authenticated) return 0;
        if (c.auth_methods[0]) {
            set_err("auth_key: server refused key (%s)", c.auth_methods);
            return -5;
        }
        int rc = pump(c, deadline, "auth_key");
        if (rc != 0) return rc;
    }
}

// Stores what korvic_reconnect replays. key_text, passphrase and user may be
// the stored values themselves: each copy is made before the old one goes.
static void keep_credentials(conn &c, const char *user, const char *key_text, const char *passphrase)
{
    size_t tn = strlen(key_text);
    char *copy = static_cast<char *>(malloc(tn + 1));
    char pass[sizeof c.key_passphrase];
    size_t pn = passphrase ? strnlen(passphrase, sizeof pass - 1) : 0;
    memcpy(pass, passphrase ? passphrase : "", pn);
    pass[pn] = 0;

    lock_c(c);
    c.auth_method = 2;
    if (copy) {
        memcpy(copy, key_text, tn + 1);
        if (c.key_text) ko_free_wiped(c.key_text, strlen(c.key_text));
        c.key_text = copy;
    }
    memcpy(c.key_passphrase, pass, pn);
    ko_wipe(c.key_passphrase + pn, sizeof c.key_passphrase - pn);   // no tail of a longer one
    size_t un = strnlen(user, USER_MAX);
    memmove(c.user, user, un);
    c.user[un] = 0;
    unlock_c(c);
    ko_wipe(pass, sizeof pass);
}

void auth_key_drop(user_key *k)
{
    key_free(k);
    ko_free_wiped(k, sizeof *k);
}

// The method inside the call's turn; key_text is the caller's or a copy.
// p->stage: 1 the key is parsed (p->key), 2 the query is out, 3 the signed
// request is out; a repeat after -11 goes on from there.
static int auth_key_inside(conn &c, pending_op *p, const char *user, const char *key_text, const char *passphrase,
                           uint64_t deadline)
{
    int rc;
    if (p->stage == 0) {
        if (!conn_up(c)) {
            set_err("auth_key: not connected");
            return -2;
        }
        if (c.authenticated) {
            set_err("already authenticated (disconnect + reconnect to re-auth)");
            return -2;
        }
        user_key *k = static_cast<user_key *>(calloc(1, sizeof(user_key)));
        if (!k) {
            set_err("auth_key: out of memory");
            return -8;
        }
        p->key = k;
        char msg[160];
        // The key derivation of a protected key takes long and needs nothing
        // of the record: the turn is given up meanwhile, so other threads'
        // calls and a cancel go on. The deadline stays the call's own: it
        // counts the derivation too.
        unlock_c(c);
        int depth = turn_give_up(c);
        // parsed once, as whichever type the file holds: one bcrypt_pbkdf
        int parsed = key_parse_private(key_text, nullptr, passphrase, k, msg, sizeof msg);
        turn_take_back(c, depth);
        lock_c(c);
        if (parsed != 0) {
            set_err("auth_key: %s", msg);
            ko_wipe(msg, sizeof msg);
            return -8;
        }
        ko_wipe(msg, sizeof msg);
        if (!conn_up(c)) return wait_failed(c, "auth_key");   // another thread's call ended it meanwhile
        if (c.authenticated) {
            set_err("already authenticated (disconnect + reconnect to re-auth)");
            return -2;
        }
        if (plat_now_ms() >= deadline) {
            set_err("auth_key: timed out");
            return -10;
        }
        p->stage = 1;
    }
    const user_key &k = *p->key;
    if (p->stage == 1) {
        rc = request_service_userauth(c, deadline);
        if (rc != 0) return rc;
        if (replay_stopped(c)) return -2;
        c.pk_ok = 0;
        c.auth_methods[0] = 0;
        send_userauth_pk(c, user, k, 0);   // the query cannot fail to build
        p->stage = 2;
    }
    if (p->stage == 2) {
        rc = wait_pk_ok(c, deadline);
        if (rc < 0) return rc;
        if (rc > 0) {
            if (replay_stopped(c)) return -2;
            // An RSA-4096 signature takes about a fifth of a second on this
            // code: status calls run meanwhile. io_lock stays held, so no
            // other call touches what the request reads; the queue is joined
            // under the lock.
            c.auth_methods[0] = 0;
            unlock_c(c);
            int signed_rc = send_userauth_pk(c, user, k, 1);
            lock_c(c);
            if (signed_rc != 0) return -8;   // "key sign failed" is set
            p->stage = 3;
        }
    }
    if (p->stage == 3) {
        rc = wait_auth_verdict(c, deadline, "auth_key", 0);
        if (rc == -5) set_err("auth_key: server refused signed request (%s)", c.auth_methods);
        if (rc != 0) return rc;
    }
    keep_credentials(c, user, key_text, passphrase);
    return 0;
}

static int auth_key_in(conn &c, const char *user, const char *key_text, const char *passphrase)
{
    c_init();
    if (!text_ok(user, USER_MAX)) {
        set_err("auth_key: bad user");
        return -1;
    }
    if (!key_text || !key_text[0]) {
        set_err("auth_key: empty private key");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    pending_op local, *p;
    int rc = op_enter(c, OP_AUTH_KEY, "auth_key", &deadline, &local, &p);
    if (rc < 0) return rc;
    rc = call_enter(c, deadline, "auth_key");
    if (rc != 0) return op_leave(c, p, rc);
    // korvic_reconnect passes the stored text, which korvic_forget_credentials
    // of another thread may release while this call sits in poll: work on copies.
    size_t tn = strlen(key_text);
    size_t pn = passphrase ? strlen(passphrase) : 0;
    char *text = static_cast<char *>(malloc(tn + 1));
    char *pass = passphrase ? static_cast<char *>(malloc(pn + 1)) : nullptr;
    if (!text || (passphrase && !pass)) {
        set_err("auth_key: out of memory");
        rc = -8;
    } else {
        memcpy(text, key_text, tn + 1);
        if (pass) memcpy(pass, passphrase, pn + 1);
        rc = auth_key_inside(c, p, user, text, pass, deadline);
    }
    ko_free_wiped(text, tn);
    ko_free_wiped(pass, pn);
    call_leave(c);
    return op_leave(c, p, rc);
}

extern "C" int korvic_s_auth_key(korvic_session *s, const char *user, const char *key_text, const char *passphrase)
{
    c_init();
    if (!s) return no_session("auth_key");
    session_scope in(s);
    return auth_key_in(*s, user, key_text, passphrase);
}

extern "C" int korvic_auth_key(const char *user, const char *key_text, const char *passphrase)
{
    return korvic_s_auth_key(&C, user, key_text, passphrase);
}
