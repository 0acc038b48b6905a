// The command line of korvic-fleet.
#include "fleet_options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fleet_hosts.h"
#include "options.h"

const char kFleetUsage[] =
    "usage: korvic-fleet [options] HOSTS_FILE [--] COMMAND [ARG...]\n"
    "       korvic-fleet --version | --help\n"
    "\n"
    "Runs one command on every host of HOSTS_FILE ('-': standard input), many at once from\n"
    "one event loop, and writes one JSON line per host to stdout as each one ends.\n"
    "HOSTS_FILE holds one [USER@]HOST[:PORT] per line ('[::1]:22' for IPv6); '#' starts a\n"
    "comment. A bad line is reported with its number and nothing runs.\n"
    "\n"
    "  -P N              hosts at once (default 100)\n"
    "  -l USER           user for lines without USER@ (default: the login name)\n"
    "  -p PORT           port for lines without :PORT (default 22)\n"
    "  -i KEYFILE        OpenSSH private key (Ed25519 or RSA); its passphrase from\n"
    "                    KORVIC_PASSPHRASE. KORVIC_PASSWORD, when set, is tried without a key\n"
    "                    or when the key is refused and the server offers a password\n"
    "  --timeout MS      limit of each phase of each host: connect, log-in, command\n"
    "                    (default 30000)\n"
    "  --deadline MS     limit of the whole run: every host not done by then gets its\n"
    "                    line with error \"deadline\" (default: none)\n"
    "  --cap BYTES       stdout and stderr kept per host, each (default 1 MiB in the lines,\n"
    "                    1 GiB per file with --out-dir); the rest is counted, not kept\n"
    "  --out-dir DIR     each host's stdout and stderr in DIR/NNNN-HOST.out and .err\n"
    "                    (new files, mode 0600) instead of in its line\n"
    "  --accept-new      pin the host key of a host the pins file does not know yet\n"
    "                    (a changed key still fails)\n"
    "  --shard I/N       run the I-th of N shares: every N-th host from host I (from 0)\n"
    "  --resume RESULTS  skip the hosts that already have a line in RESULTS (the output of\n"
    "                    an earlier run; a line cut short does not count)\n"
    "  --retry-failed    with --resume: run again the hosts whose line there has an error\n"
    "  -v                say each host's start and end on stderr\n"
    "\n"
    "The command is an argument vector, each argument quoted for the remote POSIX shell;\n"
    "it gets no input (its stdin ends at once). Host keys are checked against\n"
    "$XDG_CONFIG_HOME/korvic/pins (or ~/.config/korvic/pins) as korvic-exec keeps them; a\n"
    "host without a pin fails with \"no pin\" unless --accept-new.\n"
    "\n"
    "Each line: {\"line\",\"host\",\"port\",\"user\",\"phase\",\"exit_status\",\"signal\",\"error\",\n"
    "\"stdout\",\"stderr\",... ,\"kex\",\"fingerprint\",\"ms\"}; see korvic-fleet(1).\n"
    "\n"
    "Exit status: 0 every host ran its command and it exited 0; 1 some command exited\n"
    "non-zero (or by a signal); 2 some host failed before or during its command, or the\n"
    "command line or a file was bad.\n";

enum : int {
    OPT_PARALLEL = OPT_TOOL,
    OPT_USER,
    OPT_DEADLINE,
    OPT_CAP,
    OPT_OUT_DIR,
    OPT_ACCEPT_NEW,
    OPT_SHARD,
    OPT_RESUME,
    OPT_RETRY_FAILED,
};

static const opt_def kFleetOpts[] = {
    {"-P", OPT_VALUE, OPT_PARALLEL, nullptr},
    {"-l", OPT_VALUE, OPT_USER, nullptr},
    {"--deadline", OPT_VALUE, OPT_DEADLINE, nullptr},
    {"--cap", OPT_VALUE, OPT_CAP, nullptr},
    {"--out-dir", OPT_VALUE, OPT_OUT_DIR, nullptr},
    {"--accept-new", OPT_FLAG, OPT_ACCEPT_NEW, nullptr},
    {"--shard", OPT_VALUE, OPT_SHARD, nullptr},
    {"--resume", OPT_VALUE, OPT_RESUME, nullptr},
    {"--retry-failed", OPT_FLAG, OPT_RETRY_FAILED, nullptr},
};

// A count of bytes: digits only, from 1 to 2^62.
static bool parse_bytes(const std::string &s, uint64_t *out)
{
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || v < 1 || v > (1ull << 62)) return false;
    *out = v;
    return true;
}

static bool digits_only(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// One of korvic-fleet's own options; false with *err.
static bool take_own(int id, const std::string &val, fleet_options *o, std::string *err)
{
    int n = 0;
    switch (id) {
    case OPT_PARALLEL:
        if (!digits_only(val) || !opt_int(val.c_str(), 1, 100000, &o->parallel)) {
            *err = "-P: a number of hosts from 1 to 100000 (got '" + val + "')";
            return false;
        }
        return true;
    case OPT_USER:
        if (val.empty() || val.size() > 255) {
            *err = "-l: a user name of 1 to 255 bytes";
            return false;
        }
        o->user = val;
        return true;
    case OPT_DEADLINE:
        if (!digits_only(val) || !opt_int(val.c_str(), 1, 2147483647L, &n)) {
            *err = "--deadline: milliseconds from 1 to 2147483647 (got '" + val + "')";
            return false;
        }
        o->deadline_ms = n;
        return true;
    case OPT_CAP:
        if (!parse_bytes(val, &o->cap)) {
            *err = "--cap: a number of bytes from 1 to 2^62 (got '" + val + "')";
            return false;
        }
        return true;
    case OPT_OUT_DIR:
        if (val.empty()) {
            *err = "--out-dir: empty folder name";
            return false;
        }
        o->out_dir = val;
        return true;
    case OPT_ACCEPT_NEW:
        o->accept_new = true;
        return true;
    case OPT_SHARD:
        if (!shard_parse(val, &o->shard_index, &o->shard_count)) {
            *err = "--shard: I/N with 0 <= I < N, as in 0/4 (got '" + val + "')";
            return false;
        }
        return true;
    case OPT_RESUME:
        if (val.empty()) {
            *err = "--resume: empty file name";
            return false;
        }
        o->resume = val;
        return true;
    case OPT_RETRY_FAILED:
        o->retry_failed = true;
        return true;
    }
    *err = "unknown option (try --help)";
    return false;
}

int fleet_parse_args(int argc, char **argv, fleet_options *o, std::string *err)
{
    opt_cursor c = {argc, argv, 1};
    o->conn.timeout_ms = kFleetTimeoutMs;
    for (;;) {
        std::string val;
        int id = opt_next(c, kFleetOpts, sizeof kFleetOpts / sizeof kFleetOpts[0], &val, err);
        if (id == OPT_END) break;
        if (id == OPT_FAIL) return OPTS_FAIL;
        if (id == OPT_PIN) {
            *err = "--pin: one pin cannot fit many hosts: pins come from the pins file (or --accept-new)";
            return OPTS_FAIL;
        }
        if (id == OPT_JUMP) {
            *err = "-J: korvic-fleet connects to each host directly";
            return OPTS_FAIL;
        }
        if (id < OPT_TOOL) {
            int r = opt_common(id, val, &o->conn, err);
            if (r != OPTS_RUN) return r;
        } else if (!take_own(id, val, o, err)) {
            return OPTS_FAIL;
        }
    }
    if (c.i >= argc) {
        *err = "missing HOSTS_FILE (try --help)";
        return OPTS_FAIL;
    }
    o->hosts_file = argv[c.i++];
    if (c.i < argc && strcmp(argv[c.i], "--") == 0) c.i++;
    for (; c.i < argc; c.i++) o->command.push_back(argv[c.i]);
    if (o->command.empty()) {
        *err = "missing COMMAND after " + o->hosts_file + " (try --help)";
        return OPTS_FAIL;
    }
    if (o->retry_failed && o->resume.empty()) {
        *err = "--retry-failed reads which hosts failed from --resume RESULTS: give that too";
        return OPTS_FAIL;
    }
    return OPTS_RUN;
}
