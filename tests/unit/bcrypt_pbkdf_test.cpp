// bcrypt_pbkdf against two independent implementations: python3-bcrypt's kdf
// (up to its limit of 512 output bytes) and the pure-Python one in
// tests/tools/bcrypt_pbkdf.py, which is itself held to python3-bcrypt on
// every case up to 512 bytes before it judges the longer ones.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "bcrypt.h"
#include "testutil.h"

namespace {

struct kdf_case {
    std::string pass;   // raw bytes
    std::string salt;   // raw bytes
    uint32_t rounds;
    size_t key_len;
};

std::string hex_of(const std::string &s)
{
    return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

std::vector<kdf_case> cases()
{
    std::string salt16 = "\x9d\x1a\x2c\x07\x44\x80\xff\x00\x31\x5e\x6b\xc2\x0d\x77\xa9\x13";
    std::string salt65, salt100, pass200;
    for (int i = 0; i < 65; i++) salt65 += char(0x41 + i % 26);
    for (int i = 0; i < 100; i++) salt100 += char(i * 7);
    for (int i = 0; i < 200; i++) pass200 += char(0x20 + i % 90);
    return {
        {"password", "salt", 1, 32},              // rounds 1: no inner loop
        {"password", "salt", 4, 32},
        {"password", salt16, 16, 48},            // what an ssh-keygen -a 16 key file asks for
        {"password", salt16, 1, 48},
        {"p", "s", 2, 1},                        // one byte out
        {"korvic", salt16, 2, 31},               // lengths around the 32-byte block
        {"korvic", salt16, 2, 33},
        {"korvic", salt16, 2, 63},
        {"korvic", salt16, 2, 65},
        {"korvic", salt65, 2, 48},               // salt longer than one SHA-512 block's worth
        {"korvic", salt100, 2, 48},
        {std::string("nul\0inside\xff\x80", 13), salt16, 2, 40},   // any bytes, NUL included
        {pass200, "\x01", 2, 48},                // long passphrase, 1-byte salt
        {"correct horse", salt16, 2, 255},
        {"correct horse", salt16, 1, 512},       // python3-bcrypt's largest
        {"correct horse", salt16, 1, 600},       // beyond it: the pure reference alone
        {"correct horse", salt16, 2, 1024},      // the largest accepted
    };
}

// One run of the reference script over all lines; one hex key per line.
std::vector<std::string> run_refs(const std::vector<std::string> &lines)
{
    std::string dir = make_temp_dir("bcrypt");
    std::string in;
    for (const auto &l : lines) in += l + "\n";
    write_file(dir + "/cases", in);
    int status = -1;
    std::string out = run_cmd("/usr/bin/python3 " KORVIC_SOURCE_DIR
                              "/tests/tools/bcrypt_pbkdf.py < " + dir + "/cases",
                              &status);
    remove_tree(dir);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> res;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) res.push_back(l);
    return res;
}

TEST(BcryptPbkdf, MatchesIndependentImplementations)
{
    auto table = cases();
    // Every case goes to the pure reference; those up to 512 bytes also to python3-bcrypt.
    std::vector<std::string> lines;
    for (const auto &c : table) {
        std::string args = hex_of(c.pass) + " " + hex_of(c.salt) + " " + std::to_string(c.rounds) +
                           " " + std::to_string(c.key_len);
        lines.push_back("pure " + args);
        if (c.key_len <= 512) lines.push_back("bcrypt " + args);
    }
    auto refs = run_refs(lines);
    ASSERT_EQ(refs.size(), lines.size());

    size_t at = 0;
    for (size_t i = 0; i < table.size(); i++) {
        const auto &c = table[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": key_len " + std::to_string(c.key_len) +
                     ", rounds " + std::to_string(c.rounds) + ", salt_len " +
                     std::to_string(c.salt.size()));
        std::string pure = refs[at++];
        std::string lib;
        if (c.key_len <= 512) {
            lib = refs[at++];
            EXPECT_EQ(pure, lib) << "the pure reference disagrees with python3-bcrypt";
        }
        std::vector<uint8_t> key(c.key_len + 8, 0xa5);   // canary bytes after the output
        ASSERT_EQ(bcrypt_pbkdf(c.pass.data(), c.pass.size(),
                               reinterpret_cast<const uint8_t *>(c.salt.data()), c.salt.size(),
                               key.data(), c.key_len, c.rounds),
                  0);
        std::string ours = to_hex(key.data(), c.key_len);
        if (c.key_len <= 512) EXPECT_EQ(ours, lib) << "against python3-bcrypt";
        EXPECT_EQ(ours, pure) << "against the pure reference";
        for (size_t j = c.key_len; j < key.size(); j++) EXPECT_EQ(key[j], 0xa5) << "written past key_len";
    }
}

TEST(BcryptPbkdf, RejectsBadArgumentsWithoutWriting)
{
    const char pass[] = "pass";
    const uint8_t salt[] = {1, 2, 3, 4};
    static const struct {
        const char *what;
        bool null_pass, null_salt, null_key;
        size_t pass_len, salt_len, key_len;
        uint32_t rounds;
    } kBad[] = {
        {"rounds 0", false, false, false, 4, 4, 32, 0},
        {"null passphrase", true, false, false, 4, 4, 32, 1},
        {"null salt", false, true, false, 4, 4, 32, 1},
        {"null output", false, false, true, 4, 4, 32, 1},
        {"empty passphrase", false, false, false, 0, 4, 32, 1},
        {"empty salt", false, false, false, 4, 0, 32, 1},
        {"key length 0", false, false, false, 4, 4, 0, 1},
        {"key length 1025", false, false, false, 4, 4, 1025, 1},
    };
    for (const auto &b : kBad) {
        SCOPED_TRACE(b.what);
        std::vector<uint8_t> key(1100, 0x5c);
        EXPECT_EQ(bcrypt_pbkdf(b.null_pass ? nullptr : pass, b.pass_len, b.null_salt ? nullptr : salt,
                               b.salt_len, b.null_key ? nullptr : key.data(), b.key_len, b.rounds),
                  -1);
        EXPECT_EQ(key, std::vector<uint8_t>(1100, 0x5c)) << "output written on failure";
    }
}

}  // namespace
