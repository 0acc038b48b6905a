// Connection-protocol messages from the server (RFC 4254): global requests,
// channel opens and their answers, window adjustments, data, EOF, close and
// channel requests.
#include <string.h>

#include "conn.h"
#include "msg.h"


// The slot a recipient channel names while it is open on the server's side,
// or null. A slot the server closed but whose data is still unread counts as
// free: the server sends nothing after its CLOSE.
static chan *slot_in_use(conn &c, uint32_t recipient)
{
    if (recipient >= chan_slots(c)) return nullptr;
    chan &ch = chan_at(c, recipient);
    return ch.in_use && !ch.close_received ? &ch : nullptr;
}

// A freed number whose CLOSE or confirmation is still owed: the old channel's
// late messages must not reach whatever uses the number next.
static int owes_debt(conn &c, uint32_t recipient)
{
    return recipient < chan_slots(c) && chan_owes(chan_at(c, recipient));
}

static int handle_global_request(conn &c, rbuf *r)
{
    // SSH_MSG_GLOBAL_REQUEST, RFC 4254 section 4
    char name[128];
    rb_cstr(r, name, sizeof name);   // request name
    int want_reply = rb_bool(r);     // want reply
    if (r->err) return conn_fail(c, 2, "bad GLOBAL_REQUEST");
    if (want_reply) {
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_REQUEST_FAILURE);
        chan_send(c, &m);
    }
    return 0;
}

static int handle_channel_open(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_OPEN, RFC 4254 section 5.1: the client accepts none
    char type[64];
    rb_cstr(r, type, sizeof type);   // channel type
    uint32_t sender = rb_u32(r);     // sender channel
    rb_u32(r);                       // initial window size
    rb_u32(r);                       // maximum packet size
    if (r->err) return conn_fail(c, 2, "bad CHANNEL_OPEN");
    wbuf m;
    wb_init(&m, 0);
    wb_u8(&m, MSG_CHANNEL_OPEN_FAILURE);
    wb_u32(&m, sender);                          // recipient channel
    wb_u32(&m, 1);                               // SSH_OPEN_ADMINISTRATIVELY_PROHIBITED
    wb_cstr(&m, "administratively prohibited");  // description
    wb_cstr(&m, "");                             // language tag
    chan_send(c, &m);
    return 0;
}

static int handle_open_confirmation(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_OPEN_CONFIRMATION, RFC 4254 section 5.1
    uint32_t recipient = rb_u32(r);   // recipient channel
    uint32_t sender = rb_u32(r);      // sender channel
    uint32_t window = rb_u32(r);      // initial window size
    uint32_t maxpkt = rb_u32(r);      // maximum packet size
    if (r->err || recipient >= chan_slots(c)) return conn_fail(c, 2, "bad CHANNEL_OPEN_CONFIRMATION");
    chan &ch = chan_at(c, recipient);
    if (slot_in_use(c, recipient)) {
        // A second confirmation would replace the server's number and the
        // window it granted: it answers nothing the client asked.
        if (ch.confirmed) return 0;
        ch.remote_id = sender;
        ch.remote_window = window;
        ch.remote_maxpkt = maxpkt;
        ch.confirmed = 1;
        return 0;
    }
    if (ch.confirm_owed) {
        // Closed by the client before the server named its end: close it now.
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_CLOSE);
        wb_u32(&m, sender);   // recipient channel
        chan_send(c, &m);
        ch.confirm_owed = 0;
        ch.close_owed = 1;
        return 0;
    }
    return conn_fail(c, 2, "bad CHANNEL_OPEN_CONFIRMATION");
}

static int handle_open_failure(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_OPEN_FAILURE, RFC 4254 section 5.1; the description is
    // kept for the stream opens' message, the language tag is not read
    uint32_t recipient = rb_u32(r);   // recipient channel
    uint32_t reason = rb_u32(r);      // reason code
    if (r->err) return conn_fail(c, 2, "bad CHANNEL_OPEN_FAILURE");
    size_t dlen = 0;
    const uint8_t *desc = rb_str(r, &dlen);   // description, when present and readable
    if (recipient < chan_slots(c) && !chan_at(c, recipient).in_use && chan_at(c, recipient).confirm_owed) {
        chan_at(c, recipient).confirm_owed = 0;   // nobody waits for this open any more
        return 0;
    }
    // Only an open still waiting for its answer takes the failure; for any
    // other number nobody is opening it, and the last-error text of whatever
    // call runs now stays its own.
    chan *ch = slot_in_use(c, recipient);
    if (!ch || ch->confirmed) return 0;
    ch->in_use = 0;
    wb_free(&ch->rx);
    wb_free(&ch->rx_err);
    text_printable(ch->open_fail, sizeof ch->open_fail, desc, desc ? dlen : 0);
    set_err("channel open failed: reason %u", reason);
    return 0;
}

static int handle_window_adjust(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_WINDOW_ADJUST, RFC 4254 section 5.2
    uint32_t recipient = rb_u32(r);   // recipient channel
    uint32_t add = rb_u32(r);         // bytes to add
    if (r->err) return conn_fail(c, 2, "bad WINDOW_ADJUST");
    chan *ch = slot_in_use(c, recipient);
    if (!ch) return 0;
    ch->remote_window = add > 0xFFFFFFFFu - ch->remote_window ? 0xFFFFFFFFu : ch->remote_window + add;
    return 0;
}

static int handle_data(conn &c, unsigned msg, rbuf *r)
{
    // SSH_MSG_CHANNEL_DATA and SSH_MSG_CHANNEL_EXTENDED_DATA, RFC 4254 section 5.2
    uint32_t recipient = rb_u32(r);                    // recipient channel
    uint32_t code = 0;
    if (msg == MSG_CHANNEL_EXTENDED_DATA) code = rb_u32(r);   // data type code
    size_t n = 0;
    const uint8_t *p = rb_str(r, &n);                  // data
    if (r->err) return conn_fail(c, 2, "bad CHANNEL_DATA");
    chan *ch = slot_in_use(c, recipient);
    if (!ch) return 0;
    if (n > ch->local_window) {
        // RFC 4254 section 5.2: the server may not send beyond the window.
        // A tenth of the window in excess passes, as OpenSSH allows a peer
        // that counts differently; more in one overrun ends the connection.
        // The grace starts anew once the client grants window again
        // (chan_refill): an empty packet, or any that merely fits, does not.
        ch->window_excess += (uint32_t)(n - ch->local_window);
        ch->local_window = 0;
        if (ch->window_excess > CHAN_WINDOW / 10) return conn_fail(c, 2, "channel window exceeded");
    } else {
        ch->local_window -= (uint32_t)n;
    }
    if (chan_is_stream(ch->kind)) {
        // A stream keeps stdout and stderr (SSH_EXTENDED_DATA_STDERR, RFC 4254
        // section 5.2) apart. Other type codes, and data after the server's
        // EOF (section 5.3: none may follow it), are counted against the
        // window and dropped; a read grants their window back.
        if (ch->eof_received || (msg == MSG_CHANNEL_EXTENDED_DATA && code != 1)) return 0;
        wbuf *b = msg == MSG_CHANNEL_DATA ? &ch->rx : &ch->rx_err;
        wb_put(b, p, n);
        if (b->err) return conn_fail(c, 2, "channel buffer full");
        return 0;
    }
    if ((int32_t)recipient == c.exec_chan && ch->kind == CHAN_KIND_COLLECT) {
        wbuf *out = msg == MSG_CHANNEL_DATA ? &c.exec_out : &c.exec_err;
        lock_status(c);
        wb_put(out, p, n);   // a full buffer ends the command with 125
        unlock_status(c);
    } else {
        wb_put(&ch->rx, p, n);   // both streams in order of arrival
        if (ch->rx.err) return conn_fail(c, 2, "channel buffer full");
    }
    return 0;
}

static int handle_eof(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_EOF, RFC 4254 section 5.3
    uint32_t recipient = rb_u32(r);   // recipient channel
    if (r->err) return conn_fail(c, 2, "bad CHANNEL_EOF");
    chan *ch = slot_in_use(c, recipient);
    if (ch) ch->eof_received = 1;
    return 0;
}

static int handle_close(conn &c, rbuf *r)
{
    // SSH_MSG_CHANNEL_CLOSE, RFC 4254 section 5.3
    uint32_t recipient = rb_u32(r);   // recipient channel
    if (r->err) return conn_fail(c, 2, "bad CHANNEL_CLOSE");
    chan *ch = slot_in_use(c, recipient);
    if (!ch) return 0;
    // A channel the client closed already (a finished command's) has no
    // reader left: what arrived after its close goes with it.
    int closed_here = ch->close_sent;
    // The server keeps its end (a session, counted against sshd's
    // MaxSessions) until the CLOSE comes back: RFC 4254 section 5.3 says MUST.
    // An open not yet confirmed has no server number to answer to.
    if (ch->confirmed && !ch->close_sent) {
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_CLOSE);
        wb_u32(&m, ch->remote_id);   // recipient channel
        chan_send(c, &m);
        ch->close_sent = 1;
    }
    ch->confirmed = 0;
    ch->eof_received = 1;
    ch->close_received = 1;
    // Data that came before the CLOSE, often in the same read, stays readable;
    // the slot is freed once it is read to its end (korvic_channel_read).
    if (chan_is_stream(ch->kind)) return 0;   // taken until korvic_channel_close
    if (ch->rx.len == 0 || closed_here) {
        ch->in_use = 0;
        wb_free(&ch->rx);
    }
    return 0;
}

// POSIX number of a signal named as RFC 4254 section 6.10 names it, for the
// status a local shell reports (128 + N); 127 for a name not listed, so that
// it reads as 255.
static int signal_number(const char *name)
{
    static const char *const kNames[] = {"HUP",  "INT",  "QUIT", "ILL",  "TRAP", "ABRT", "BUS", "FPE",
                                         "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"};
    for (int i = 0; i < (int)(sizeof kNames / sizeof kNames[0]); i++)
        if (strcmp(name, kNames[i]) == 0) return i + 1;
    return 127;
}

static int handle_channel_request(conn &c, uint32_t recipient, rbuf *r)
{
    // SSH_MSG_CHANNEL_REQUEST, RFC 4254 section 5.4
    char type[64];
    chan *ch = slot_in_use(c, recipient);
    int got_type = rb_cstr(r, type, sizeof type);   // request type
    int want_reply = rb_bool(r);                     // want reply
    if (got_type != 0 || r->err || !ch) return conn_fail(c, 2, "bad CHANNEL_REQUEST");
    // korvic_exec's command: its result follows the same first status.
    int running = ch->kind == CHAN_KIND_COLLECT && (int32_t)recipient == c.exec_chan;
    if (strcmp(type, "exit-status") == 0) {
        uint32_t status = rb_u32(r);   // exit status, RFC 4254 section 6.10
        if (r->err) return conn_fail(c, 2, "bad CHANNEL_REQUEST");
        if (ch->exit_known) return 0;   // the first one wins
        // A process status is 0..255; a larger value is never let through
        // as a negative return code.
        ch->exit_status = status > 255 ? 255 : (int32_t)status;
        ch->exit_known = 1;
        if (running) {
            c.exec_result = ch->exit_status;
            c.exec_status_seen = 1;
        }
        return 0;
    }
    if (strcmp(type, "exit-signal") == 0) {
        // signal name without the "SIG" prefix; core dumped, error message and
        // language tag are not read
        char sig[32];
        int got_sig = rb_cstr(r, sig, sizeof sig);
        if (ch->exit_known) return 0;
        ch->exit_status = got_sig == 0 ? 128 + signal_number(sig) : 255;
        ch->exit_known = 1;
        if (running) c.exec_result = 127;
        return 0;
    }
    if (want_reply) {
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_CHANNEL_FAILURE);
        wb_u32(&m, ch->remote_id);   // recipient channel
        chan_send(c, &m);
    }
    return 0;
}

static int handle_request_answer(conn &c, unsigned msg, rbuf *r)
{
    // SSH_MSG_CHANNEL_SUCCESS / FAILURE, RFC 4254 section 5.4: recorded only
    // for a pending subsystem request; an exec's answer stays ignored
    uint32_t recipient = rb_u32(r);   // recipient channel
    if (r->err) return 0;
    chan *ch = slot_in_use(c, recipient);
    if (!ch || !ch->req_pending) return 0;
    ch->req_pending = 0;
    ch->req_answer = msg == MSG_CHANNEL_SUCCESS ? 1 : -1;
    return 0;
}

int handle_connection_msg(conn &c, unsigned msg, rbuf *r)
{
    if (msg >= MSG_CHANNEL_WINDOW_ADJUST && msg <= MSG_CHANNEL_FAILURE) {
        // Peek at the recipient: the late messages of a freed number that
        // still owes a CLOSE or a confirmation are dropped unread, and the
        // owed CLOSE settles the debt.
        rbuf peek = *r;
        uint32_t recipient = rb_u32(&peek);
        if (!peek.err && owes_debt(c, recipient)) {
            chan &ch = chan_at(c, recipient);
            if (msg == MSG_CHANNEL_CLOSE && ch.close_owed) ch.close_owed = 0;
            return 0;
        }
    }
    switch (msg) {
    case MSG_GLOBAL_REQUEST:
        return handle_global_request(c, r);
    case MSG_REQUEST_SUCCESS:
    case MSG_REQUEST_FAILURE:
        return 0;
    case MSG_CHANNEL_OPEN:
        return handle_channel_open(c, r);
    case MSG_CHANNEL_OPEN_CONFIRMATION:
        return handle_open_confirmation(c, r);
    case MSG_CHANNEL_OPEN_FAILURE:
        return handle_open_failure(c, r);
    case MSG_CHANNEL_WINDOW_ADJUST:
        return handle_window_adjust(c, r);
    case MSG_CHANNEL_DATA:
    case MSG_CHANNEL_EXTENDED_DATA:
        return handle_data(c, msg, r);
    case MSG_CHANNEL_EOF:
        return handle_eof(c, r);
    case MSG_CHANNEL_CLOSE:
        return handle_close(c, r);
    case MSG_CHANNEL_REQUEST: {
        uint32_t recipient = rb_u32(r);   // recipient channel
        return handle_channel_request(c, recipient, r);
    }
    case MSG_CHANNEL_SUCCESS:
    case MSG_CHANNEL_FAILURE:
        return handle_request_answer(c, msg, r);
    default: {
        // 83 to 89, 101 to 127: RFC 4253 section 11.4
        wbuf m;
        wb_init(&m, 0);
        wb_u8(&m, MSG_UNIMPLEMENTED);
        wb_u32(&m, c.rx_seq - 1);   // sequence number of the packet being handled
        chan_send(c, &m);
        return 0;
    }
    }
}
