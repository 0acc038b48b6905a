// The hosts file of korvic-fleet: parsing and sharding.
#include "fleet_hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "options.h"
#include "text.h"

constexpr size_t kHostMax = 255;         // as korvic_connect takes it
constexpr size_t kUserMax = 255;
constexpr size_t kHostsFileMax = 256u << 20;

// A decimal number from lo to hi written with digits only (no sign, no
// blanks, as a port or a shard is written); false otherwise.
static bool digits_int(const std::string &s, long lo, long hi, int *out)
{
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return opt_int(s.c_str(), lo, hi, out);
}

static bool name_char(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '-' || ch == '_';
}

// Inside brackets: an IPv6 literal with its zone ("fe80::1%eth0"), or a name.
static bool bracket_char(char ch) { return name_char(ch) || ch == ':' || ch == '%'; }

// One host line with its comment and surrounding blanks gone, into *h;
// false with *why.
static bool parse_one(const std::string &item, fleet_host *h, const char **why)
{
    size_t at = item.rfind('@');
    std::string hp = item;
    if (at != std::string::npos) {
        h->user = item.substr(0, at);
        hp = item.substr(at + 1);
        if (h->user.empty()) {
            *why = "empty user name";
            return false;
        }
        if (h->user.size() > kUserMax) {
            *why = "user name longer than 255 bytes";
            return false;
        }
        for (char ch : h->user)
            if ((unsigned char)ch < 0x21 || (unsigned char)ch > 0x7e) {
                *why = "bad character in user name";
                return false;
            }
    }
    std::string port;
    bool has_port = false;
    if (!hp.empty() && hp[0] == '[') {
        size_t close = hp.find(']');
        if (close == std::string::npos) {
            *why = "'[' without ']'";
            return false;
        }
        h->host = hp.substr(1, close - 1);
        if (close + 1 < hp.size() && hp[close + 1] != ':') {
            *why = "text after ']' is not ':PORT'";
            return false;
        }
        has_port = close + 1 < hp.size();
        if (has_port) port = hp.substr(close + 2);
        for (char ch : h->host)
            if (!bracket_char(ch)) {
                *why = "bad character in host";
                return false;
            }
    } else {
        size_t colon = hp.find(':');
        if (colon != std::string::npos && hp.find(':', colon + 1) != std::string::npos) {
            *why = "an IPv6 address takes brackets, as in [::1]:22";
            return false;
        }
        h->host = hp.substr(0, colon);
        has_port = colon != std::string::npos;
        if (has_port) port = hp.substr(colon + 1);
        for (char ch : h->host)
            if (!name_char(ch)) {
                *why = "bad character in host";
                return false;
            }
    }
    if (h->host.empty()) {
        *why = "empty host";
        return false;
    }
    if (h->host.size() > kHostMax) {
        *why = "host longer than 255 bytes";
        return false;
    }
    if (has_port && !digits_int(port, 1, 65535, &h->port)) {
        *why = "port must be a number from 1 to 65535";
        return false;
    }
    return true;
}

bool hosts_parse(const std::string &text, const std::string &def_user, int def_port, std::vector<fleet_host> *out,
                 std::string *err)
{
    out->clear();
    int lineno = 0;
    size_t pos = 0;
    std::string line;
    while (text_next_line(text, &pos, &line)) {
        lineno++;
        const char *why = nullptr;
        if (line.find('\0') != std::string::npos) why = "NUL byte";
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t b = line.find_first_not_of(" \t\r");
        if (!why && b == std::string::npos) continue;   // blank or comment only
        if (!why) {
            size_t e = line.find_last_not_of(" \t\r");
            line = line.substr(b, e - b + 1);
            if (line.find_first_of(" \t\r") != std::string::npos) why = "one host per line (found a blank inside)";
        }
        fleet_host h;
        h.line = lineno;
        h.user = def_user;
        h.port = def_port;
        if (!why) parse_one(line, &h, &why);
        if (why) {
            *err = "line " + std::to_string(lineno) + ": " + why;
            out->clear();
            return false;
        }
        out->push_back(h);
    }
    return true;
}

bool hosts_load(const std::string &path, const std::string &def_user, int def_port, std::vector<fleet_host> *out,
                std::string *err)
{
    out->clear();
    bool from_stdin = path == "-";
    int fd = from_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = path + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        text.append(buf, (size_t)n);
        if (text.size() > kHostsFileMax) {
            *err = path + ": larger than 256 MiB";
            ok = false;
            break;
        }
    }
    if (!from_stdin) close(fd);
    if (!ok) return false;
    std::string why;
    if (!hosts_parse(text, def_user, def_port, out, &why)) {
        *err = path + ":" + why.substr(5);   // "line N: x" becomes "PATH:N: x"
        return false;
    }
    return true;
}

bool shard_parse(const std::string &s, int *index, int *count)
{
    size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    int i = 0, n = 0;
    if (!digits_int(s.substr(0, slash), 0, 999999, &i) || !digits_int(s.substr(slash + 1), 1, 1000000, &n))
        return false;
    if (i >= n) return false;
    *index = i;
    *count = n;
    return true;
}

std::vector<fleet_host> shard_select(const std::vector<fleet_host> &all, int index, int count)
{
    std::vector<fleet_host> out;
    if (count < 1 || index < 0) return out;
    for (size_t k = (size_t)index; k < all.size(); k += (size_t)count) out.push_back(all[k]);
    return out;
}
