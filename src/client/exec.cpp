// Remote commands: the "exec" channel request (RFC 4254 section 6.5), the
// collection of standard output and error, the exit status (section 6.10),
// and POSIX shell quoting of argument vectors.
#include <stdlib.h>
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


constexpr size_t EXEC_CMD_MAX = 4096;
constexpr int EXEC_ARGC_MAX = 64;
constexpr int EXEC_QUOTE_BUF = 2048;
constexpr int EXEC_DEFAULT_LIMIT_MS = 30000;
constexpr size_t EXEC_DEFAULT_CAP = 0x1000000;
constexpr size_t EXEC_TEXT_MAX = 65535;

static char s_ret[EXEC_TEXT_MAX + 1];
static char s_err2[EXEC_TEXT_MAX + 1];

// Copies at most 65535 bytes of collected output into out as text, under
// st_lock, which every change of the output holds too, so the copy never
// waits for a running step; the text ends at the first NUL byte the output
// holds. The copy is valid until the next such call from any thread.
static const char *output_text(conn &c, const wbuf *b, char *out)
{
    c_init();
    lock_status(c);
    size_t n = b->len < EXEC_TEXT_MAX ? b->len : EXEC_TEXT_MAX;
    if (n) memcpy(out, b->data, n);
    out[n] = 0;
    unlock_status(c);
    return out;
}

// Waits until the slot's open is confirmed, by the deadline. 0, 1 when it
// never was, or a failed wait's code (its message set).
static int wait_confirmed(conn &c, unsigned idx, uint64_t deadline)
{
    chan &ch = chan_at(c, idx);
    uint32_t gen = ch.gen;
    while (!ch.confirmed) {
        if (c.dead || !ch.in_use) return 1;
        int rc = chan_pump(c, int(idx), gen, deadline, "exec");
        if (rc == -2 || rc == KORVIC_AGAIN) return rc;
        if (rc != 0) return 1;
    }
    return 0;
}

// The run of one command inside the call's turn; p->stage 1 once the request
// is out (a repeat after -11 goes on collecting).
static int exec_inside(conn &c, pending_op *p, unsigned idx, const char *cmd, uint64_t deadline, int cap)
{
    chan &ch = chan_at(c, idx);
    size_t cap_bytes = cap > 0 ? (size_t)cap : EXEC_DEFAULT_CAP;
    uint32_t gen = p->gen;
    if (p->stage == 1) {
        if (ch.gen != gen) {   // closed between two attempts: as in the wait
            set_err("exec: channel closed");
            return -2;
        }
        goto collect;
    }
    // The command fields (exec_chan, exec_result, the output) exist once per
    // connection: a command that another thread runs goes to its end first.
    while (c.exec_chan >= 0 && conn_up(c)) {
        int rc = pump(c, deadline, "exec");
        if (rc == -10) {
            set_err("exec: timed out waiting for another command");
            return -10;
        }
        if (rc < 0) return rc;
    }
    if (!chan_public(ch)) {
        set_err("exec: bad channel");
        return -1;
    }
    if (!conn_up(c)) {
        set_err("exec: not connected");
        return -2;
    }
    if (ch.close_sent) {   // a channel runs one command
        set_err("exec: channel closed");
        return -2;
    }
    if (chan_is_stream(ch.kind)) {   // its command, shell or connection runs already
        set_err("exec: stream channel");
        return -2;
    }
    c.exec_status_seen = 0;

    // An open that timed out has no server channel number yet: the request
    // cannot be addressed until its confirmation arrives.
    int confirmed;
    confirmed = wait_confirmed(c, idx, deadline);
    if (confirmed < 0) return confirmed;
    if (confirmed > 0) {
        set_err("exec: channel not confirmed");
        return -2;
    }

    gen = ch.gen;
    c.exec_chan = (int32_t)idx;
    ch.kind = CHAN_KIND_COLLECT;
    ch.req_pending = 1;   // the request's CHANNEL_SUCCESS or CHANNEL_FAILURE is recorded
    ch.req_answer = 0;
    chan_request(c, ch, "exec", cmd);   // RFC 4254 section 6.5
    lock_status(c);
    wb_reset(&c.exec_out);
    wb_reset(&c.exec_err);
    unlock_status(c);
    c.exec_result = 124;
    p->stage = 1;
    p->slot = int32_t(idx);
    p->gen = gen;

collect:
    // The exit status alone does not end the wait: output may still follow
    // it, up to the channel's EOF or CLOSE. Output past the cap ends it at
    // once with 125, whether the status came first or not: the output
    // returned is not the command's whole output.
    int over_cap = 0, refused = 0, lost = 0, gone = 0;
    for (;;) {
        int rc;
        int ended = c.exec_status_seen || c.exec_result == 127;
        size_t held = c.exec_out.len + c.exec_err.len;
        int full = c.exec_out.err || c.exec_err.err || held > cap_bytes;
        if (full) {
            over_cap = 1;
            break;
        }
        if (ended && (ch.eof_received || !ch.in_use)) break;
        if (ch.req_answer < 0) {   // RFC 4254 section 5.4: CHANNEL_FAILURE
            refused = 1;
            break;
        }
        // Collected output counts as consumed: the grant follows it up to the cap.
        if (ch.in_use && !ch.eof_received && held < cap_bytes) chan_refill(c, (int)idx);
        rc = chan_pump(c, int(idx), gen, deadline, "exec");
        if (rc == KORVIC_AGAIN) return rc;   // the repeat goes on collecting
        if (rc == -10) break;
        if (rc == -2) {   // closed by another thread: its number may carry another channel now
            gone = 1;
            break;
        }
        if (rc < 0) {
            lost = !(c.exec_status_seen || c.exec_result == 127);   // a status in the last feed stands
            break;
        }
    }
    // Closed under the wait: chan_release gave up the command's fields, which
    // another thread's command may own by now; nothing of them is touched.
    if (gone) return -2;   // "exec: channel closed"
    ch.req_pending = 0;

    if (ch.rx.len > 0) {   // what the channel held from before the command
        lock_status(c);
        wb_put(&c.exec_out, ch.rx.data, ch.rx.len);
        unlock_status(c);
        wb_free(&ch.rx);
        ch.rx.err = 0;
        if (ch.close_received) ch.in_use = 0;
    }
    if (conn_up(c)) chan_close_local(c, (int)idx);
    int result = over_cap ? 125 : c.exec_result;
    if (refused) {
        set_err("exec: refused");
        result = -2;
    } else if (lost) {
        result = wait_failed(c, "exec");
    }
    c.exec_status_seen = 0;
    c.exec_chan = -1;
    return result;
}

int chan_exec_common(conn &c, unsigned idx, const char *cmd, int time_limit_ms, int cap)
{
    int limit_ms = time_limit_ms > 0 ? time_limit_ms : EXEC_DEFAULT_LIMIT_MS;
    uint64_t deadline = deadline_after(limit_ms);
    return run_op(c, OP_EXEC, "exec", deadline, [&](pending_op *p, uint64_t deadline) {
        return exec_inside(c, p, idx, cmd, deadline, cap);
    });
}

extern "C" {

static int exec_in(conn &c, unsigned int idx, const char *command, int time_limit_ms, int cap)
{
    c_init();
    if (!text_ok(command, EXEC_CMD_MAX)) {
        set_err("exec: bad command");
        return -1;
    }
    if (idx >= chan_slots(c)) {
        set_err("exec: bad channel");
        return -1;
    }
    return chan_exec_common(c, idx, command, time_limit_ms, cap);
}

int korvic_exec_argv_quote(const char *src, char *dst, int dst_size)
{
    if (!src || !dst || dst_size < 4) return -1;
    int pos = 0;
    dst[pos++] = '\'';
    for (const char *s = src; *s; s++) {
        if (*s == '\'') {
            // close the quote, an escaped quote, reopen: '\''
            if (pos + 4 >= dst_size) goto fail;
            dst[pos++] = '\'';
            dst[pos++] = '\\';
            dst[pos++] = '\'';
            dst[pos++] = '\'';
        } else {
            if (pos + 2 >= dst_size) goto fail;
            dst[pos++] = *s;
        }
    }
    if (pos + 2 >= dst_size) goto fail;
    dst[pos++] = '\'';
    dst[pos] = 0;
    return 0;
fail:
    dst[0] = 0;
    return -1;
}

static int exec_argv_in(conn &c, int idx, const char *const *argv, int argc, int time_limit_ms, int cap)
{
    c_init();
    char cmd[EXEC_CMD_MAX + 1];
    char quoted[EXEC_QUOTE_BUF];
    size_t len = 0;
    if (!argv || argc < 1 || argc > EXEC_ARGC_MAX) {
        set_err("exec_argv: bad argv");
        return -1;
    }
    for (int i = 0; i < argc; i++) {
        if (!argv[i]) {
            set_err("exec_argv: NULL element at %d", i);
            return 128;
        }
        if (korvic_exec_argv_quote(argv[i], quoted, sizeof quoted) != 0) {
            set_err("exec_argv: quote failed");
            return -1;
        }
        size_t qlen = strlen(quoted);
        if (len + qlen > EXEC_CMD_MAX - 1) {
            set_err("exec_argv: command too long");
            return 129;
        }
        if (i > 0) cmd[len++] = ' ';
        memcpy(cmd + len, quoted, qlen);
        len += qlen;
    }
    cmd[len] = 0;
    if ((unsigned)idx >= chan_slots(c)) {
        set_err("exec: bad channel");
        return -1;
    }
    return chan_exec_common(c, (unsigned)idx, cmd, time_limit_ms, cap);
}

// The copy buffer of stream 0 (stdout) or 1 (stderr): the default session's
// are static, another session's are made on first use and go with it.
static char *text_buffer(conn &c, int which)
{
    if (&c == &C) return which ? s_err2 : s_ret;
    lock_status(c);
    if (!c.exec_text[which]) c.exec_text[which] = static_cast<char *>(malloc(EXEC_TEXT_MAX + 1));
    char *t = c.exec_text[which];
    unlock_status(c);
    return t;
}

static const char *exec_stdout_in(conn &c)
{
    char *t = text_buffer(c, 0);
    return t ? output_text(c, &c.exec_out, t) : "";
}

static const char *exec_stderr_in(conn &c)
{
    char *t = text_buffer(c, 1);
    return t ? output_text(c, &c.exec_err, t) : "";
}

}   // extern "C"

extern "C" int korvic_s_exec(korvic_session *s, unsigned int idx, const char *command, int time_limit_ms, int cap)
{
    c_init();
    if (!s) return no_session("exec");
    session_scope in(s);
    return exec_in(*s, idx, command, time_limit_ms, cap);
}

extern "C" int korvic_exec(unsigned int idx, const char *command, int time_limit_ms, int cap)
{
    return korvic_s_exec(&C, idx, command, time_limit_ms, cap);
}

extern "C" int korvic_s_exec_argv(korvic_session *s, int idx, const char *const *argv, int argc, int time_limit_ms, int cap)
{
    c_init();
    if (!s) return no_session("exec_argv");
    session_scope in(s);
    return exec_argv_in(*s, idx, argv, argc, time_limit_ms, cap);
}

extern "C" int korvic_exec_argv(int idx, const char *const *argv, int argc, int time_limit_ms, int cap)
{
    return korvic_s_exec_argv(&C, idx, argv, argc, time_limit_ms, cap);
}

extern "C" const char *korvic_s_exec_stdout(korvic_session *s)
{
    c_init();
    if (!s) {
        no_session("exec_stdout");
        return "";
    }
    return exec_stdout_in(*s);
}

extern "C" const char *korvic_exec_stdout(void)
{
    return korvic_s_exec_stdout(&C);
}

extern "C" const char *korvic_s_exec_stderr(korvic_session *s)
{
    c_init();
    if (!s) {
        no_session("exec_stderr");
        return "";
    }
    return exec_stderr_in(*s);
}

extern "C" const char *korvic_exec_stderr(void)
{
    return korvic_s_exec_stderr(&C);
}
