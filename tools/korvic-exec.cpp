// korvic-exec: a small ssh-like client on the public API only.
//
// Connects (directly, or through the jump hosts of -J), checks the host key
// (--pin, else the pins file, else a question on the terminal), authenticates
// (key, then password), then runs a command with its stdin, stdout and stderr
// streamed, an interactive shell on a pty, a subsystem (-s) or a TCP
// connection through the server (-W), and exits with the remote status.
// Everything of the client's own goes to stderr; stdout carries only what the
// server sends.
//
// The command line is exec_options, the jump hosts jump.h, the host key
// trust.h, the log-in auth.h and the moving of the bytes relay.h; this file
// picks the channel. The destination is a session of its own
// (korvic_session_new), connected directly or through the last hop; it logs
// in and opens its channel in blocking mode, then relays in non-blocking
// mode from one poll loop.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth.h"
#include "command.h"
#include "exec_options.h"
#include "jump.h"
#include "korvic.h"
#include "relay.h"
#include "say.h"
#include "term.h"
#include "trust.h"

static int show_info(void)
{
    int ma = 0, mi = 0, pa = 0;
    korvic_version(&ma, &mi, &pa);
    printf("korvic %s (%d.%d.%d)\n", korvic_version_string(), ma, mi, pa);
    printf("read_only=%d connected=%d\n", korvic_read_only(), korvic_is_connected());
    int st = korvic_selftest();
    printf("selftest=%d (%s)\n", st, st == 0 ? "ok" : korvic_last_error());
    return 0;  // a report: the self-test result is in the text
}

// The channel's bytes in non-blocking mode; the session is blocking again
// afterwards, for the close and the goodbye.
static int relay_nonblocking(relay &r, bool read_stdin, bool status)
{
    if (korvic_s_set_blocking(r.s, 0) != 0) return lib_fail(r.s, "set_blocking");
    int code = relay_run(r, read_stdin);
    if (code == 0 && status) code = relay_exit_status(r);
    (void)korvic_s_set_blocking(r.s, 1);
    return code;
}

// A command or a shell on d, on a pty when asked for or when a shell runs on
// a terminal; then its exit status.
static int run_session(korvic_session *d, const exec_options &o)
{
    bool tty_in = isatty(STDIN_FILENO) != 0;
    bool want_pty = o.pty > 0 || (o.pty == 0 && o.command.empty() && tty_in);
    relay s;
    s.s = d;
    s.stream = true;
    std::string cmd;
    if (!o.command.empty() && !command_build(o.command, &cmd)) return kExitFail;
    if (want_pty) {
        const char *term = getenv("TERM");
        if (!term || !term[0] || strlen(term) > 63) term = "vt100";
        int cols, rows;
        term_size(STDIN_FILENO, &cols, &rows);
        s.ch = korvic_s_shell_open(d, term, cols, rows);
        if (s.ch < 0) return lib_fail(d, "shell_open");
        VSAY("shell on a pty (%s, %dx%d) on channel %d", term, cols, rows, s.ch);
        s.winch = tty_in && term_watch_window();
        if (!cmd.empty()) {
            // The stream calls have no pty for "exec": the command runs through
            // the shell on the pty, after a marker that the shell prints (its
            // typed form, in octal escapes, differs), so the echo of this line
            // and any start-up output are skipped.
            std::string line = "printf '\\053\\153\\157\\162\\166\\151\\143\\053\\n'; exec " + cmd + "\n";
            s.skip_to = "+korvic+\r\n";
            if (korvic_s_channel_write(d, (unsigned)s.ch, (const uint8_t *)line.data(), (int)line.size()) !=
                (int)line.size())
                return lib_fail(d, "channel_write");
        }
    } else if (cmd.empty()) {
        s.ch = korvic_s_shell_open(d, nullptr, 0, 0);
        if (s.ch < 0) return lib_fail(d, "shell_open");
        VSAY("shell without a pty on channel %d", s.ch);
    } else {
        s.ch = korvic_s_exec_open(d, cmd.c_str());
        if (s.ch < 0) return lib_fail(d, "exec_open");
        VSAY("command on channel %d", s.ch);
    }
    bool raw = want_pty && tty_in && term_raw_enter(STDIN_FILENO);
    int code = relay_nonblocking(s, !o.no_stdin, true);
    if (raw) term_raw_leave();
    if (code != kExitFail) VSAY("exit status %d", code);
    korvic_s_channel_close(d, (unsigned)s.ch);
    return code;
}

// -s and -W on d: stdin and stdout through one channel; 0 once it closed.
static int run_pipe(korvic_session *d, const exec_options &o)
{
    relay s;
    s.s = d;
    if (!o.subsystem.empty()) {
        s.ch = korvic_s_subsystem_open(d, o.subsystem.c_str());
        if (s.ch < 0) return lib_fail(d, "subsystem_open");
        VSAY("subsystem %s on channel %d", o.subsystem.c_str(), s.ch);
    } else {
        s.ch = korvic_s_tcpip_open(d, o.fwd_host.c_str(), o.fwd_port);
        if (s.ch < 0) return lib_fail(d, "tcpip_open");
        s.stream = true;
        VSAY("connection to %s:%d on channel %d", o.fwd_host.c_str(), o.fwd_port, s.ch);
    }
    int code = relay_nonblocking(s, !o.no_stdin, false);
    korvic_s_channel_close(d, (unsigned)s.ch);
    return code;
}

static int run(const exec_options &o)
{
    const conn_options &c = o.conn;
    std::string key_text;
    if (!c.keyfile.empty() && !auth_read_key(c.keyfile, &key_text)) {
        auth_wipe(&key_text);
        return kExitFail;
    }
    if (c.keyfile.empty() && !auth_password_available()) {
        say("no way to authenticate: give -i KEYFILE, set KORVIC_PASSWORD, or run on a terminal");
        return kExitFail;
    }
    std::vector<korvic_session *> hops;
    korvic_session *d = nullptr;
    int code = jump_connect(c, key_text, &hops);
    if (code == 0 && !(d = korvic_session_new())) {
        say("out of memory for a session");
        code = kExitFail;
    }
    if (code == 0) {
        if (c.timeout_ms > 0) korvic_s_set_timeouts(d, c.timeout_ms, c.timeout_ms, 0);
        code = trust_connect(d, hops.empty() ? nullptr : hops.back(), c);
    }
    if (code == 0) {
        code = auth_run(d, c, key_text);
        auth_wipe(&key_text);   // the last log-in is done
        if (code == 0) code = o.subsystem.empty() && o.fwd_host.empty() ? run_session(d, o) : run_pipe(d, o);
    }
    auth_wipe(&key_text);
    korvic_session_free(d);   // says goodbye; before the hops, which it runs over
    jump_free(&hops);
    return code;
}

int main(int argc, char **argv)
{
    say_prog = "korvic-exec";
    if (argc > 1 && strcmp(argv[1], "--info") == 0) return show_info();
    // A closed stdout is seen as EPIPE from write(2), so that the terminal is
    // restored and the connection ended before the exit.
    signal(SIGPIPE, SIG_IGN);
    exec_options o;
    std::string err;
    int p = exec_parse_args(argc, argv, &o, &err);
    if (p == OPTS_HELP) {
        fputs(kExecUsage, stdout);
        return 0;
    }
    if (p == OPTS_VERSION) {
        printf("korvic-exec %s\n", korvic_version_string());
        return 0;
    }
    if (p != OPTS_RUN) {
        say("%s", err.c_str());
        return kExitFail;
    }
    say_verbose = o.conn.verbose;
    return run(o);
}
