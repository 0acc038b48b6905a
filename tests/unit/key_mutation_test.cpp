// Deterministic mutation run: single-byte changes and truncations of real key
// files (plain, and protected with one bcrypt round) through the private key
// reader, and of real public-key and signature blobs through key_verify. No
// input may crash, leak or read out of bounds (the sanitizer build checks
// that); every failure is -1 with one of the reader's messages.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "key_testutil.h"
#include "keyfile.h"

using namespace keytest;

namespace {

// The whole run stops here at the latest (counted from the first mutant, once
// the keys are made), so a slow or loaded machine cannot stall CI. The order
// of mutants is fixed, so a cut run covers a prefix of the full one.
constexpr double kBudgetSeconds = 50;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double g_start = 0;

bool over_budget()
{
    if (g_start == 0) g_start = now();
    return now() - g_start > kBudgetSeconds;
}

void note_budget(const char *what)
{
    if (over_budget()) printf("%s: stopped at the time budget of %.0f s\n", what, kBudgetSeconds);
}

const key_set &keys()
{
    static const key_set set({
        {"ed25519", false, 0, false, 0, ""},
        {"ed25519_a1", false, 0, true, 1, ""},
        {"rsa2048", true, 2048, false, 0, ""},
        {"rsa2048_a1", true, 2048, true, 1, "rsa2048"},
    });
    return set;
}

struct rng {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
};

uint32_t get_u32(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

// Walks the container header as the reader does; when the KDF is bcrypt and
// the rounds field is readable and above 16 (a mutation hit it), lowers it to
// 16 so that one mutant costs at most 32 bcrypt hashes.
void keep_rounds_low(std::string &c)
{
    size_t pos = 15;
    size_t kdf_at = 0, kdf_len = 0, opts_at = 0, opts_len = 0;
    for (int field = 0; field < 3; field++) {
        if (c.size() < pos + 4) return;
        uint32_t n = get_u32(c, pos);
        if (n > c.size() - pos - 4) return;
        if (field == 1) kdf_at = pos + 4, kdf_len = n;
        if (field == 2) opts_at = pos + 4, opts_len = n;
        pos += 4 + n;
    }
    if (kdf_len != 6 || c.compare(kdf_at, 6, "bcrypt") != 0 || opts_len < 4) return;
    uint32_t salt_len = get_u32(c, opts_at);
    if (salt_len > opts_len - 4 || opts_len - 4 - salt_len < 4) return;
    size_t rounds_at = opts_at + 4 + salt_len;
    if (get_u32(c, rounds_at) > 16) {
        c[rounds_at] = c[rounds_at + 1] = c[rounds_at + 2] = 0;
        c[rounds_at + 3] = 16;
    }
}

bool known_message(const std::string &m)
{
    static const char *const kExact[] = {
        "oom",
        "not an OPENSSH PRIVATE KEY block",
        "not an openssh-key-v1 file",
        "truncated key header",
        "exactly one key expected",
        "truncated key file",
        "unsupported KDF (only none/bcrypt)",
        "bad bcrypt KDF params",
        "bad bcrypt rounds",
        "key is encrypted: passphrase required",
        "bcrypt_pbkdf failed",
        "check ints differ (wrong passphrase or corrupt)",
        "key type is not ssh-ed25519",
        "key type is not ssh-rsa",
        "bad ed25519 public",
        "bad ed25519 secret",
        "ed25519 secret/public mismatch",
        "blob too large",
        "bad rsa key",
        "rsa key must be 2048..8192 bits",
        "rsa key too large",
    };
    for (const char *e : kExact)
        if (m == e) return true;
    // The cipher name goes in as the file has it, whatever its bytes.
    const std::string pre = "unsupported cipher '", post = "' (only none/aes256-ctr)";
    return m.size() >= pre.size() + post.size() && m.compare(0, pre.size(), pre) == 0 &&
           m.compare(m.size() - post.size(), post.size(), post) == 0;
}

bool all_zero(const user_key &k)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
    for (size_t i = 0; i < sizeof k; i++)
        if (p[i]) return false;
    return true;
}

struct tally {
    size_t runs = 0, parsed = 0;
};

void parse_one(const std::string &text, const char *type, const char *pass, tally *t)
{
    user_key k = {};
    char msg[160];
    memset(msg, 0, sizeof msg);
    int rc = key_parse_private(text.c_str(), type, pass, &k, msg, sizeof msg);
    t->runs++;
    if (rc == 0) {
        t->parsed++;
        ASSERT_TRUE(k.type == KEY_TYPE_ED25519 || k.type == KEY_TYPE_RSA);
        ASSERT_GT(k.pub_blob_len, 0u);
        ASSERT_LE(k.pub_blob_len, KEY_BLOB_MAX);
    } else {
        ASSERT_EQ(rc, -1);
        ASSERT_TRUE(known_message(msg)) << "'" << msg << "'";
        ASSERT_TRUE(all_zero(k));
    }
    key_free(&k);
}

// Both attempts of public-key authentication.
void parse_both(const std::string &text, const char *pass, tally *t)
{
    parse_one(text, "ssh-ed25519", pass, t);
    parse_one(text, "ssh-rsa", pass, t);
}

// Where the container's public key and private section strings start.
struct layout {
    size_t pub_at = 0, sec_at = 0;
};

layout layout_of(const std::string &c)
{
    layout l;
    size_t pos = 15;
    for (int field = 0; field < 6; field++) {
        if (field == 3) {   // uint32 number of keys
            pos += 4;
            continue;
        }
        if (field == 4) l.pub_at = pos;
        if (field == 5) l.sec_at = pos;
        pos += 4 + get_u32(c, pos);
    }
    return l;
}

TEST(KeyMutation, KeyFilesFailCleanly)
{
    rng r;
    keys();
    for (const char *name : {"ed25519", "rsa2048", "ed25519_a1", "rsa2048_a1"}) {
        const key_file &f = keys()[name];
        const char *pass = f.pass.empty() ? nullptr : f.pass.c_str();
        std::string c = dearmour(f.text);
        ASSERT_GT(c.size(), 100u);
        layout l = layout_of(c);
        ASSERT_GT(l.sec_at, l.pub_at);
        tally t;
        double started = now();
        // Every position gets one bit flip and one random byte, every length a
        // cut. A protected file pays bcrypt for each mutant that reaches the
        // decryption, so there the public key string and the encrypted section
        // (whose CTR bytes change the plain bytes one for one, as the plain
        // file's run covers) are sampled every 32nd byte beyond their start.
        for (size_t i = 0; i < c.size() && !over_budget(); i++) {
            SCOPED_TRACE(std::string(name) + ", byte " + std::to_string(i));
            bool sample = !pass || i < l.pub_at || (i >= l.sec_at && i < l.sec_at + 28) || i % 32 == 0;
            for (int kind = sample ? 0 : 2; kind < 3; kind++) {
                std::string m = c;
                if (kind == 0) m[i] = char(m[i] ^ (1 << (r.next() % 8)));
                if (kind == 1) m[i] = char(r.next());
                if (kind == 2) m.resize(i);
                keep_rounds_low(m);
                if (pass)
                    parse_one(armour(m), f.rsa ? "ssh-rsa" : "ssh-ed25519", pass, &t);
                else
                    parse_both(armour(m), pass, &t);
                if (HasFatalFailure()) return;
            }
        }
        printf("%s: %zu parses, %zu parsed, %.1f s\n", name, t.runs, t.parsed, now() - started);
    }
    note_budget("key files");
}

TEST(KeyMutation, ArmourTextFailsCleanly)
{
    rng r;
    const std::string &t = keys()["ed25519"].text;
    tally n;
    for (size_t i = 0; i < t.size() && !over_budget(); i++) {
        SCOPED_TRACE("text byte " + std::to_string(i));
        std::string m = t;
        m[i] = char(r.next() % 255 + 1);   // any byte but NUL, which would end the text
        parse_both(m, nullptr, &n);
        if (HasFatalFailure()) return;
        parse_both(t.substr(0, i), nullptr, &n);
        if (HasFatalFailure()) return;
    }
    printf("armour: %zu parses, %zu parsed\n", n.runs, n.parsed);
    note_budget("armour");
}

std::string sig_of(const key_file &f, const char *alg, const std::string &data)
{
    user_key k = {};
    char msg[160];
    EXPECT_EQ(key_parse_private(f.text.c_str(), f.rsa ? "ssh-rsa" : "ssh-ed25519", nullptr, &k, msg, sizeof msg), 0);
    wbuf out;
    wb_init(&out, 0);
    EXPECT_EQ(key_sign(&k, alg, reinterpret_cast<const uint8_t *>(data.data()), data.size(), &out), 0);
    std::string s = bytes(out.data, out.len);
    wb_free(&out);
    key_free(&k);
    return s;
}

int verify(const std::string &key, const char *alg, const std::string &sig, const std::string &data)
{
    return key_verify(reinterpret_cast<const uint8_t *>(key.data()), key.size(), alg,
                      reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                      reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

// Every field of both blobs is examined, so every change must be refused.
TEST(KeyMutation, BlobsFailCleanly)
{
    rng r;
    std::string data(32, '\x42');
    double started = now();
    size_t runs = 0;
    for (auto ka : {std::make_pair("ed25519", "ssh-ed25519"), std::make_pair("rsa2048", "rsa-sha2-512")}) {
        const key_file &f = keys()[ka.first];
        std::string sig = sig_of(f, ka.second, data);
        ASSERT_EQ(verify(f.pub_blob, ka.second, sig, data), 0);
        for (int which = 0; which < 2; which++) {
            const std::string &orig = which ? sig : f.pub_blob;
            for (size_t i = 0; i < orig.size() && !over_budget(); i++) {
                SCOPED_TRACE(std::string(ka.first) + (which ? " signature" : " key") + " byte " + std::to_string(i));
                std::string flip = orig, rnd = orig, cut = orig.substr(0, i);
                flip[i] = char(flip[i] ^ (1 << (r.next() % 8)));
                rnd[i] = char(rnd[i] ^ (r.next() % 255 + 1));
                for (const std::string *m : {&flip, &rnd, &cut}) {
                    const std::string &k = which ? f.pub_blob : *m;
                    const std::string &s = which ? *m : sig;
                    ASSERT_EQ(verify(k, ka.second, s, data), -1);
                    runs++;
                }
            }
        }
    }
    printf("blobs: %zu checks, %.1f s\n", runs, now() - started);
    note_budget("blobs");
}

}  // namespace
