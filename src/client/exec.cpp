// Remote commands: the "exec" channel request (RFC 4254 section 6.5), the
// collection of standard output and error, the exit status (section 6.10),
// and POSIX shell quoting of argument vectors.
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
static const char *output_text(const wbuf *b, char *out)
{
    c_init();
    lock_status();
    size_t n = b->len < EXEC_TEXT_MAX ? b->len : EXEC_TEXT_MAX;
    if (n) memcpy(out, b->data, n);
    out[n] = 0;
    unlock_status();
    return out;
}

// Waits until the slot's open is confirmed, by the deadline. 0, 1 when it
// never was, or a failed wait's code (its message set).
static int wait_confirmed(unsigned idx, uint64_t deadline)
{
    chan &ch = C.chans[idx];
    uint32_t gen = ch.gen;
    while (!ch.confirmed) {
        if (C.dead || !ch.in_use) return 1;
        int rc = chan_pump(int(idx), gen, deadline, "exec");
        if (rc == -2) return rc;
        if (rc != 0) return 1;
    }
    return 0;
}

// The run of one command inside the call's turn.
static int exec_inside(unsigned idx, const char *cmd, uint64_t deadline, int cap)
{
    chan &ch = C.chans[idx];
    // The command fields (exec_chan, exec_result, the output) exist once per
    // connection: a command that another thread runs goes to its end first.
    while (C.exec_chan >= 0 && conn_up(C)) {
        int rc = pump(deadline, "exec");
        if (rc == -10) {
            set_err("exec: timed out waiting for another command");
            return -10;
        }
        if (rc < 0) return rc;
    }
    if (!ch.in_use) {
        set_err("exec: bad channel");
        return -1;
    }
    if (!conn_up(C)) {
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
    C.exec_status_seen = 0;
    size_t cap_bytes = cap > 0 ? (size_t)cap : EXEC_DEFAULT_CAP;

    // An open that timed out has no server channel number yet: the request
    // cannot be addressed until its confirmation arrives.
    int confirmed = wait_confirmed(idx, deadline);
    if (confirmed < 0) return confirmed;
    if (confirmed > 0) {
        set_err("exec: channel not confirmed");
        return -2;
    }

    uint32_t gen = ch.gen;
    C.exec_chan = (int32_t)idx;
    ch.kind = CHAN_KIND_COLLECT;
    ch.req_pending = 1;   // the request's CHANNEL_SUCCESS or CHANNEL_FAILURE is recorded
    ch.req_answer = 0;
    chan_request(C, ch, "exec", cmd);   // RFC 4254 section 6.5
    lock_status();
    wb_reset(&C.exec_out);
    wb_reset(&C.exec_err);
    unlock_status();
    C.exec_result = 124;

    // The exit status alone does not end the wait: output may still follow
    // it, up to the channel's EOF or CLOSE. Output past the cap ends it at
    // once with 125, whether the status came first or not: the output
    // returned is not the command's whole output.
    int over_cap = 0, refused = 0, lost = 0, gone = 0;
    for (;;) {
        int ended = C.exec_status_seen || C.exec_result == 127;
        size_t held = C.exec_out.len + C.exec_err.len;
        int full = C.exec_out.err || C.exec_err.err || held > cap_bytes;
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
        if (ch.in_use && !ch.eof_received && held < cap_bytes) chan_refill(C, (int)idx);
        int rc = chan_pump(int(idx), gen, deadline, "exec");
        if (rc == -10) break;
        if (rc == -2) {   // closed by another thread: its number may carry another channel now
            gone = 1;
            break;
        }
        if (rc < 0) {
            lost = !(C.exec_status_seen || C.exec_result == 127);   // a status in the last feed stands
            break;
        }
    }
    // Closed under the wait: chan_release gave up the command's fields, which
    // another thread's command may own by now; nothing of them is touched.
    if (gone) return -2;   // "exec: channel closed"
    ch.req_pending = 0;

    if (ch.rx.len > 0) {   // what the channel held from before the command
        lock_status();
        wb_put(&C.exec_out, ch.rx.data, ch.rx.len);
        unlock_status();
        wb_free(&ch.rx);
        ch.rx.err = 0;
        if (ch.close_received) ch.in_use = 0;
    }
    if (conn_up(C)) chan_close_local((int)idx);
    int result = over_cap ? 125 : C.exec_result;
    if (refused) {
        set_err("exec: refused");
        result = -2;
    } else if (lost) {
        result = wait_failed(C, "exec");
    }
    C.exec_status_seen = 0;
    C.exec_chan = -1;
    return result;
}

int chan_exec_common(unsigned idx, const char *cmd, int time_limit_ms, int cap)
{
    int limit_ms = time_limit_ms > 0 ? time_limit_ms : EXEC_DEFAULT_LIMIT_MS;
    uint64_t deadline = deadline_after(limit_ms);
    int rc = call_enter(deadline, "exec");
    if (rc != 0) return rc;
    rc = exec_inside(idx, cmd, deadline, cap);
    call_leave();
    return rc;
}

extern "C" {

int korvic_exec(unsigned int idx, const char *command, int time_limit_ms, int cap)
{
    c_init();
    if (!text_ok(command, EXEC_CMD_MAX)) {
        set_err("exec: bad command");
        return -1;
    }
    if (idx >= (unsigned)CHAN_MAX) {
        set_err("exec: bad channel");
        return -1;
    }
    return chan_exec_common(idx, command, time_limit_ms, cap);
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

int korvic_exec_argv(int idx, const char *const *argv, int argc, int time_limit_ms, int cap)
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
    if ((unsigned)idx >= (unsigned)CHAN_MAX) {
        set_err("exec: bad channel");
        return -1;
    }
    return chan_exec_common((unsigned)idx, cmd, time_limit_ms, cap);
}

const char *korvic_exec_stdout(void)
{
    return output_text(&C.exec_out, s_ret);
}

const char *korvic_exec_stderr(void)
{
    return output_text(&C.exec_err, s_err2);
}

}   // extern "C"
