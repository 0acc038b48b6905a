// Reading korvic-fleet's result lines back.
#include "fleet_results.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fleet_json.h"

constexpr int kJsonDepthMax = 64;

namespace {

struct reader {
    const char *p;
    size_t n, i;
};

void skip_blanks(reader &r)
{
    while (r.i < r.n && (r.p[r.i] == ' ' || r.p[r.i] == '\t' || r.p[r.i] == '\n' || r.p[r.i] == '\r')) r.i++;
}

bool literal(reader &r, const char *word)
{
    size_t len = strlen(word);
    if (len > r.n - r.i || memcmp(r.p + r.i, word, len) != 0) return false;
    r.i += len;
    return true;
}

int hex4(reader &r)
{
    if (r.n - r.i < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; k++) {
        char c = r.p[r.i + size_t(k)];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        v = v * 16 + d;
    }
    r.i += 4;
    return v;
}

void put_utf8(std::string *s, uint32_t cp)
{
    if (cp < 0x80) {
        s->push_back(char(cp));
    } else if (cp < 0x800) {
        s->push_back(char(0xC0 | (cp >> 6)));
        s->push_back(char(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
        s->push_back(char(0xE0 | (cp >> 12)));
        s->push_back(char(0x80 | ((cp >> 6) & 63)));
        s->push_back(char(0x80 | (cp & 63)));
    } else {
        s->push_back(char(0xF0 | (cp >> 18)));
        s->push_back(char(0x80 | ((cp >> 12) & 63)));
        s->push_back(char(0x80 | ((cp >> 6) & 63)));
        s->push_back(char(0x80 | (cp & 63)));
    }
}

// RFC 8259 section 7; r.i is on the opening quote.
bool string_value(reader &r, std::string *out)
{
    out->clear();
    r.i++;
    size_t run = r.i;   // start of the bytes copied as they are
    for (;;) {
        if (r.i >= r.n) return false;
        unsigned char c = (unsigned char)r.p[r.i];
        if (c == '"' || c == '\\') {
            const uint8_t *u = reinterpret_cast<const uint8_t *>(r.p + run);
            size_t whole = 0;
            if (!utf8_valid(u, r.i - run, &whole) || whole != r.i - run) return false;
            out->append(r.p + run, r.i - run);
        }
        if (c == '"') {
            r.i++;
            return true;
        }
        if (c < 0x20) return false;   // a control character must be escaped
        if (c != '\\') {
            r.i++;
            continue;
        }
        r.i++;
        if (r.i >= r.n) return false;
        char e = r.p[r.i++];
        switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            int hi = hex4(r);
            if (hi < 0) return false;
            uint32_t cp = uint32_t(hi);
            if (hi >= 0xDC00 && hi <= 0xDFFF) return false;   // a low surrogate alone
            if (hi >= 0xD800 && hi <= 0xDBFF) {
                if (!literal(r, "\\u")) return false;
                int lo = hex4(r);
                if (lo < 0xDC00 || lo > 0xDFFF) return false;
                cp = 0x10000 + ((uint32_t(hi) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00);
            }
            put_utf8(out, cp);
            break;
        }
        default:
            return false;
        }
        run = r.i;
    }
}

// RFC 8259 section 6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool number_value(reader &r, json_value *v)
{
    size_t start = r.i;
    bool plain = true;
    if (r.i < r.n && r.p[r.i] == '-') r.i++;
    if (r.i >= r.n) return false;
    if (r.p[r.i] == '0') {
        r.i++;
    } else if (r.p[r.i] >= '1' && r.p[r.i] <= '9') {
        while (r.i < r.n && r.p[r.i] >= '0' && r.p[r.i] <= '9') r.i++;
    } else {
        return false;
    }
    if (r.i < r.n && r.p[r.i] == '.') {
        plain = false;
        r.i++;
        size_t d = r.i;
        while (r.i < r.n && r.p[r.i] >= '0' && r.p[r.i] <= '9') r.i++;
        if (r.i == d) return false;
    }
    if (r.i < r.n && (r.p[r.i] == 'e' || r.p[r.i] == 'E')) {
        plain = false;
        r.i++;
        if (r.i < r.n && (r.p[r.i] == '+' || r.p[r.i] == '-')) r.i++;
        size_t d = r.i;
        while (r.i < r.n && r.p[r.i] >= '0' && r.p[r.i] <= '9') r.i++;
        if (r.i == d) return false;
    }
    std::string text(r.p + start, r.i - start);
    v->kind = json_value::J_NUM;
    v->num = strtod(text.c_str(), nullptr);
    v->integral = plain;
    return isfinite(v->num) != 0;
}

bool value(reader &r, json_value *v, int depth)
{
    skip_blanks(r);
    if (r.i >= r.n) return false;
    char c = r.p[r.i];
    *v = json_value();
    if (c == 'n') return literal(r, "null");
    if (c == 't' || c == 'f') {
        v->kind = json_value::J_BOOL;
        v->b = c == 't';
        return literal(r, c == 't' ? "true" : "false");
    }
    if (c == '"') {
        v->kind = json_value::J_STR;
        return string_value(r, &v->str);
    }
    if (c == '[' || c == '{') {
        if (depth >= kJsonDepthMax) return false;   // containers 0..63 deep: 64 levels
        bool obj = c == '{';
        v->kind = obj ? json_value::J_OBJ : json_value::J_ARR;
        r.i++;
        skip_blanks(r);
        char close = obj ? '}' : ']';
        if (r.i < r.n && r.p[r.i] == close) {
            r.i++;
            return true;
        }
        for (;;) {
            if (obj) {
                skip_blanks(r);
                std::string k;
                if (r.i >= r.n || r.p[r.i] != '"' || !string_value(r, &k)) return false;
                skip_blanks(r);
                if (r.i >= r.n || r.p[r.i] != ':') return false;
                r.i++;
                v->keys.push_back(k);
            }
            v->vals.emplace_back();
            if (!value(r, &v->vals.back(), depth + 1)) return false;
            skip_blanks(r);
            if (r.i >= r.n) return false;
            if (r.p[r.i] == ',') {
                r.i++;
                continue;
            }
            if (r.p[r.i] != close) return false;
            r.i++;
            return true;
        }
    }
    return number_value(r, v);
}

}   // namespace

bool json_parse(const std::string &text, json_value *out)
{
    reader r = {text.data(), text.size(), 0};
    if (!value(r, out, 0)) return false;
    skip_blanks(r);
    return r.i == r.n;
}

const json_value *json_get(const json_value &v, const char *key)
{
    if (v.kind != json_value::J_OBJ) return nullptr;
    const json_value *found = nullptr;
    for (size_t k = 0; k < v.keys.size(); k++)
        if (v.keys[k] == key) found = &v.vals[k];
    return found;
}

// The record a result line holds; false when it is none.
static bool record_of(const std::string &line, result_record *rec)
{
    json_value v;
    if (!json_parse(line, &v) || v.kind != json_value::J_OBJ) return false;
    const json_value *ln = json_get(v, "line");
    const json_value *host = json_get(v, "host");
    const json_value *phase = json_get(v, "phase");
    const json_value *error = json_get(v, "error");
    const json_value *exit_status = json_get(v, "exit_status");
    if (!ln || ln->kind != json_value::J_NUM || !ln->integral || ln->num < 1 || ln->num > 2147483647.0) return false;
    if (!host || host->kind != json_value::J_STR || !phase || phase->kind != json_value::J_STR) return false;
    if (!error || (error->kind != json_value::J_NULL && error->kind != json_value::J_OBJ)) return false;
    rec->line = int(ln->num);
    rec->host = host->str;
    rec->failed = error->kind == json_value::J_OBJ;
    rec->exit_status = -1;
    if (exit_status && exit_status->kind == json_value::J_NUM && exit_status->integral && exit_status->num >= 0 &&
        exit_status->num <= 255)
        rec->exit_status = int(exit_status->num);
    return true;
}

// One line of a results text (without its newline), numbered lineno.
static void take_line(const std::string &line, int lineno, results_read *out)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    result_record rec;
    if (record_of(line, &rec)) {
        out->records.push_back(rec);
    } else {
        out->ignored++;
        if (out->first_ignored == 0) out->first_ignored = lineno;
    }
}

void results_parse(const std::string &text, results_read *out)
{
    *out = results_read();
    int lineno = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        lineno++;
        if (nl == std::string::npos) {   // cut short: the run stopped while writing it
            out->cut_off = true;
            break;
        }
        take_line(text.substr(pos, nl - pos), lineno, out);
        pos = nl + 1;
    }
}

bool results_load(const std::string &path, results_read *out, std::string *err)
{
    *out = results_read();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *err = path + ": " + strerror(errno);
        return false;
    }
    // Line by line: the file holds every host's output, the memory one line.
    std::string line;
    char buf[65536];
    int lineno = 0;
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
        const char *p = buf, *end = buf + n;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            if (!nl) {
                line.append(p, size_t(end - p));
                break;
            }
            line.append(p, size_t(nl - p));
            take_line(line, ++lineno, out);
            line.clear();
            p = nl + 1;
        }
    }
    close(fd);
    if (ok && !line.empty()) out->cut_off = true;
    return ok;
}
