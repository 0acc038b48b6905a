// The result lines of korvic-fleet.
#include "fleet_json.h"

#include <stdio.h>

#include <string>

// RFC 3629 section 4: the second byte's range depends on the first; the
// others are 80..BF.
bool utf8_valid(const uint8_t *p, size_t n, size_t *complete)
{
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;          // no overlong form
            if (b == 0xED) hi = 0x9F;          // no surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;          // no overlong form
            if (b == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
        } else {
            return false;                      // 80..C1, F5..FF never start a character
        }
        size_t have = n - i;
        for (size_t k = 1; k < len && k < have; k++) {
            uint8_t c = p[i + k];
            uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) return false;
        }
        if (have < len) {   // the start of a character, cut short
            if (complete) *complete = i;
            return true;
        }
        i += len;
    }
    if (complete) *complete = n;
    return true;
}

void json_str(std::string *out, const char *p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    const uint8_t *u = reinterpret_cast<const uint8_t *>(p);
    out->push_back('"');
    size_t i = 0;
    while (i < n) {
        uint8_t b = u[i];
        if (b >= 0x80) {
            // The character's length, or 0 for a byte that starts none here.
            size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            size_t whole = 0;
            if (len > n - i || !utf8_valid(u + i, len, &whole) || whole != len) {
                out->append("\xEF\xBF\xBD");   // U+FFFD
                i++;
                continue;
            }
            out->append(p + i, len);
            i += len;
            continue;
        }
        i++;
        switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (b < 0x20 || b == 0x7F) {
                out->append("\\u00");
                out->push_back(kHex[b >> 4]);
                out->push_back(kHex[b & 15]);
            } else {
                out->push_back(char(b));
            }
        }
    }
    out->push_back('"');
}

void base64_append(std::string *out, const uint8_t *p, size_t n)
{
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out->reserve(out->size() + (n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out->push_back(kB64[v >> 18]);
        out->push_back(kB64[(v >> 12) & 63]);
        out->push_back(kB64[(v >> 6) & 63]);
        out->push_back(kB64[v & 63]);
    }
    if (n - i == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out->push_back(kB64[v >> 18]);
        out->push_back(kB64[(v >> 12) & 63]);
        out->append("==");
    } else if (n - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out->push_back(kB64[v >> 18]);
        out->push_back(kB64[(v >> 12) & 63]);
        out->push_back(kB64[(v >> 6) & 63]);
        out->push_back('=');
    }
}

const char *fleet_signal_name(int exit_status)
{
    // The library's exit-signal numbers: 128 + the POSIX (Linux) number.
    static const char *const kNames[] = {"HUP",  "INT", "QUIT", "ILL",  "TRAP", "ABRT", "BUS", "FPE",
                                         "KILL", "USR1", "SEGV", "USR2", "PIPE", "ALRM", "TERM"};
    int n = exit_status - 128;
    if (n < 1 || n > int(sizeof kNames / sizeof kNames[0])) return nullptr;
    return kNames[n - 1];
}

static void key(std::string *out, const char *k)
{
    out->push_back(',');
    out->push_back('"');
    out->append(k);
    out->append("\":");
}

static void num_or_null(std::string *out, long long v)
{
    if (v < 0)
        out->append("null");
    else
        out->append(std::to_string(v));
}

static void str_or_null(std::string *out, const std::string &s)
{
    if (s.empty())
        out->append("null");
    else
        json_str(out, s);
}

// "stdout": text or null, then "stdout_binary", "stdout_base64", "stdout_bytes",
// "stdout_truncated", "stdout_file". Text when the kept bytes are UTF-8; a
// character cut by the cap is left out of the text (the flag says the
// output was cut).
static void stream(std::string *out, const char *name, const fleet_stream &s)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.kept.data());
    size_t whole = 0;
    bool text = s.file.empty() && utf8_valid(p, s.kept.size(), &whole) && (whole == s.kept.size() || s.truncated);
    bool binary = s.file.empty() && !text;
    std::string k = name;
    key(out, name);
    if (text)
        json_str(out, s.kept.data(), whole);
    else
        out->append("null");
    key(out, (k + "_binary").c_str());
    out->append(binary ? "true" : "false");
    key(out, (k + "_base64").c_str());
    if (binary) {
        out->push_back('"');
        base64_append(out, p, s.kept.size());
        out->push_back('"');
    } else {
        out->append("null");
    }
    key(out, (k + "_bytes").c_str());
    out->append(std::to_string(s.total));
    key(out, (k + "_truncated").c_str());
    out->append(s.truncated ? "true" : "false");
    key(out, (k + "_file").c_str());
    str_or_null(out, s.file);
}

std::string fleet_result_line(const fleet_result &r)
{
    std::string o;
    o.reserve(256 + r.out.kept.size() * 2 + r.err.kept.size() * 2);
    o.append("{\"line\":");
    o.append(std::to_string(r.line));
    key(&o, "host");
    json_str(&o, r.host);
    key(&o, "port");
    o.append(std::to_string(r.port));
    key(&o, "user");
    json_str(&o, r.user);
    key(&o, "phase");
    o.push_back('"');
    o.append(r.phase);
    o.push_back('"');
    key(&o, "exit_status");
    num_or_null(&o, r.exit_status);
    key(&o, "signal");
    const char *sig = r.exit_status >= 0 ? fleet_signal_name(r.exit_status) : nullptr;
    if (sig) {
        o.push_back('"');
        o.append(sig);
        o.push_back('"');
    } else {
        o.append("null");
    }
    key(&o, "error");
    if (r.err_code != 0) {
        o.append("{\"code\":");
        o.append(std::to_string(r.err_code));
        o.append(",\"message\":");
        json_str(&o, r.err_msg);
        o.push_back('}');
    } else {
        o.append("null");
    }
    stream(&o, "stdout", r.out);
    stream(&o, "stderr", r.err);
    key(&o, "kex");
    str_or_null(&o, r.kex);
    key(&o, "fingerprint");
    str_or_null(&o, r.fingerprint);
    key(&o, "ms");
    o.append("{\"connect\":");
    num_or_null(&o, r.ms_connect);
    o.append(",\"auth\":");
    num_or_null(&o, r.ms_auth);
    o.append(",\"command\":");
    num_or_null(&o, r.ms_command);
    o.append("}}\n");
    return o;
}
