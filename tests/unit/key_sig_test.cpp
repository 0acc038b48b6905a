// Public-key and signature blobs: key_verify against signatures made by
// python3-cryptography (tests/tools/key_sigref.py), key_sign checked by it,
// key_free, fingerprints and base64.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>

#include "key_testutil.h"
#include "keyfile.h"

using namespace keytest;

namespace {

const key_set &keys()
{
    static const key_set set({
        {"ed25519", false, 0, false, 0, ""},
        {"rsa2048", true, 2048, false, 0, ""},
        {"rsa4096", true, 4096, false, 0, ""},
    });
    return set;
}

std::string hex_or_dash(const std::string &s)
{
    return s.empty() ? "-" : to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// One run of the reference over all requests; one answer line each.
std::vector<std::string> sigref(const std::vector<std::string> &requests)
{
    std::string dir = make_temp_dir("sigref"), in;
    for (const auto &r : requests) in += r + "\n";
    write_file(dir + "/requests", in);
    int status = -1;
    std::string out =
        run_cmd("/usr/bin/python3 " KORVIC_SOURCE_DIR "/tests/tools/key_sigref.py < " + dir + "/requests", &status);
    remove_tree(dir);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    EXPECT_EQ(lines.size(), requests.size());
    lines.resize(requests.size());
    return lines;
}

std::string sign_request(const key_file &k, const std::string &alg, const std::string &data)
{
    return "sign " + k.path + " - " + alg + " " + hex_or_dash(data);
}

std::string from_hex_s(const std::string &h) { return bytes(from_hex(h)); }

int verify(const std::string &blob, const char *alg, const std::string &sig, const std::string &data)
{
    return key_verify(reinterpret_cast<const uint8_t *>(blob.data()), blob.size(), alg,
                      reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                      reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

std::vector<std::string> sample_data()
{
    std::string h32(32, '\0'), h64(64, '\0'), long_msg(1000, '\0');
    for (size_t i = 0; i < 32; i++) h32[i] = char(i * 13 + 7);
    for (size_t i = 0; i < 64; i++) h64[i] = char(255 - i);
    for (size_t i = 0; i < 1000; i++) long_msg[i] = char(i * i);
    return {"", h32, h64, long_msg};   // exchange hashes are 32 or 64 bytes
}

struct key_alg {
    const char *key, *alg;
};
const key_alg kPairs[] = {
    {"ed25519", "ssh-ed25519"},  {"rsa2048", "rsa-sha2-256"}, {"rsa2048", "rsa-sha2-512"},
    {"rsa4096", "rsa-sha2-256"}, {"rsa4096", "rsa-sha2-512"},
};

TEST(KeyVerify, AcceptsIndependentSignaturesAndNothingAltered)
{
    auto data = sample_data();
    std::vector<std::string> req;
    for (const auto &p : kPairs)
        for (const auto &d : data) req.push_back(sign_request(keys()[p.key], p.alg, d));
    auto sigs = sigref(req);
    size_t at = 0;
    for (const auto &p : kPairs) {
        const key_file &k = keys()[p.key];
        for (const auto &d : data) {
            SCOPED_TRACE(std::string(p.key) + " " + p.alg + ", data length " + std::to_string(d.size()));
            std::string sig = from_hex_s(sigs[at++]);
            ASSERT_FALSE(sig.empty());
            EXPECT_EQ(verify(k.pub_blob, p.alg, sig, d), 0);
            std::string other = d.empty() ? std::string(1, '\0') : d;
            other[other.size() / 2] ^= 0x01;
            EXPECT_EQ(verify(k.pub_blob, p.alg, sig, other), -1) << "other data";
            std::string bad = sig;
            bad[bad.size() - 1] ^= 0x80;
            EXPECT_EQ(verify(k.pub_blob, p.alg, bad, d), -1) << "altered signature";
            std::string key = k.pub_blob;
            key[key.size() - 1] ^= 0x02;
            EXPECT_EQ(verify(key, p.alg, sig, d), -1) << "altered key";
        }
    }
}

TEST(KeyVerify, RefusesMismatchesAndMalformedBlobs)
{
    std::string data = sample_data()[1];
    const key_file &ed = keys()["ed25519"];
    const key_file &rsa = keys()["rsa2048"];
    auto sigs = sigref({sign_request(ed, "ssh-ed25519", data), sign_request(rsa, "rsa-sha2-512", data),
                        sign_request(rsa, "rsa-sha2-256", data), sign_request(rsa, "ssh-rsa", data)});
    std::string ed_sig = from_hex_s(sigs[0]), rsa512 = from_hex_s(sigs[1]), rsa256 = from_hex_s(sigs[2]),
                rsa_sha1 = from_hex_s(sigs[3]);
    std::string ed_pub = ed.pub_blob.substr(19), ed_raw_sig = ed_sig.substr(19);
    std::string rsa_raw512 = rsa512.substr(4 + 12 + 4);

    static const std::string kTypeWithNul("ssh-ed25519\0", 12);
    const struct {
        const char *what;
        std::string key;
        const char *alg;
        std::string sig;
        int rc;
    } kCases[] = {
        {"Ed25519 as it stands", ed.pub_blob, "ssh-ed25519", ed_sig, 0},
        {"Ed25519 under an RSA name", ed.pub_blob, "rsa-sha2-256", ed_sig, -1},
        {"RSA rsa-sha2-512 as it stands", rsa.pub_blob, "rsa-sha2-512", rsa512, 0},
        {"RSA rsa-sha2-512 expected rsa-sha2-256", rsa.pub_blob, "rsa-sha2-256", rsa512, -1},
        {"RSA rsa-sha2-256 expected rsa-sha2-512", rsa.pub_blob, "rsa-sha2-512", rsa256, -1},
        {"RSA 512 bytes under the 256 name", rsa.pub_blob, "rsa-sha2-256",
         ssh_out().str("rsa-sha2-256").str(rsa_raw512).b, -1},
        {"ssh-rsa (SHA-1) expected ssh-rsa", rsa.pub_blob, "ssh-rsa", rsa_sha1, -1},
        {"ssh-rsa (SHA-1) expected rsa-sha2-256", rsa.pub_blob, "rsa-sha2-256", rsa_sha1, -1},
        {"RSA key with ssh-ed25519", rsa.pub_blob, "ssh-ed25519", ed_sig, -1},
        {"Ed25519 key with an RSA signature", ed.pub_blob, "rsa-sha2-512", rsa512, -1},
        {"one byte after the signature", ed.pub_blob, "ssh-ed25519", ed_sig + "x", -1},
        {"signature cut by one", ed.pub_blob, "ssh-ed25519", ed_sig.substr(0, ed_sig.size() - 1), -1},
        {"bytes after the Ed25519 key", ed.pub_blob + "trailing", "ssh-ed25519", ed_sig, 0},
        {"bytes after the RSA key", rsa.pub_blob + "x", "rsa-sha2-512", rsa512, 0},
        {"Ed25519 key of 31 bytes", ssh_out().str("ssh-ed25519").str(ed_pub.substr(0, 31)).b, "ssh-ed25519",
         ed_sig, -1},
        {"Ed25519 key of 33 bytes", ssh_out().str("ssh-ed25519").str(ed_pub + "x").b, "ssh-ed25519", ed_sig, -1},
        {"Ed25519 key missing", ssh_out().str("ssh-ed25519").b, "ssh-ed25519", ed_sig, -1},
        {"Ed25519 signature of 63 bytes", ed.pub_blob, "ssh-ed25519",
         ssh_out().str("ssh-ed25519").str(ed_raw_sig.substr(0, 63)).b, -1},
        {"Ed25519 signature of 65 bytes", ed.pub_blob, "ssh-ed25519",
         ssh_out().str("ssh-ed25519").str(ed_raw_sig + "x").b, -1},
        {"key type of 32 bytes", ssh_out().str("ssh-ed25519" + std::string(21, ' ')).str(ed_pub).b, "ssh-ed25519",
         ed_sig, -1},
        {"key type of 31 bytes", ssh_out().str("ssh-ed25519" + std::string(20, ' ')).str(ed_pub).b, "ssh-ed25519",
         ed_sig, -1},
        {"key type with a zero byte", ssh_out().str(kTypeWithNul).str(ed_pub).b, "ssh-ed25519", ed_sig, -1},
        {"signature name with a zero byte", ed.pub_blob, "ssh-ed25519",
         ssh_out().str(kTypeWithNul).str(ed_raw_sig).b, -1},
        {"signature name of 32 bytes", ed.pub_blob, "ssh-ed25519",
         ssh_out().str("ssh-ed25519" + std::string(21, ' ')).str(ed_raw_sig).b, -1},
        {"signature bytes missing", ed.pub_blob, "ssh-ed25519", ssh_out().str("ssh-ed25519").b, -1},
        {"empty key blob", "", "ssh-ed25519", ed_sig, -1},
        {"empty signature blob", ed.pub_blob, "ssh-ed25519", "", -1},
        {"RSA n missing", rsa.pub_blob.substr(0, 11 + 4 + 3), "rsa-sha2-512", rsa512, -1},
        {"RSA n negative",
         ssh_out().str("ssh-rsa").str(std::string("\x01\x00\x01", 3)).str(rsa.pub_blob.substr(11 + 7 + 5)).b,
         "rsa-sha2-512", rsa512, -1},
        {"RSA n cut short", rsa.pub_blob.substr(0, rsa.pub_blob.size() - 1), "rsa-sha2-512", rsa512, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(c.key, c.alg, c.sig, data), c.rc);
    }
}

TEST(KeyVerify, NullArgumentsAreInvalid)
{
    const key_file &ed = keys()["ed25519"];
    const uint8_t *blob = reinterpret_cast<const uint8_t *>(ed.pub_blob.data());
    uint8_t sig[83] = {};
    EXPECT_EQ(key_verify(nullptr, 0, "ssh-ed25519", sig, sizeof sig, nullptr, 0), -1);
    EXPECT_EQ(key_verify(blob, ed.pub_blob.size(), nullptr, sig, sizeof sig, nullptr, 0), -1);
    EXPECT_EQ(key_verify(blob, ed.pub_blob.size(), "ssh-ed25519", nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(key_verify(blob, ed.pub_blob.size(), "ssh-ed25519", sig, sizeof sig, nullptr, 5), -1);
}

struct parsed_key {
    user_key k = {};
    explicit parsed_key(const key_file &f)
    {
        char msg[160];
        EXPECT_EQ(key_parse_private(f.text.c_str(), f.rsa ? "ssh-rsa" : "ssh-ed25519", nullptr, &k, msg, sizeof msg),
                  0)
            << msg;
    }
    ~parsed_key() { key_free(&k); }
};

std::string sign_with(const user_key &k, const char *alg, const std::string &data, int *rc)
{
    wbuf out;
    wb_init(&out, 0);
    *rc = key_sign(&k, alg, reinterpret_cast<const uint8_t *>(data.data()), data.size(), &out);
    std::string s = out.err ? std::string("wbuf error") : bytes(out.data, out.len);
    wb_free(&out);
    return s;
}

// Ed25519 and RSASSA-PKCS1-v1_5 are deterministic: the same key and data give
// the same bytes in any correct implementation.
TEST(KeySign, SignaturesMatchAndVerifyIndependently)
{
    auto data = sample_data();
    std::vector<std::string> req;
    std::vector<std::string> ours;
    for (const auto &p : kPairs) {
        parsed_key pk(keys()[p.key]);
        for (const auto &d : data) {
            int rc = -1;
            std::string sig = sign_with(pk.k, p.alg, d, &rc);
            EXPECT_EQ(rc, 0);
            ours.push_back(sig);
            req.push_back("verify " + keys()[p.key].path + ".pub " + p.alg + " " + hex_or_dash(d) + " " +
                          hex_or_dash(sig));
            req.push_back(sign_request(keys()[p.key], p.alg, d));
        }
    }
    auto answers = sigref(req);
    size_t at = 0;
    for (const auto &p : kPairs) {
        for (const auto &d : data) {
            SCOPED_TRACE(std::string(p.key) + " " + p.alg + ", data length " + std::to_string(d.size()));
            EXPECT_EQ(answers[2 * at], "ok") << "python3-cryptography refuses our signature";
            EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t *>(ours[at].data()), ours[at].size()),
                      answers[2 * at + 1]);
            EXPECT_EQ(verify(keys()[p.key].pub_blob, p.alg, ours[at], d), 0);
            at++;
        }
    }
}

TEST(KeySign, AlgorithmMustFitTheKey)
{
    parsed_key ed(keys()["ed25519"]), rsa(keys()["rsa2048"]);
    user_key empty = {};
    const struct {
        const user_key *k;
        const char *alg;
    } kBad[] = {
        {&ed.k, "rsa-sha2-256"}, {&ed.k, "ssh-rsa"},      {&rsa.k, "ssh-ed25519"},
        {&rsa.k, "ssh-rsa"},     {&rsa.k, "rsa-sha2-384"}, {&empty, "ssh-ed25519"},
    };
    for (const auto &b : kBad) {
        SCOPED_TRACE(b.alg);
        wbuf out;
        wb_init(&out, 0);
        wb_cstr(&out, "already here");
        size_t before = out.len;
        EXPECT_EQ(key_sign(b.k, b.alg, reinterpret_cast<const uint8_t *>("data"), 4, &out), -1);
        EXPECT_EQ(out.len, before) << "appended on failure";
        wb_free(&out);
    }
}

bool all_zero(const user_key &k)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
    for (size_t i = 0; i < sizeof k; i++)
        if (p[i]) return false;
    return true;
}

// The buffers' release is checked by the leak checker of the sanitizer build.
TEST(KeyFree, ReleasesEverythingAndZeroes)
{
    char msg[160];
    user_key k = {};
    ASSERT_EQ(key_parse_private(keys()["rsa2048"].text.c_str(), "ssh-rsa", nullptr, &k, msg, sizeof msg), 0);
    ASSERT_NE(k.rsa_n, nullptr);
    ASSERT_NE(k.rsa_e, nullptr);
    ASSERT_NE(k.rsa_d, nullptr);
    key_free(&k);
    EXPECT_TRUE(all_zero(k));
    key_free(&k);
    EXPECT_TRUE(all_zero(k));

    ASSERT_EQ(key_parse_private(keys()["ed25519"].text.c_str(), "ssh-ed25519", nullptr, &k, msg, sizeof msg), 0);
    key_free(&k);
    EXPECT_TRUE(all_zero(k)) << "Ed25519 secret left behind";

    user_key partial = {};   // as a reader failure can leave it: some buffers only
    partial.type = KEY_TYPE_RSA;
    partial.rsa_n = static_cast<uint8_t *>(malloc(4));
    memset(partial.rsa_n, 0x77, 4);
    partial.rsa_n_len = 4;
    key_free(&partial);
    EXPECT_TRUE(all_zero(partial));
}

TEST(KeyFingerprint, KnownDigestsAndShape)
{
    char fp[80];
    key_fingerprint(nullptr, 0, fp, sizeof fp);   // SHA-256 of nothing
    EXPECT_STREQ(fp, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    key_fingerprint(reinterpret_cast<const uint8_t *>("abc"), 3, fp, sizeof fp);
    EXPECT_STREQ(fp, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");

    std::string blob;
    for (int i = 0; i < 300; i++) {
        blob += char(i * 31 + 5);
        key_fingerprint(reinterpret_cast<const uint8_t *>(blob.data()), blob.size(), fp, sizeof fp);
        std::string s = fp;
        ASSERT_EQ(s.size(), KEY_FP_LEN) << s;
        ASSERT_EQ(s.rfind("SHA256:", 0), 0u);
        ASSERT_EQ(s.find('='), std::string::npos);
    }
}

TEST(KeyFingerprint, CutToTheOutputAndTerminated)
{
    const struct {
        size_t size;
        const char *want;
    } kSizes[] = {
        {51, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"},
        {50, "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa"},
        {10, "SHA256:un"},
        {1, ""},
    };
    for (const auto &c : kSizes) {
        SCOPED_TRACE(c.size);
        char out[64];
        memset(out, 'z', sizeof out);
        key_fingerprint(reinterpret_cast<const uint8_t *>("abc"), 3, out, c.size);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(out[c.size], 'z') << "written past the output";
    }
    char untouched = 'z';
    key_fingerprint(reinterpret_cast<const uint8_t *>("abc"), 3, &untouched, 0);
    EXPECT_EQ(untouched, 'z');
}

// RFC 4648 section 10
const struct {
    const char *raw, *b64;
} kRfc4648[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheRfcVectorsInExactRoom)
{
    for (const auto &v : kRfc4648) {
        SCOPED_TRACE(v.raw);
        size_t n = strlen(v.raw), want = strlen(v.b64);
        char out[32];
        memset(out, 'z', sizeof out);
        EXPECT_EQ(b64_encode(reinterpret_cast<const uint8_t *>(v.raw), n, out, want + 1), int(want));
        EXPECT_STREQ(out, v.b64);
        EXPECT_EQ(out[want + 1], 'z');
        EXPECT_EQ(b64_encode(reinterpret_cast<const uint8_t *>(v.raw), n, out, want), -1) << "no room for the NUL";
    }
    char out[4];
    EXPECT_EQ(b64_encode(reinterpret_cast<const uint8_t *>("f"), 1, out, 0), -1);
    // 1, 2 and 3 bytes: four characters each
    const uint8_t three[3] = {0xfb, 0xff, 0xbf};
    char o[8];
    EXPECT_EQ(b64_encode(three, 1, o, sizeof o), 4);
    EXPECT_STREQ(o, "+w==");
    EXPECT_EQ(b64_encode(three, 2, o, sizeof o), 4);
    EXPECT_STREQ(o, "+/8=");
    EXPECT_EQ(b64_encode(three, 3, o, sizeof o), 4);
    EXPECT_STREQ(o, "+/+/");
}

TEST(Base64, DecoderSkipsLineBreaksSpacesAndPadding)
{
    for (const auto &v : kRfc4648) {
        SCOPED_TRACE(v.b64);
        uint8_t out[16];
        int n = b64_decode(v.b64, strlen(v.b64), out, sizeof out);
        EXPECT_EQ(bytes(out, size_t(n < 0 ? 0 : n)), v.raw);
    }
    const struct {
        const char *in;
        size_t limit;
        int rc;
        const char *out;
    } kCases[] = {
        {"Zm9v\r\nYmFy", 16, 6, "foobar"}, {" Zm9 vYm Fy ", 16, 6, "foobar"}, {"Zm=9v", 16, 3, "foo"},
        {"Zm9vYmFy", 6, 6, "foobar"},      {"Zm9vYmFy", 5, -1, ""},           {"Zm9v\tYmFy", 16, -1, ""},
        {"Zm9v-", 16, -1, ""},             {"Zg", 16, 1, "f"},                 {"Z", 16, 0, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        uint8_t out[16];
        int n = b64_decode(c.in, strlen(c.in), out, c.limit);
        EXPECT_EQ(n, c.rc);
        if (n >= 0) EXPECT_EQ(bytes(out, size_t(n)), c.out);
    }
}

}  // namespace
