// The command line of korvic-exec.
#include "exec_options.h"

#include <string.h>

#include <string>

#include "options.h"

const char kExecUsage[] =
    "usage: korvic-exec [options] USER@HOST [--] COMMAND [ARG...]\n"
    "       korvic-exec [options] USER@HOST               (interactive shell)\n"
    "       korvic-exec [options] -s SUBSYSTEM USER@HOST\n"
    "       korvic-exec [options] -W HOST:PORT USER@HOST\n"
    "       korvic-exec --info | --version | --help\n"
    "\n"
    "  -p PORT          server port (22)\n"
    "  -J HOP[,HOP...]  reach the server through jump hosts, in order, as ssh's ProxyJump;\n"
    "                   HOP is [USER@]HOST[:PORT] ('[::1]:2222' for IPv6), its user the login\n"
    "                   name and its port 22 unless given; at most 8\n"
    "  -i KEYFILE       OpenSSH private key (Ed25519 or RSA); tried first, then a password\n"
    "  --pin SHA256:..  expected host key fingerprint, for this run only (never saved)\n"
    "  --timeout MS     connect and I/O timeout (default 30000)\n"
    "  -n               read nothing from stdin (the command sees its end at once)\n"
    "  -t               force a pty for a command; -T never a pty\n"
    "  -s SUBSYSTEM     stream stdin to the subsystem and its output to stdout\n"
    "  -W HOST:PORT     connect stdin and stdout to HOST:PORT as the server reaches it\n"
    "                   (for another client's proxy command)\n"
    "  -v               show the negotiated algorithms, the host fingerprint and each step\n"
    "\n"
    "The command is sent as an argument vector, each argument quoted for a POSIX shell:\n"
    "use `sh -c '...'` for pipes and globbing. Its stdout and stderr are streamed as they\n"
    "arrive, with no size limit; stdin is forwarded and its end sent as EOF. Without a\n"
    "command, and with stdin on a terminal, a shell runs on a pty: the terminal is put in\n"
    "raw mode (restored on exit) and its size follows the window. With -t a command runs\n"
    "through the login shell on a pty (its start-up output is skipped). Secrets come only\n"
    "from KORVIC_PASSPHRASE, KORVIC_PASSWORD or a prompt on the terminal.\n"
    "\n"
    "Host keys: --pin wins; else $XDG_CONFIG_HOME/korvic/pins (or ~/.config/korvic/pins),\n"
    "one 'HOST:PORT SHA256:...' line per server ('[HOST]:PORT' for IPv6). An unknown key is\n"
    "offered for trust on a terminal and refused without one.\n"
    "\n"
    "Jump hosts: the first is connected directly, each next one through the one before and\n"
    "the server through the last. Each is checked against the pins file for its own\n"
    "HOST:PORT (--pin and -p are the server's) and logs in as its own user with -i and the\n"
    "password rules above. A message about a jump host starts 'hop HOST:PORT: ', as in\n"
    "'korvic-exec: hop 10.0.0.1:22: connect: timed out'.\n"
    "\n"
    "Exit status: the remote command's status (128 + N for a command ended by signal N);\n"
    "with -s and -W 0 once the channel closed; 255 a failure of the client, the library\n"
    "or the connection, with its message on stderr.\n";

enum : int { OPT_SUBSYSTEM = OPT_TOOL, OPT_FORWARD, OPT_NO_STDIN, OPT_PTY, OPT_NO_PTY, OPT_CAP };

static const opt_def kExecOpts[] = {
    {"-n", OPT_FLAG, OPT_NO_STDIN, nullptr},
    {"-t", OPT_FLAG, OPT_PTY, nullptr},
    {"-T", OPT_FLAG, OPT_NO_PTY, nullptr},
    {"-s", OPT_VALUE, OPT_SUBSYSTEM, nullptr},
    {"-W", OPT_VALUE, OPT_FORWARD, nullptr},
    {"--cap", OPT_REMOVED, OPT_CAP, "output is streamed with no size limit"},
};

// -W HOST:PORT; false with *err when it is not one.
static bool parse_forward(const std::string &val, exec_options *o, std::string *err)
{
    size_t colon = val.rfind(':');
    std::string h = colon == std::string::npos ? "" : val.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty() || h.size() > 255 ||
        !opt_int(colon == std::string::npos ? "" : val.c_str() + colon + 1, 1, 65535, &o->fwd_port)) {
        *err = "-W: expected HOST:PORT with a port from 1 to 65535 (got '" + val + "')";
        return false;
    }
    o->fwd_host = h;
    return true;
}

int exec_parse_args(int argc, char **argv, exec_options *o, std::string *err)
{
    opt_cursor c = {argc, argv, 1};
    for (;;) {
        std::string val;
        int id = opt_next(c, kExecOpts, sizeof kExecOpts / sizeof kExecOpts[0], &val, err);
        if (id == OPT_END) break;
        if (id == OPT_FAIL) return OPTS_FAIL;
        if (id < OPT_TOOL) {
            int r = opt_common(id, val, &o->conn, err);
            if (r != OPTS_RUN) return r;
        } else if (id == OPT_NO_STDIN) {
            o->no_stdin = true;
        } else if (id == OPT_PTY) {
            o->pty = 1;
        } else if (id == OPT_NO_PTY) {
            o->pty = -1;
        } else if (id == OPT_SUBSYSTEM) {
            if (val.empty()) {
                *err = "-s: empty subsystem name";
                return OPTS_FAIL;
            }
            o->subsystem = val;
        } else if (id == OPT_FORWARD) {
            if (!parse_forward(val, o, err)) return OPTS_FAIL;
        }
    }
    if (!opt_destination(c, &o->conn, err)) return OPTS_FAIL;
    if (c.i < argc && strcmp(argv[c.i], "--") == 0) c.i++;
    for (; c.i < argc; c.i++) o->command.push_back(argv[c.i]);

    if (!o->subsystem.empty() && !o->fwd_host.empty()) {
        *err = "-s and -W each take the whole session: give one of them";
        return OPTS_FAIL;
    }
    if ((!o->subsystem.empty() || !o->fwd_host.empty()) && !o->command.empty()) {
        *err = std::string(o->subsystem.empty() ? "-W" : "-s") + " streams stdin and stdout: give no command with it";
        return OPTS_FAIL;
    }
    return OPTS_RUN;
}
