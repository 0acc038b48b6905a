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
static int begin_attempt(const char *who, const char *user, const char *secret)
{
    int rc = 0;
    lock_c();
    if (!conn_up(C)) {
        set_err("%s: not connected", who);
        rc = -2;
    } else if (C.authenticated) {
        set_err("already authenticated (disconnect + reconnect to re-auth)");
        rc = -2;
    } else {
        text_copy(C.user, sizeof C.user, user);
        text_copy(C.secret, sizeof C.secret, secret);
    }
    unlock_c();
    return rc;
}

int auth_try_keyboard_interactive(const char *user, const char *answer, uint64_t deadline)
{
    if (replay_stopped()) return -2;
    text_copy(C.kbd_answer, sizeof C.kbd_answer, answer);

    // SSH_MSG_USERAUTH_REQUEST, RFC 4256 section 3.1
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_USERAUTH_REQUEST);
    wb_cstr(&m, user);                     // user name
    wb_cstr(&m, "ssh-connection");         // service name
    wb_cstr(&m, "keyboard-interactive");   // method name
    wb_cstr(&m, "");                       // language tag
    wb_cstr(&m, "");                       // submethods
    if (!m.err) {
        send_raw_packet(C, m.data, m.len);
        C.kbd_outstanding = 1;   // message 60 is an INFO_REQUEST until the verdict
        C.auth_outstanding = 1;
    }
    wb_free(&m);
    return wait_auth_verdict(deadline);
}

// The password method inside the call's turn.
static int auth_password_inside(const char *user, const char *password, uint64_t deadline)
{
    int rc = begin_attempt("auth_password", user, password);
    if (rc != 0) return rc;
    rc = request_service_userauth(deadline);
    if (rc != 0) return rc;
    if (replay_stopped()) return -2;

    // SSH_MSG_USERAUTH_REQUEST, RFC 4252 section 8
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_USERAUTH_REQUEST);
    wb_cstr(&m, user);               // user name
    wb_cstr(&m, "ssh-connection");   // service name
    wb_cstr(&m, "password");         // method name
    wb_u8(&m, 0);                    // FALSE: not a password change
    wb_cstr(&m, password);           // plaintext password
    if (!m.err) {
        C.kbd_outstanding = 0;
        C.auth_outstanding = 1;
        send_raw_packet(C, m.data, m.len);
    }
    wb_free(&m);   // wipes the password
    rc = wait_auth_verdict(deadline);

    // A refusal falls back to keyboard-interactive with the password as the
    // answer only when the server no longer offers "password": while it does,
    // it refused this password, and the same text again would spend another
    // of its attempts.
    if (rc == -5 && !nl_contains(C.auth_methods, strlen(C.auth_methods), "password")) {
        text_copy(C.kbd_answer, sizeof C.kbd_answer, password);
        rc = auth_try_keyboard_interactive(user, password, deadline);
    }
    if (rc == -5) set_err("auth failed (server offers: %s)", C.auth_methods);
    if (rc != 0) return rc;   // a cancel, a timeout or a lost connection keeps its own text
    C.auth_method = 1;
    return 0;
}

static int auth_kbdint_inside(const char *user, const char *answer, uint64_t deadline)
{
    int rc = begin_attempt("auth_kbdint", user, answer);
    if (rc != 0) return rc;
    rc = request_service_userauth(deadline);
    if (rc != 0) return rc;
    C.kbd_answer[0] = 0;
    rc = auth_try_keyboard_interactive(user, answer, deadline);
    if (rc == -5) set_err("auth failed (server offers: %s)", C.auth_methods);
    if (rc != 0) return rc;
    C.auth_method = 3;
    return 0;
}

extern "C" {

int korvic_auth_password(const char *user, const char *password)
{
    c_init();
    if (!args_ok(user, password)) {
        set_err("auth_password: bad user or password");
        return -1;
    }
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "auth_password");
    if (rc != 0) return rc;
    rc = auth_password_inside(user, password, deadline);
    call_leave();
    return rc;
}

int korvic_auth_keyboard_interactive(const char *user, const char *answer)
{
    c_init();
    if (!args_ok(user, answer)) {
        set_err("auth_kbdint: bad user or answer");
        return -1;
    }
    uint64_t deadline = io_deadline();
    int rc = call_enter(deadline, "auth_kbdint");
    if (rc != 0) return rc;
    rc = auth_kbdint_inside(user, answer, deadline);
    call_leave();
    return rc;
}

}   // extern "C"
