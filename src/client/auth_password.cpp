// The "password" (RFC 4252 section 8) and "keyboard-interactive" (RFC 4256)
// methods. Keyboard-interactive answers every prompt with one caller text.
#include <string.h>

#include "../../include/korvic.h"
#include "conn.h"
#include "msg.h"

constexpr size_t USER_MAX = 64;
constexpr size_t SECRET_MAX = 256;

// user 1..64 bytes, secret 0..256 bytes.
static bool args_ok(const char *user, const char *secret)
{
    return text_ok(user, USER_MAX) && secret && strnlen(secret, SECRET_MAX + 1) <= SECRET_MAX;
}

// Under the lock: -2 with its message when the state refuses an attempt;
// otherwise stores user and secret for korvic_reconnect and gives 0.
static int begin_attempt(conn &c, const char *who, const char *user, const char *secret)
{
    int rc = 0;
    lock_c(c);
    if (!conn_up(c)) {
        set_err("%s: not connected", who);
        rc = -2;
    } else if (c.authenticated) {
        set_err("already authenticated (disconnect + reconnect to re-auth)");
        rc = -2;
    } else {
        text_copy(c.user, sizeof c.user, user);
        text_copy(c.secret, sizeof c.secret, secret);
    }
    unlock_c(c);
    return rc;
}

int auth_try_keyboard_interactive(conn &c, const char *user, const char *answer, uint64_t deadline)
{
    return auth_try_kbd_staged(c, nullptr, user, answer, deadline);
}

int auth_try_kbd_staged(conn &c, pending_op *p, const char *user, const char *answer, uint64_t deadline)
{
    if (p && p->stage >= 3) return wait_auth_verdict(c, deadline, "auth", 0);
    if (replay_stopped(c)) return -2;
    text_copy(c.kbd_answer, sizeof c.kbd_answer, answer);

    // SSH_MSG_USERAUTH_REQUEST, RFC 4256 section 3.1
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_USERAUTH_REQUEST);
    wb_cstr(&m, user);                     // user name
    wb_cstr(&m, "ssh-connection");         // service name
    wb_cstr(&m, "keyboard-interactive");   // method name
    wb_cstr(&m, "");                       // language tag
    wb_cstr(&m, "");                       // submethods
    c.auth_methods[0] = 0;
    if (!m.err) {
        send_raw_packet(c, m.data, m.len);
        c.kbd_outstanding = 1;   // message 60 is an INFO_REQUEST until the verdict
        c.auth_outstanding = 1;
    }
    wb_free(&m);
    if (p) p->stage = 3;
    return wait_auth_verdict(c, deadline, "auth", 0);
}

// The password method inside the call's turn. p->stage: 1 the service runs,
// 2 the password request is out, 3 the keyboard-interactive fallback is.
static int auth_password_inside(conn &c, pending_op *p, const char *user, const char *password, uint64_t deadline)
{
    int rc;
    if (p->stage == 0) {
        rc = begin_attempt(c, "auth_password", user, password);
        if (rc != 0) return rc;
        p->stage = 1;
    }
    if (p->stage >= 3) goto fallback;
    if (p->stage == 2) goto verdict;
    rc = request_service_userauth(c, deadline);
    if (rc != 0) return rc;
    if (replay_stopped(c)) return -2;

    // SSH_MSG_USERAUTH_REQUEST, RFC 4252 section 8
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_USERAUTH_REQUEST);
    wb_cstr(&m, user);               // user name
    wb_cstr(&m, "ssh-connection");   // service name
    wb_cstr(&m, "password");         // method name
    wb_u8(&m, 0);                    // FALSE: not a password change
    wb_cstr(&m, password);           // plaintext password
    c.auth_methods[0] = 0;
    if (!m.err) {
        c.kbd_outstanding = 0;
        c.auth_outstanding = 1;
        send_raw_packet(c, m.data, m.len);
    }
    wb_free(&m);   // wipes the password
    p->stage = 2;
verdict:
    rc = wait_auth_verdict(c, deadline, "auth", 0);
    if (rc == KORVIC_AGAIN) return rc;

    // A refusal falls back to keyboard-interactive with the password as the
    // answer only when the server no longer offers "password": while it does,
    // it refused this password, and the same text again would spend another
    // of its attempts.
    if (rc == -5 && !nl_contains(c.auth_methods, strlen(c.auth_methods), "password")) {
    fallback:
        rc = auth_try_kbd_staged(c, p, user, c.secret, deadline);
        if (rc == KORVIC_AGAIN) return rc;
    }
    if (rc == -5) set_err("auth failed (server offers: %s)", c.auth_methods);
    if (rc != 0) return rc;   // a cancel, a timeout or a lost connection keeps its own text
    c.auth_method = 1;
    return 0;
}

static int auth_kbdint_inside(conn &c, pending_op *p, const char *user, const char *answer, uint64_t deadline)
{
    int rc;
    if (p->stage == 0) {
        rc = begin_attempt(c, "auth_kbdint", user, answer);
        if (rc != 0) return rc;
        p->stage = 1;
    }
    if (p->stage < 3) {
        rc = request_service_userauth(c, deadline);
        if (rc != 0) return rc;
        c.kbd_answer[0] = 0;
    }
    rc = auth_try_kbd_staged(c, p, user, c.secret, deadline);
    if (rc == KORVIC_AGAIN) return rc;
    if (rc == -5) set_err("auth failed (server offers: %s)", c.auth_methods);
    if (rc != 0) return rc;
    c.auth_method = 3;
    return 0;
}

extern "C" {

static int auth_password_in(conn &c, const char *user, const char *password)
{
    c_init();
    if (!args_ok(user, password)) {
        set_err("auth_password: bad user or password");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_AUTH_PASSWORD, "auth_password", deadline, [&](pending_op *p, uint64_t deadline) {
        return auth_password_inside(c, p, user, password, deadline);
    });
}

static int auth_keyboard_interactive_in(conn &c, const char *user, const char *answer)
{
    c_init();
    if (!args_ok(user, answer)) {
        set_err("auth_kbdint: bad user or answer");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_AUTH_KBDINT, "auth_kbdint", deadline, [&](pending_op *p, uint64_t deadline) {
        return auth_kbdint_inside(c, p, user, answer, deadline);
    });
}

}   // extern "C"

extern "C" int korvic_s_auth_password(korvic_session *s, const char *user, const char *password)
{
    c_init();
    if (!s) return no_session("auth_password");
    session_scope in(s);
    return auth_password_in(*s, user, password);
}

extern "C" int korvic_auth_password(const char *user, const char *password)
{
    return korvic_s_auth_password(&C, user, password);
}

extern "C" int korvic_s_auth_keyboard_interactive(korvic_session *s, const char *user, const char *answer)
{
    c_init();
    if (!s) return no_session("auth_kbdint");
    session_scope in(s);
    return auth_keyboard_interactive_in(*s, user, answer);
}

extern "C" int korvic_auth_keyboard_interactive(const char *user, const char *answer)
{
    return korvic_s_auth_keyboard_interactive(&C, user, answer);
}
