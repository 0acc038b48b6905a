// Stream channels: a command ("exec"), a shell with or without a pty
// ("pty-req", "shell") and a TCP connection made by the server
// ("direct-tcpip"), RFC 4254 sections 6.2, 6.5 and 7.2. Their data, stderr,
// EOF and exit status are read with the calls of stream_io.cpp and
// chan_data.cpp.
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"
#include "msg.h"


constexpr size_t STREAM_CMD_MAX = 4096;
constexpr size_t STREAM_TERM_MAX = 63;
constexpr size_t STREAM_HOST_MAX = 255;
constexpr int STREAM_DIM_MAX = 0xFFFF;
constexpr uint8_t TTY_OP_END = 0;   // RFC 4254 section 8

// SSH_MSG_CHANNEL_REQUEST with want reply, RFC 4254 section 5.4; the caller
// adds the type's fields and sends it.
static void begin_request(wbuf *m, const chan &ch, const char *type)
{
    wb_init(m, 0);
    wb_u8(m, MSG_CHANNEL_REQUEST);
    wb_u32(m, ch.remote_id);   // recipient channel
    wb_cstr(m, type);          // request type
    wb_u8(m, 1);               // want reply
}

// Sends the finished request m on the call's slot, unless an earlier attempt
// got that far (p->stage at stage), and waits for its answer by the
// deadline. 0 accepted; -2 "NAME: refused"; -11 to go on; or the wait's
// code and message. On a failure the caller gets no index: the channel is
// closed and its slot freed here.
static int request(conn &c, pending_op *p, uint32_t stage, wbuf *m, uint64_t deadline, const char *name)
{
    chan &ch = chan_at(c, p->slot);
    if (p->stage < stage) {
        ch.req_pending = 1;
        ch.req_answer = 0;
        chan_send(c, m);
        p->stage = stage;
    } else {
        wb_free(m);
    }
    if (c.test_mode) return 0;   // no server to answer: taken as accepted
    if (ch.gen != p->gen) {      // closed by another thread between two attempts
        set_err("%s: channel closed", name);
        return -2;
    }
    int rc = chan_wait_answer(c, p->slot, deadline, name);
    if (rc == KORVIC_AGAIN) return rc;
    ch.req_pending = 0;
    if (rc == 0) return 0;
    chan_release(c, p->slot);
    if (rc > 0) {
        set_err("%s: refused", name);
        return -2;
    }
    return rc;
}

// A session stream for the call name, opened once (p->stage 1 after): its
// slot, or a negative code.
static int open_session(conn &c, pending_op *p, uint64_t deadline, const char *name)
{
    if (p->stage == 0 && !conn_up(c)) {
        set_err("%s: not connected", name);
        return -2;
    }
    int slot = -1;
    int rc = chan_open(c, "session", nullptr, 0, CHAN_KIND_SESSION_STREAM, deadline, name, &slot, p);
    if (rc < 0) return rc;
    if (p->stage < 1) {   // test mode: confirmed at once
        p->stage = 1;
        p->slot = rc;
        p->gen = chan_at(c, rc).gen;
    }
    return rc;
}

static int exec_open_inside(conn &c, pending_op *p, const char *command, uint64_t deadline)
{
    int slot = open_session(c, p, deadline, "exec_open");
    if (slot < 0) return slot;
    wbuf m;
    begin_request(&m, chan_at(c, slot), "exec");   // RFC 4254 section 6.5
    wb_cstr(&m, command);                       // command
    int rc = request(c, p, 2, &m, deadline, "exec_open");
    return rc < 0 ? rc : slot;
}

static int shell_open_inside(conn &c, pending_op *p, const char *term, int cols, int rows, uint64_t deadline)
{
    int slot = open_session(c, p, deadline, "shell_open");
    if (slot < 0) return slot;
    wbuf m;
    if (term && p->stage <= 2) {
        begin_request(&m, chan_at(c, slot), "pty-req");   // RFC 4254 section 6.2
        wb_cstr(&m, term);                             // TERM environment variable value
        wb_u32(&m, (uint32_t)cols);                    // terminal width, characters
        wb_u32(&m, (uint32_t)rows);                    // terminal height, rows
        wb_u32(&m, 0);                                 // terminal width, pixels
        wb_u32(&m, 0);                                 // terminal height, pixels
        wb_str(&m, &TTY_OP_END, 1);                    // encoded terminal modes: the server's defaults
        int rc = request(c, p, 2, &m, deadline, "shell_open");
        if (rc < 0) return rc;
    }
    begin_request(&m, chan_at(c, slot), "shell");   // RFC 4254 section 6.5
    int rc = request(c, p, 3, &m, deadline, "shell_open");
    return rc < 0 ? rc : slot;
}

static int tcpip_open_inside(conn &c, pending_op *p, const char *host, int port, uint64_t deadline)
{
    if (p->stage == 0 && !conn_up(c)) {
        set_err("tcpip_open: not connected");
        return -2;
    }
    int slot = -1;
    int rc = chan_open(c, "direct-tcpip", host, (uint32_t)port, CHAN_KIND_TCPIP_STREAM, deadline, "tcpip_open", &slot,
                       p);
    if (rc == -2 && slot >= 0 && chan_at(c, slot).open_fail[0])
        set_err("tcpip_open: refused (%s)", chan_at(c, slot).open_fail);
    return rc;
}

extern "C" {

static int exec_open_in(conn &c, const char *command)
{
    c_init();
    if (!text_ok(command, STREAM_CMD_MAX)) {
        set_err("exec_open: bad command");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_EXEC_OPEN, "exec_open", deadline, [&](pending_op *p, uint64_t deadline) {
        return exec_open_inside(c, p, command, deadline);
    });
}

static int shell_open_in(conn &c, const char *term, int cols, int rows)
{
    c_init();
    if (term && !term[0]) term = nullptr;   // no pty
    if (term && strnlen(term, STREAM_TERM_MAX + 1) > STREAM_TERM_MAX) {
        set_err("shell_open: bad terminal name");
        return -1;
    }
    if (term && (cols < 0 || cols > STREAM_DIM_MAX || rows < 0 || rows > STREAM_DIM_MAX)) {
        set_err("shell_open: bad size");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_SHELL_OPEN, "shell_open", deadline, [&](pending_op *p, uint64_t deadline) {
        return shell_open_inside(c, p, term, cols, rows, deadline);
    });
}

static int tcpip_open_in(conn &c, const char *host, int port)
{
    c_init();
    if (!text_ok(host, STREAM_HOST_MAX)) {
        set_err("tcpip_open: bad host");
        return -1;
    }
    if (port < 1 || port > 65535) {
        set_err("tcpip_open: bad port");
        return -1;
    }
    uint64_t deadline = io_deadline(c);
    return run_op(c, OP_TCPIP_OPEN, "tcpip_open", deadline, [&](pending_op *p, uint64_t deadline) {
        return tcpip_open_inside(c, p, host, port, deadline);
    });
}

}   // extern "C"

extern "C" int korvic_s_exec_open(korvic_session *s, const char *command)
{
    c_init();
    if (!s) return no_session("exec_open");
    session_scope in(s);
    return exec_open_in(*s, command);
}

extern "C" int korvic_exec_open(const char *command)
{
    return korvic_s_exec_open(&C, command);
}

extern "C" int korvic_s_shell_open(korvic_session *s, const char *term, int cols, int rows)
{
    c_init();
    if (!s) return no_session("shell_open");
    session_scope in(s);
    return shell_open_in(*s, term, cols, rows);
}

extern "C" int korvic_shell_open(const char *term, int cols, int rows)
{
    return korvic_s_shell_open(&C, term, cols, rows);
}

extern "C" int korvic_s_tcpip_open(korvic_session *s, const char *host, int port)
{
    c_init();
    if (!s) return no_session("tcpip_open");
    session_scope in(s);
    return tcpip_open_in(*s, host, port);
}

extern "C" int korvic_tcpip_open(const char *host, int port)
{
    return korvic_s_tcpip_open(&C, host, port);
}
