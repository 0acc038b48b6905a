// Command lines of the korvic tools: the options every tool shares (how to
// reach, trust and log in to a server) and the reader of a tool's own table.
//
// A tool lists its own options in a table of opt_def, numbered from
// OPT_TOOL, and reads argv with opt_next, which knows the shared options too;
// opt_common applies a shared one and opt_destination reads USER@HOST.
// Nothing here prints: a failure comes back as the message to show.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The most jump hosts -J takes.
constexpr size_t kJumpMax = 8;

// One jump host of -J, "[USER@]HOST[:PORT]".
struct jump_host {
    std::string user;   // USER, else the login name
    std::string host;   // without the brackets of an IPv6 literal
    int port = 22;      // PORT; -p is the destination's
};

// How a tool reaches, trusts and logs in to one server.
struct conn_options {
    int port = 22;              // -p
    std::string keyfile;        // -i
    std::string pin;            // --pin
    bool have_pin = false;
    int timeout_ms = 0;         // --timeout; 0: the library's default
    bool verbose = false;       // -v
    std::string user;           // USER of the destination, else the login name
    std::string host;           // HOST of the destination, without the brackets of an IPv6 literal
    std::vector<jump_host> jumps;   // -J, first to last: the destination is reached through them
    bool hop = false;           // these are the options of a jump host, not of the destination
};

// What a tool's parser found.
enum opt_result : int {
    OPTS_RUN = 0,       // parsed: run
    OPTS_HELP = 1,      // -h or --help: the caller prints its usage to stdout and exits 0
    OPTS_VERSION = 2,   // --version: likewise with its version line
    OPTS_FAIL = -1,     // *err holds the message
};

// Numbers of the shared options; a tool numbers its own from OPT_TOOL up.
enum : int {
    OPT_HELP,
    OPT_VERSION,
    OPT_VERBOSE,    // -v
    OPT_PORT,       // -p PORT
    OPT_KEY,        // -i KEYFILE
    OPT_PIN,        // --pin SHA256:...
    OPT_TIMEOUT,    // --timeout MS
    OPT_JUMP,       // -J [USER@]HOST[:PORT][,...]
    OPT_TOOL = 32,
};

// What opt_next returns besides an option's number.
enum : int {
    OPT_END = -1,   // no more options
    OPT_FAIL = -2,  // *err holds the message
};

enum opt_kind : uint8_t {
    OPT_FLAG,       // the whole argument is the name: "-v"
    OPT_VALUE,      // "-p 22", "-p22", "--pin X", "--pin=X"
    OPT_REMOVED,    // "--cap" or "--cap=...": refused with why
};

struct opt_def {
    const char *name;   // "-p", "--pin"
    opt_kind kind;
    int id;
    const char *why;    // OPT_REMOVED: what the user should know instead
};

// argv as it is read; i is the next argument (1 to start).
struct opt_cursor {
    int argc;
    char **argv;
    int i;
};

// The next option at c.i, from the shared options or the tool's table:
// its number, with *val set for an OPT_VALUE. OPT_END at the first argument
// that is no option (c.i stays on it; "-" alone is none) and after "--"
// (c.i past it). OPT_FAIL with *err for an unknown or removed option or a
// missing value.
int opt_next(opt_cursor &c, const opt_def *tool, size_t n_tool, std::string *val, std::string *err);

// Applies a shared option that opt_next returned: OPTS_RUN when taken,
// OPTS_HELP or OPTS_VERSION for those, OPTS_FAIL with *err for a bad value.
int opt_common(int id, const std::string &val, conn_options *o, std::string *err);

// Reads the destination "[USER@]HOST" at c.i (a literal in brackets loses
// them) and steps past it; no USER: the login name. False with *err when it
// is missing or its user or host is empty.
bool opt_destination(opt_cursor &c, conn_options *o, std::string *err);

// A decimal number from lo to hi, all of s; false otherwise.
bool opt_int(const char *s, long lo, long hi, int *out);
