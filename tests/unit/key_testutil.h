// Helpers of the key-material tests: key files made by ssh-keygen in a
// temporary folder, the blobs and fingerprints of their .pub files, an
// independent base64 and the armour of an openssh-key-v1 container.
#pragma once
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace keytest {

constexpr const char *kPass = "correct horse battery";
constexpr const char *kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char *kEnd = "-----END OPENSSH PRIVATE KEY-----";

// Standard base64 with padding (RFC 4648 section 4), independent of the library's.
inline std::string b64(const std::string &in)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t g = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += a[(g >> s) & 63];
    }
    if (in.size() - i == 1) {
        uint32_t g = uint32_t(uint8_t(in[i])) << 16;
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        uint32_t g = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += a[g >> 18];
        out += a[(g >> 12) & 63];
        out += a[(g >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string unb64(const std::string &in)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else continue;
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xff);
        }
    }
    return out;
}

// The armour ssh-keygen writes: 70 characters a line.
inline std::string armour(const std::string &container)
{
    std::string body = b64(container), out = std::string(kBegin) + "\n";
    for (size_t i = 0; i < body.size(); i += 70) out += body.substr(i, 70) + "\n";
    return out + kEnd + "\n";
}

// The decoded container of a key file's text.
inline std::string dearmour(const std::string &text)
{
    size_t b = text.find(kBegin), e = text.find(kEnd);
    return unb64(text.substr(b + std::string(kBegin).size(), e - b - std::string(kBegin).size()));
}

// SSH wire encodings for building test containers and blobs.
struct ssh_out {
    std::string b;
    ssh_out &u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xff);
        return *this;
    }
    ssh_out &str(const std::string &s)
    {
        u32(uint32_t(s.size()));
        b += s;
        return *this;
    }
    ssh_out &raw(const std::string &s)
    {
        b += s;
        return *this;
    }
};

inline std::string bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }
inline std::string bytes(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// One key made by ssh-keygen.
struct key_file {
    std::string path;        // private key file
    std::string text;        // its contents
    std::string pass;        // "" when unprotected
    std::string pub_blob;    // decoded second field of path.pub
    std::string fingerprint; // second field of ssh-keygen -lf path.pub -E sha256
    bool rsa;
    int bits;
};

struct key_recipe {
    std::string name;
    bool rsa;
    int bits;
    bool protect;
    int rounds;
    std::string from;   // protect a copy of this key instead of generating one (RSA is slow)
};

// Makes the keys in one temporary folder, in parallel, once per call; the
// folder goes with the object.
struct key_set {
    std::string dir;
    std::map<std::string, key_file> keys;

    explicit key_set(const std::vector<key_recipe> &recipes)
    {
        dir = make_temp_dir("keys");
        std::string gen, prot;
        for (const auto &s : recipes) {
            std::string p = dir + "/" + s.name;
            if (!s.from.empty()) {
                prot += "cp " + dir + "/" + s.from + " " + p + " && cp " + dir + "/" + s.from +
                        ".pub " + p + ".pub && ssh-keygen -q -p -f " + p + " -P '' -N '" + kPass +
                        "' -a " + std::to_string(s.rounds) + " >/dev/null &\n";
                continue;
            }
            gen += "ssh-keygen -q -t " + std::string(s.rsa ? "rsa -b " + std::to_string(s.bits) : "ed25519") +
                   " -C 'test key " + s.name + "' -N '" + (s.protect ? kPass : "") + "'" +
                   (s.protect ? " -a " + std::to_string(s.rounds) : "") + " -f " + p + " >/dev/null &\n";
        }
        run_cmd("set -e\n" + gen + "wait\n" + prot + "wait\n");
        for (const auto &s : recipes) {
            key_file k;
            k.path = dir + "/" + s.name;
            k.text = read_file(k.path);
            k.pass = s.protect ? kPass : "";
            std::string pub = read_file(k.path + ".pub");
            size_t sp1 = pub.find(' '), sp2 = pub.find(' ', sp1 + 1);
            k.pub_blob = unb64(pub.substr(sp1 + 1, sp2 - sp1 - 1));
            std::string lf = run_cmd("ssh-keygen -lf " + k.path + ".pub -E sha256");
            size_t f1 = lf.find(' '), f2 = lf.find(' ', f1 + 1);
            k.fingerprint = lf.substr(f1 + 1, f2 - f1 - 1);
            k.rsa = s.rsa;
            k.bits = s.bits;
            keys[s.name] = k;
        }
    }
    ~key_set() { remove_tree(dir); }
    const key_file &operator[](const std::string &name) const { return keys.at(name); }
};

}  // namespace keytest
