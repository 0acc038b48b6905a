// The result lines of korvic-fleet: one JSON object (RFC 8259) per host on
// one line, and the text rules inside them. Strings carry valid UTF-8 as it
// is, with '"', '\' and the control characters (U+0000..U+001F, DEL)
// escaped; a command's output that is not valid UTF-8 is carried in base64
// (RFC 4648 section 4) in a field of its own instead.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

// True when p[0..n) is UTF-8 as RFC 3629 defines it: no overlong form, no
// surrogate, nothing above U+10FFFF. *complete (when not null) gets the
// length of the longest prefix made of whole characters when the rest is the
// start of a character cut short (at most 3 bytes), else n. False when a
// byte breaks the rules anywhere, the cut-short tail aside.
bool utf8_valid(const uint8_t *p, size_t n, size_t *complete);

// Appends p[0..n) as a JSON string with its quotes. Bytes that are not valid
// UTF-8 are each written as U+FFFD (for texts from a server, which may hold
// anything).
void json_str(std::string *out, const char *p, size_t n);
inline void json_str(std::string *out, const std::string &s) { json_str(out, s.data(), s.size()); }

// Appends the base64 of p[0..n), padded.
void base64_append(std::string *out, const uint8_t *p, size_t n);

// One of a command's two output streams as the result carries it.
struct fleet_stream {
    std::string kept;         // the bytes kept, at most the cap (empty with a file)
    uint64_t total = 0;       // bytes the command wrote on the stream
    bool truncated = false;   // total passed the cap: only the first cap bytes were kept
    std::string file;         // the file (name in --out-dir) that holds them instead; empty: none
};

// Everything one host's line says.
struct fleet_result {
    int line = 0;
    std::string host, user;
    int port = 0;
    const char *phase = "connect";   // the last phase reached: connect, hostkey, auth, command, done
    int exit_status = -1;            // -1: null
    int err_code = 0;                // 0: "error" is null
    std::string err_msg;
    fleet_stream out, err;
    std::string kex;                 // the key exchange method; empty: null
    std::string fingerprint;         // "SHA256:..."; empty: null
    long long ms_connect = -1, ms_auth = -1, ms_command = -1;   // -1: null
};

// The name of the signal an exit status of 128 + N stands for, as the
// library maps exit-signal (HUP for 129 ... TERM for 143); null for any other
// status.
const char *fleet_signal_name(int exit_status);

// The result as one JSON line, with its newline.
std::string fleet_result_line(const fleet_result &r);
