// korvic-exec: a small ssh-like client on the public API only.
//
// Connects, checks the host key (--pin, else the pins file, else a question
// on the terminal), authenticates (key, then password), then runs a command
// with its stdin, stdout and stderr streamed, an interactive shell on a pty,
// a subsystem (-s) or a TCP connection through the server (-W), and exits
// with the remote status. Everything of the client's own goes to stderr;
// stdout carries only what the server sends.
//
// The command line is exec_options, the host key trust.h, the log-in auth.h
// and the moving of the bytes relay.h; this file picks the channel.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "auth.h"
#include "command.h"
#include "exec_options.h"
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

// A command or a shell, on a pty when asked for or when a shell runs on a
// terminal; then its exit status.
static int run_session(const exec_options &o)
{
    bool tty_in = isatty(STDIN_FILENO) != 0;
    bool want_pty = o.pty > 0 || (o.pty == 0 && o.command.empty() && tty_in);
    relay s;
    s.stream = true;
    std::string cmd;
    if (!o.command.empty() && !command_build(o.command, &cmd)) return kExitFail;
    if (want_pty) {
        const char *term = getenv("TERM");
        if (!term || !term[0] || strlen(term) > 63) term = "vt100";
        int cols, rows;
        term_size(STDIN_FILENO, &cols, &rows);
        s.ch = korvic_shell_open(term, cols, rows);
        if (s.ch < 0) return lib_fail("shell_open");
        VSAY("shell on a pty (%s, %dx%d) on channel %d", term, cols, rows, s.ch);
        s.winch = tty_in && term_watch_window();
        if (!cmd.empty()) {
            // The stream calls have no pty for "exec": the command runs through
            // the shell on the pty, after a marker that the shell prints (its
            // typed form, in octal escapes, differs), so the echo of this line
            // and any start-up output are skipped.
            std::string line = "printf '\\053\\153\\157\\162\\166\\151\\143\\053\\n'; exec " + cmd + "\n";
            s.skip_to = "+korvic+\r\n";
            if (korvic_channel_write((unsigned)s.ch, (const uint8_t *)line.data(), (int)line.size()) !=
                (int)line.size())
                return lib_fail("channel_write");
        }
    } else if (cmd.empty()) {
        s.ch = korvic_shell_open(nullptr, 0, 0);
        if (s.ch < 0) return lib_fail("shell_open");
        VSAY("shell without a pty on channel %d", s.ch);
    } else {
        s.ch = korvic_exec_open(cmd.c_str());
        if (s.ch < 0) return lib_fail("exec_open");
        VSAY("command on channel %d", s.ch);
    }
    bool raw = want_pty && tty_in && term_raw_enter(STDIN_FILENO);
    int code = relay_run(s, !o.no_stdin);
    if (raw) term_raw_leave();
    if (code == 0) code = relay_exit_status(s);
    if (code != kExitFail) VSAY("exit status %d", code);
    korvic_channel_close((unsigned)s.ch);
    return code;
}

// -s and -W: stdin and stdout through one channel; 0 once it closed.
static int run_pipe(const exec_options &o)
{
    relay s;
    if (!o.subsystem.empty()) {
        s.ch = korvic_subsystem_open(o.subsystem.c_str());
        if (s.ch < 0) return lib_fail("subsystem_open");
        VSAY("subsystem %s on channel %d", o.subsystem.c_str(), s.ch);
    } else {
        s.ch = korvic_tcpip_open(o.fwd_host.c_str(), o.fwd_port);
        if (s.ch < 0) return lib_fail("tcpip_open");
        s.stream = true;
        VSAY("connection to %s:%d on channel %d", o.fwd_host.c_str(), o.fwd_port, s.ch);
    }
    int code = relay_run(s, !o.no_stdin);
    korvic_channel_close((unsigned)s.ch);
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
    if (c.timeout_ms > 0) korvic_set_timeouts(c.timeout_ms, c.timeout_ms, 0);
    int code = trust_connect(c);
    if (code == 0) {
        code = auth_run(c, &key_text);
        if (code == 0) code = o.subsystem.empty() && o.fwd_host.empty() ? run_session(o) : run_pipe(o);
        korvic_disconnect();
    }
    auth_wipe(&key_text);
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
