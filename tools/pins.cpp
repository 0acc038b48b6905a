// Host-key pins file of korvic-exec: reading, matching and atomic update.
#include "pins.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "text.h"

static std::string lower(std::string s)
{
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return s;
}

std::string pins_path()
{
    // XDG Base Directory: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/korvic/pins";
    const char *home = getenv("HOME");
    std::string h = home && home[0] ? home : "";
    if (h.empty()) {
        struct passwd *pw = getpwuid(getuid());
        if (pw && pw->pw_dir && pw->pw_dir[0]) h = pw->pw_dir;
    }
    if (h.empty()) return "";
    return h + "/.config/korvic/pins";
}

bool pins_fp_valid(const std::string &fp)
{
    // SHA-256 is 32 bytes: 43 base64 characters without the '=' padding.
    if (fp.size() != 7 + 43 || fp.compare(0, 7, "SHA256:") != 0) return false;
    for (size_t i = 7; i < fp.size(); i++) {
        char ch = fp[i];
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '+' || ch == '/';
        if (!ok) return false;
    }
    return true;
}

std::string pins_key(const std::string &host, int port)
{
    std::string h = lower(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

static bool parse_port(const std::string &s, int *port)
{
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = v;
    return true;
}

// "HOST:PORT" or "[HOST]:PORT" into its parts; *why says what is wrong.
static bool parse_hostport(const std::string &s, std::string *host, int *port, const char **why)
{
    std::string h, p;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) {
            *why = "'[' without ']'";
            return false;
        }
        h = s.substr(1, close - 1);
        if (close + 1 >= s.size() || s[close + 1] != ':') {
            *why = "missing ':PORT' after ']'";
            return false;
        }
        p = s.substr(close + 2);
    } else {
        size_t colon = s.rfind(':');
        if (colon == std::string::npos) {
            *why = "missing ':PORT'";
            return false;
        }
        h = s.substr(0, colon);
        p = s.substr(colon + 1);
        if (h.find(':') != std::string::npos) {
            *why = "an IPv6 address must be written [HOST]:PORT";
            return false;
        }
    }
    if (h.empty()) {
        *why = "empty host";
        return false;
    }
    if (h.size() > 255 || h.find_first_of("[]@/") != std::string::npos) {
        *why = "bad host";
        return false;
    }
    if (!parse_port(p, port)) {
        *why = "port must be a number from 1 to 65535";
        return false;
    }
    *host = lower(h);
    return true;
}

static void split_fields(const std::string &line, std::vector<std::string> *out)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
        out->push_back(line.substr(i, j - i));
        i = j;
    }
}

bool pins_parse(const std::string &text, std::vector<pin_entry> *out, std::string *err)
{
    out->clear();
    int lineno = 0;
    size_t pos = 0;
    std::string line;
    while (text_next_line(text, &pos, &line)) {
        lineno++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> f;
        split_fields(line, &f);
        if (f.empty() || f[0][0] == '#') continue;
        std::string where = "line " + std::to_string(lineno) + ": ";
        if (line.find('\0') != std::string::npos) {
            *err = where + "NUL byte";
            return false;
        }
        if (f.size() != 2) {
            *err = where + "expected 'HOST:PORT SHA256:...', found " + std::to_string(f.size()) + " fields";
            return false;
        }
        pin_entry e;
        const char *why = "";
        if (!parse_hostport(f[0], &e.host, &e.port, &why)) {
            *err = where + why;
            return false;
        }
        if (!pins_fp_valid(f[1])) {
            *err = where + "fingerprint must be SHA256: followed by 43 base64 characters";
            return false;
        }
        e.fp = f[1];
        e.line = lineno;
        const pin_entry *prev = pins_find(*out, e.host, e.port);
        if (prev) {
            if (prev->fp != e.fp) {
                *err = where + "second pin for " + pins_key(e.host, e.port) + " differs from line " +
                       std::to_string(prev->line);
                return false;
            }
            continue;
        }
        out->push_back(e);
    }
    return true;
}

const pin_entry *pins_find(const std::vector<pin_entry> &pins, const std::string &host, int port)
{
    std::string h = lower(host);
    for (const pin_entry &e : pins)
        if (e.port == port && e.host == h) return &e;
    return nullptr;
}

// Whole file into *text. A missing file gives true with *missing set.
static bool slurp(const std::string &path, std::string *text, bool *missing, std::string *err)
{
    text->clear();
    *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *err = path + ": " + strerror(errno);
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buf, (size_t)n);
        if (text->size() > (1u << 20)) {
            *err = path + ": larger than 1 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool pins_load(const std::string &path, std::vector<pin_entry> *out, std::string *err)
{
    std::string text, why;
    bool missing = false;
    out->clear();
    if (!slurp(path, &text, &missing, err)) return false;
    if (!pins_parse(text, out, &why)) {
        *err = path + ":" + why.substr(5);  // "line N: x" becomes "PATH:N: x"
        return false;
    }
    return true;
}

// mkdir -p with mode 0700 for each folder it creates.
static bool make_dirs(const std::string &dir, std::string *err)
{
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *err = part + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = dir + ": not a folder";
        return false;
    }
    return true;
}

static bool write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

bool pins_add(const std::string &path, const std::string &host, int port, const std::string &fp,
              std::string *err)
{
    if (!pins_fp_valid(fp)) {
        *err = "not a SHA256 fingerprint: " + fp;
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir, err)) return false;

    // Read again just before writing, so a line another run added meanwhile stays.
    std::string text;
    bool missing = false;
    if (!slurp(path, &text, &missing, err)) return false;
    if (!text.empty() && text.back() != '\n') text += '\n';
    // The new file keeps the old one's permissions; a first one gets what an
    // ordinary open with 0644 would (mkstemp makes 0600 whatever the umask).
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0644 & ~mask;
    struct stat old_st;
    if (!missing && stat(path.c_str(), &old_st) == 0) mode = old_st.st_mode & 07777;
    text += pins_key(host, port) + " " + fp + "\n";

    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *err = tmpl + ": " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(name.data());
        *err = path + ": " + strerror(saved);
        return false;
    }
    // The rename itself is durable once the folder is synced.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
