// Command lines of the korvic tools: the shared options and the reader.
#include "options.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pins.h"

static const opt_def kCommon[] = {
    {"-h", OPT_FLAG, OPT_HELP, nullptr},
    {"--help", OPT_FLAG, OPT_HELP, nullptr},
    {"--version", OPT_FLAG, OPT_VERSION, nullptr},
    {"-v", OPT_FLAG, OPT_VERBOSE, nullptr},
    {"-p", OPT_VALUE, OPT_PORT, nullptr},
    {"-i", OPT_VALUE, OPT_KEY, nullptr},
    {"--pin", OPT_VALUE, OPT_PIN, nullptr},
    {"--timeout", OPT_VALUE, OPT_TIMEOUT, nullptr},
    {"-J", OPT_VALUE, OPT_JUMP, nullptr},
};

static bool parse_jumps(const std::string &val, std::vector<jump_host> *out, std::string *err);

bool opt_int(const char *s, long lo, long hi, int *out)
{
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// The option of the given kind named name, shared ones first; null when none.
static const opt_def *find_def(const std::string &name, opt_kind kind, const opt_def *tool, size_t n_tool)
{
    for (const opt_def &s : kCommon)
        if (s.kind == kind && name == s.name) return &s;
    for (size_t k = 0; k < n_tool; k++)
        if (tool[k].kind == kind && name == tool[k].name) return &tool[k];
    return nullptr;
}

int opt_next(opt_cursor &c, const opt_def *tool, size_t n_tool, std::string *val, std::string *err)
{
    val->clear();
    if (c.i >= c.argc) return OPT_END;
    std::string a = c.argv[c.i];
    if (a == "--") {
        c.i++;
        return OPT_END;
    }
    if (a.size() < 2 || a[0] != '-') return OPT_END;   // the destination
    c.i++;
    if (const opt_def *s = find_def(a, OPT_FLAG, tool, n_tool)) return s->id;
    // A removed option is refused with or without its value.
    if (const opt_def *s = find_def(a.substr(0, a.find('=')), OPT_REMOVED, tool, n_tool)) {
        *err = std::string(s->name) + ": removed: " + s->why;
        return OPT_FAIL;
    }
    std::string name = a;
    bool has_val = false;
    if (a.compare(0, 2, "--") == 0) {
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            *val = a.substr(eq + 1);
            has_val = true;
        }
    } else if (a.size() > 2) {
        name = a.substr(0, 2);
        *val = a.substr(2);
        has_val = true;
    }
    const opt_def *s = find_def(name, OPT_VALUE, tool, n_tool);
    if (!s) {
        *err = "unknown option " + a + " (try --help)";
        return OPT_FAIL;
    }
    if (!has_val) {
        if (c.i >= c.argc) {
            *err = "option " + name + " needs a value";
            return OPT_FAIL;
        }
        *val = c.argv[c.i++];
    }
    return s->id;
}

int opt_common(int id, const std::string &val, conn_options *o, std::string *err)
{
    switch (id) {
    case OPT_HELP:
        return OPTS_HELP;
    case OPT_VERSION:
        return OPTS_VERSION;
    case OPT_VERBOSE:
        o->verbose = true;
        return OPTS_RUN;
    case OPT_PORT:
        if (!opt_int(val.c_str(), 1, 65535, &o->port)) {
            *err = "-p: port must be a number from 1 to 65535 (got '" + val + "')";
            return OPTS_FAIL;
        }
        return OPTS_RUN;
    case OPT_KEY:
        o->keyfile = val;
        return OPTS_RUN;
    case OPT_PIN:
        if (!pins_fp_valid(val)) {
            *err = "--pin: expected SHA256: and 43 base64 characters, as ssh-keygen -l prints (got '" +
                   val.substr(0, 60) + "')";
            return OPTS_FAIL;
        }
        o->pin = val;
        o->have_pin = true;
        return OPTS_RUN;
    case OPT_TIMEOUT:
        if (!opt_int(val.c_str(), 1, 2147483647L, &o->timeout_ms)) {
            *err = "--timeout: milliseconds from 1 to 2147483647 (got '" + val + "')";
            return OPTS_FAIL;
        }
        return OPTS_RUN;
    case OPT_JUMP:
        if (!o->jumps.empty()) {
            *err = "-J: given twice: list the jump hosts in one -J, separated by commas";
            return OPTS_FAIL;
        }
        return parse_jumps(val, &o->jumps, err) ? OPTS_RUN : OPTS_FAIL;
    }
    *err = "unknown option (try --help)";
    return OPTS_FAIL;
}

static std::string login_name()
{
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name) return pw->pw_name;
    const char *u = getenv("USER");
    return u ? u : "";
}

// One jump host, "[USER@]HOST[:PORT]" (an IPv6 literal in brackets), into
// *j; false with *err.
static bool parse_jump(const std::string &item, jump_host *j, std::string *err)
{
    size_t at = item.rfind('@');
    j->user = at == std::string::npos ? login_name() : item.substr(0, at);
    std::string hp = at == std::string::npos ? item : item.substr(at + 1);
    std::string port;
    bool has_port = false;
    if (!hp.empty() && hp[0] == '[') {
        size_t close = hp.find(']');
        if (close == std::string::npos || (close + 1 < hp.size() && hp[close + 1] != ':')) {
            *err = "-J: expected [USER@]HOST[:PORT] (got '" + item + "')";
            return false;
        }
        j->host = hp.substr(1, close - 1);
        has_port = close + 1 < hp.size();
        if (has_port) port = hp.substr(close + 2);
    } else {
        size_t colon = hp.find(':');
        if (colon != std::string::npos && hp.find(':', colon + 1) != std::string::npos) {
            *err = "-J: an IPv6 address takes brackets, as in '[::1]:22' (got '" + item + "')";
            return false;
        }
        if (hp.find_first_of("[]") != std::string::npos) {
            *err = "-J: expected [USER@]HOST[:PORT] (got '" + item + "')";
            return false;
        }
        j->host = hp.substr(0, colon);
        has_port = colon != std::string::npos;
        if (has_port) port = hp.substr(colon + 1);
    }
    if (j->user.empty()) {
        *err = "-J: empty user name in '" + item + "'";
        return false;
    }
    if (j->host.empty()) {
        *err = "-J: empty host in '" + item + "'";
        return false;
    }
    if (j->host.size() > 255) {
        *err = "-J: host longer than 255 bytes in '" + item + "'";
        return false;
    }
    if (has_port && !opt_int(port.c_str(), 1, 65535, &j->port)) {
        *err = "-J: port must be a number from 1 to 65535 in '" + item + "'";
        return false;
    }
    return true;
}

// -J's list, "HOP[,HOP...]", first to last; false with *err for an empty
// item, a bad one, or more than kJumpMax.
static bool parse_jumps(const std::string &val, std::vector<jump_host> *out, std::string *err)
{
    std::vector<std::string> items;
    for (size_t from = 0;;) {
        size_t comma = val.find(',', from);
        items.push_back(val.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (items.size() > kJumpMax) {
        *err = "-J: at most " + std::to_string(kJumpMax) + " jump hosts (got " + std::to_string(items.size()) + ")";
        return false;
    }
    std::vector<jump_host> hops;
    for (const std::string &item : items) {
        if (item.empty()) {
            *err = "-J: empty jump host in '" + val + "'";
            return false;
        }
        jump_host j;
        if (!parse_jump(item, &j, err)) return false;
        hops.push_back(j);
    }
    *out = hops;
    return true;
}

bool opt_destination(opt_cursor &c, conn_options *o, std::string *err)
{
    if (c.i >= c.argc) {
        *err = "missing USER@HOST (try --help)";
        return false;
    }
    std::string dest = c.argv[c.i++];
    size_t at = dest.rfind('@');
    if (at == std::string::npos) {
        o->user = login_name();
        o->host = dest;
    } else {
        o->user = dest.substr(0, at);
        o->host = dest.substr(at + 1);
    }
    if (o->host.size() >= 2 && o->host.front() == '[' && o->host.back() == ']')
        o->host = o->host.substr(1, o->host.size() - 2);
    if (o->user.empty()) {
        *err = "empty user name in '" + dest + "'";
        return false;
    }
    if (o->host.empty()) {
        *err = "empty host in '" + dest + "'";
        return false;
    }
    return true;
}
