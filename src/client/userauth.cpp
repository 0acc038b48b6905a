// The ssh-userauth service (RFC 4252): the service request, the wait for a
// verdict, and the handler of every server message from 50 to 79.
#include <string.h>

#include "../plat.h"
#include "conn.h"
#include "msg.h"


constexpr uint32_t KBD_MAX_PROMPTS = 16;

// Deadline check on the monotonic clock; the deadline is the exported call's.
static bool past(uint64_t deadline)
{
    return plat_now_ms() >= deadline;
}

int request_service_userauth(conn &c, uint64_t deadline, const char *name)
{
    // RFC 4253 section 10: the service is requested once per connection. A
    // second request while ssh-userauth already runs is a protocol violation
    // that some servers (AsyncSSH) answer with a DISCONNECT, which would make
    // any retry with another method impossible.
    if (c.userauth_accepted) return 0;

    if (!c.userauth_requested) {
        // SSH_MSG_SERVICE_REQUEST, RFC 4253 section 10
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_SERVICE_REQUEST);
        wb_cstr(&m, "ssh-userauth");   // service name
        if (!m.err) send_raw_packet(c, m.data, m.len);
        wb_free(&m);
        c.userauth_requested = 1;
    }

    for (;;) {
        if (!conn_up(c)) return wait_failed(c, name);
        if (c.userauth_accepted) return 0;
        if (past(deadline)) {
            set_err("%s: timed out waiting for ssh-userauth", name);
            return -10;
        }
        if (c.auth_methods[0]) {
            set_err("auth refused (server offers: %s)", c.auth_methods);
            return -5;
        }
        int rc = pump(c, deadline, name);
        if (rc == -10) set_err("%s: timed out waiting for ssh-userauth", name);
        if (rc != 0) return rc;
    }
}

int wait_auth_verdict(conn &c, uint64_t deadline, const char *name, int fresh)
{
    if (fresh) c.auth_methods[0] = 0;
    if (c.authenticated) return 0;
    for (;;) {
        if (!conn_up(c)) return wait_failed(c, name);
        if (c.auth_methods[0]) return -5;   // the method call words the refusal
        if (past(deadline)) {
            set_err("%s: timed out", name);
            return -10;
        }
        int rc = pump(c, deadline, name);
        if (rc != 0) return rc;
        if (c.authenticated) return 0;
    }
}

// SSH_MSG_USERAUTH_INFO_REQUEST, RFC 4256 section 3.2; answered with
// kbd_answer for every prompt (section 3.4).
static int handle_info_request(conn &c, rbuf *r)
{
    char name[128], instruction[256], lang[64];
    rb_cstr(r, name, sizeof name);                 // name
    rb_cstr(r, instruction, sizeof instruction);   // instruction
    rb_cstr(r, lang, sizeof lang);                 // language tag
    if (r->err) return conn_fail(c, 2, "bad USERAUTH_INFO_REQUEST");
    uint32_t prompts = rb_u32(r);                  // num-prompts
    if (r->err || prompts > KBD_MAX_PROMPTS) return conn_fail(c, 2, "bad INFO_REQUEST prompts");
    for (uint32_t i = 0; i < prompts; i++) {
        size_t len = 0;
        if (r->err || !rb_str(r, &len)) return conn_fail(c, 2, "bad prompt");   // prompt[i]
        rb_bool(r);                                                     // echo[i]
    }
    if (r->err) return conn_fail(c, 2, "bad prompt");

    // SSH_MSG_USERAUTH_INFO_RESPONSE: one copy of the answer per prompt
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_USERAUTH_INFO_RESPONSE);
    wb_u32(&m, prompts);   // num-responses
    for (uint32_t i = 0; i < prompts; i++) wb_cstr(&m, c.kbd_answer);   // response[i]
    if (!m.err) send_raw_packet(c, m.data, m.len);
    wb_free(&m);   // wipes the answers
    return 0;
}

int handle_userauth_reply(conn &c, unsigned msg, rbuf *r)
{
    switch (msg) {
    case MSG_USERAUTH_FAILURE: {
        // RFC 4252 section 5.1
        char methods[256];
        rb_cstr(r, methods, sizeof methods);   // authentications that can continue
        rb_bool(r);                            // partial success: still a refusal of this request
        if (r->err) return conn_fail(c, 2, "bad USERAUTH_FAILURE");
        // An empty list is a refusal with no method left to try. Method names
        // hold no spaces (RFC 4250 section 4.6.1), so this text names none.
        if (!methods[0]) strcpy(methods, "no methods");
        size_t n = strlen(methods);
        if (n > sizeof c.auth_methods - 1) n = sizeof c.auth_methods - 1;
        memcpy(c.auth_methods, methods, n);
        c.auth_methods[n] = 0;
        c.kbd_outstanding = 0;
        c.auth_outstanding = 0;
        return 0;
    }
    case MSG_USERAUTH_SUCCESS:
        // RFC 4252 section 5.1: the answer to a request. One that nobody
        // asked for, or a second one, would log in without credentials.
        if (!c.auth_outstanding || c.authenticated) return conn_fail(c, 2, "unexpected USERAUTH_SUCCESS");
        c.authenticated = 1;
        c.auth_outstanding = 0;
        c.kbd_outstanding = 0;
        return 0;
    case MSG_USERAUTH_BANNER:
        return 0;   // RFC 4252 section 5.4: may come at any time; not shown
    case MSG_USERAUTH_PK_OK:
        // RFC 4252 section 7 lets methods reuse 60 to 79: INFO_REQUEST while a
        // keyboard-interactive request waits, PK_OK otherwise (fields unread).
        if (c.kbd_outstanding) return handle_info_request(c, r);
        c.pk_ok = 1;
        return 0;
    default:
        return conn_fail(c, 2, "unexpected userauth message");
    }
}
