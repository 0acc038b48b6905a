// The OpenSSH private key reader on real key files made by ssh-keygen: every
// key parses, its public-key blob equals the one in its .pub file and its
// fingerprint the one ssh-keygen prints; protected keys need the passphrase;
// the armour parses the way users paste it.
#include <gtest/gtest.h>
#include <string.h>

#include "key_testutil.h"
#include "keyfile.h"

using namespace keytest;

namespace {

const key_set &keys()
{
    // The 8192-bit key takes a while: made once per run, its protected copy re-encrypted from it.
    static const key_set set({
        {"ed25519", false, 0, false, 0, ""},
        {"ed25519_a16", false, 0, true, 16, ""},
        {"ed25519_a1", false, 0, true, 1, ""},
        {"rsa2048", true, 2048, false, 0, ""},
        {"rsa4096", true, 4096, false, 0, ""},
        {"rsa8192", true, 8192, false, 0, ""},
        {"rsa1024", true, 1024, false, 0, ""},
        {"rsa2048_enc", true, 2048, true, 16, "rsa2048"},
        {"rsa4096_enc", true, 4096, true, 16, "rsa4096"},
        {"rsa8192_enc", true, 8192, true, 16, "rsa8192"},
    });
    return set;
}

const char *const kUsable[] = {"ed25519",     "ed25519_a16", "ed25519_a1",  "rsa2048", "rsa4096",
                               "rsa8192",     "rsa2048_enc", "rsa4096_enc", "rsa8192_enc"};
const char *const kProtected[] = {"ed25519_a16", "ed25519_a1", "rsa2048_enc", "rsa4096_enc",
                                  "rsa8192_enc"};

bool all_zero(const user_key &k)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&k);
    for (size_t i = 0; i < sizeof k; i++)
        if (p[i]) return false;
    return true;
}

struct parsed {
    int rc;
    std::string msg;
};

parsed parse(const std::string &text, const char *type, const char *pass, user_key *k)
{
    char msg[160] = "";
    int rc = key_parse_private(text.c_str(), type, pass, k, msg, sizeof msg);
    return {rc, msg};
}

TEST(KeyReader, RealKeysMatchTheirPublicFiles)
{
    for (const char *name : kUsable) {
        const key_file &f = keys()[name];
        SCOPED_TRACE(name);
        ASSERT_FALSE(f.text.empty());
        ASSERT_FALSE(f.pub_blob.empty());
        const char *type = f.rsa ? "ssh-rsa" : "ssh-ed25519";
        user_key k = {};
        parsed p = parse(f.text, type, f.pass.empty() ? nullptr : f.pass.c_str(), &k);
        ASSERT_EQ(p.rc, 0) << p.msg;
        EXPECT_EQ(k.type, f.rsa ? KEY_TYPE_RSA : KEY_TYPE_ED25519);
        EXPECT_EQ(bytes(k.pub_blob, k.pub_blob_len), f.pub_blob);

        char fp[80];
        key_fingerprint(k.pub_blob, k.pub_blob_len, fp, sizeof fp);
        EXPECT_EQ(std::string(fp), f.fingerprint);

        if (f.rsa) {
            EXPECT_EQ(k.rsa_n_len, size_t(f.bits / 8));
            EXPECT_EQ(bytes(k.rsa_e, k.rsa_e_len), std::string("\x01\x00\x01", 3));
            EXPECT_GT(k.rsa_d_len, size_t(f.bits / 8 - 8));
            EXPECT_LE(k.rsa_d_len, size_t(f.bits / 8));
            if (f.bits == 8192) EXPECT_EQ(k.pub_blob_len, 1047u);
        } else {
            EXPECT_EQ(k.pub_blob_len, 51u);
            EXPECT_EQ(bytes(k.ed_pub, 32), f.pub_blob.substr(19));
            EXPECT_EQ(bytes(k.ed_sec + 32, 32), f.pub_blob.substr(19));
        }
        key_free(&k);
        EXPECT_TRUE(all_zero(k));
    }
}

TEST(KeyReader, UnprotectedKeyIgnoresAnyPassphrase)
{
    for (const char *pass : {(const char *)nullptr, "", "unused"}) {
        SCOPED_TRACE(pass ? pass : "(null)");
        for (const char *name : {"ed25519", "rsa2048"}) {
            const key_file &f = keys()[name];
            user_key k = {};
            parsed p = parse(f.text, f.rsa ? "ssh-rsa" : "ssh-ed25519", pass, &k);
            EXPECT_EQ(p.rc, 0) << name << ": " << p.msg;
            key_free(&k);
        }
    }
}

TEST(KeyReader, ProtectedKeysNeedTheRightPassphrase)
{
    static const struct {
        const char *pass;
        const char *msg;
    } kWrong[] = {
        {"correct horse battery!", "check ints differ (wrong passphrase or corrupt)"},
        {"x", "check ints differ (wrong passphrase or corrupt)"},
        {nullptr, "key is encrypted: passphrase required"},
        {"", "key is encrypted: passphrase required"},
    };
    for (const char *name : kProtected) {
        const key_file &f = keys()[name];
        for (const auto &w : kWrong) {
            SCOPED_TRACE(std::string(name) + " with " + (w.pass ? "'" + std::string(w.pass) + "'" : "null"));
            user_key k = {};
            parsed p = parse(f.text, f.rsa ? "ssh-rsa" : "ssh-ed25519", w.pass, &k);
            EXPECT_EQ(p.rc, -1);
            EXPECT_EQ(p.msg, w.msg);
            EXPECT_TRUE(all_zero(k)) << "a failed parse leaves no key material behind";
            key_free(&k);
        }
    }
}

TEST(KeyReader, RequestedTypeMustMatch)
{
    static const struct {
        const char *key, *type, *msg;
    } kCases[] = {
        {"rsa2048", "ssh-ed25519", "key type is not ssh-ed25519"},
        {"rsa2048_enc", "ssh-ed25519", "key type is not ssh-ed25519"},   // decrypted, then judged
        {"ed25519", "ssh-rsa", "key type is not ssh-rsa"},
        {"ed25519_a1", "ssh-rsa", "key type is not ssh-rsa"},
        {"ed25519", "ssh-dss", "key type is not ssh-dss"},
        {"rsa1024", "ssh-rsa", "rsa key must be 2048..8192 bits"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " as " + c.type);
        const key_file &f = keys()[c.key];
        user_key k = {};
        parsed p = parse(f.text, c.type, f.pass.empty() ? nullptr : f.pass.c_str(), &k);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.msg, c.msg);
        key_free(&k);
    }
}

// The second attempt of public-key authentication reuses the record the first one failed on.
TEST(KeyReader, RsaAfterFailedEd25519AttemptOnSameRecord)
{
    const key_file &f = keys()["rsa2048_enc"];
    user_key k = {};
    EXPECT_EQ(parse(f.text, "ssh-ed25519", f.pass.c_str(), &k).rc, -1);
    key_free(&k);
    parsed p = parse(f.text, "ssh-rsa", f.pass.c_str(), &k);
    EXPECT_EQ(p.rc, 0) << p.msg;
    EXPECT_EQ(bytes(k.pub_blob, k.pub_blob_len), f.pub_blob);
    key_free(&k);
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Spaces after every 10th character of each body line.
std::string spaced_body(const std::string &text)
{
    std::string out;
    size_t col = 0;
    bool in_body = false;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        out += ch;
        if (ch == '\n') {
            col = 0;
            in_body = text.compare(i + 1, 5, "-----") != 0 && i > 0;
            continue;
        }
        if (in_body && ++col % 10 == 0) out += ' ';
    }
    return out;
}

TEST(KeyReader, ArmourAsUsersPasteIt)
{
    for (const char *name : {"ed25519", "rsa2048_enc"}) {
        const key_file &f = keys()[name];
        const std::string &t = f.text;
        size_t first_nl = t.find('\n');
        static const std::string kTab = "\t";
        const struct {
            const char *what;
            std::string text;
            bool ok;
        } kCases[] = {
            {"as written", t, true},
            {"CR LF line ends", replace_all(t, "\n", "\r\n"), true},
            {"comment line before", "# my laptop key\n" + t, true},
            {"text after", t + "that was the key\n-----BEGIN something else-----\n", true},
            {"no final line end", t.substr(0, t.size() - 1), true},
            {"spaces inside lines", spaced_body(t), true},
            {"leading spaces on body lines", replace_all(t, "\n", "\n  "), true},
            {"body on one line", std::string(kBegin) + b64(dearmour(t)) + kEnd, true},
            {"stray end marker before", std::string(kEnd) + "\n" + t, true},
            {"tab inside a line", t.substr(0, first_nl + 11) + kTab + t.substr(first_nl + 11), false},
            {"tab as indent", replace_all(t, "\n", "\n\t"), false},
            {"no end marker", t.substr(0, t.find(kEnd)), false},
            {"no begin marker", t.substr(t.find('\n') + 1), false},
            {"lowercase markers", replace_all(replace_all(t, "BEGIN OPENSSH PRIVATE KEY", "begin openssh private key"),
                                              "END OPENSSH PRIVATE KEY", "end openssh private key"),
             false},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            user_key k = {};
            parsed p = parse(c.text, f.rsa ? "ssh-rsa" : "ssh-ed25519",
                             f.pass.empty() ? nullptr : f.pass.c_str(), &k);
            if (c.ok) {
                EXPECT_EQ(p.rc, 0) << p.msg;
                EXPECT_EQ(bytes(k.pub_blob, k.pub_blob_len), f.pub_blob);
            } else {
                EXPECT_EQ(p.rc, -1);
                EXPECT_EQ(p.msg, "not an OPENSSH PRIVATE KEY block");
            }
            key_free(&k);
        }
    }
}

}  // namespace
