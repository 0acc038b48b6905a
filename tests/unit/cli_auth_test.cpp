// Authentication of the korvic tools, the parts that need no server: when a
// refused key leaves a password worth trying, and the key file's reading.
#include <gtest/gtest.h>

#include <string>

#include "auth.h"
#include "testutil.h"

namespace {

TEST(CliAuth, RefusedKeyOffersPasswordOnlyWhenTheServerListsOne)
{
    static const struct {
        const char *err;
        bool offers;
    } kCases[] = {
        {"auth_key: server refused key (publickey,password)", true},
        {"auth_key: server refused key (password)", true},
        {"auth_key: server refused key (publickey,keyboard-interactive)", true},
        {"auth_key: server refused signed request (publickey,password)", true},
        {"auth_key: server refused key (publickey)", false},
        {"auth_key: server refused signed request (publickey)", false},
        {"auth_key: server refused key (publickey,passwordless,x-password)", false},   // whole names only
        {"auth_key: server refused key ()", false},
        {"auth_key: server refused key (publickey) password", false},   // after the list: not a method
        // No list to go by: worth a try.
        {"auth_key: server refused signed request", true},
        {"auth_key: timed out", true},
        {"", true},
        {nullptr, true},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(auth_offers_password(kCases[i].err), kCases[i].offers);
    }
}

class CliAuthKey : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("cli_auth"); }
    void TearDown() override { remove_tree(dir_); }
    std::string dir_;
};

TEST_F(CliAuthKey, ReadsUpTo256KiBIntoTextThatNeverMoves)
{
    static const struct {
        size_t size;
        bool ok;
    } kCases[] = {{1, true}, {4096, true}, {4097, true}, {256 * 1024, true}, {256 * 1024 + 1, false}, {0, false}};
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string path = dir_ + "/key" + std::to_string(i);
        std::string data(kCases[i].size, 'k');
        for (size_t k = 0; k < data.size(); k += 61) data[k] = (char)('A' + k % 26);
        write_file(path, data);
        std::string text;
        EXPECT_EQ(auth_read_key(path, &text), kCases[i].ok);
        if (kCases[i].ok) EXPECT_EQ(text, data);
        // Room for the largest file and one more read from the start: the
        // reading never leaves a freed copy of the key behind.
        EXPECT_GE(text.capacity(), 256u * 1024 + 4096);
        auth_wipe(&text);
    }
    std::string text;
    EXPECT_FALSE(auth_read_key(dir_ + "/missing", &text));
    EXPECT_FALSE(auth_read_key(dir_, &text));   // a folder
}

TEST_F(CliAuthKey, WipeOverwritesTheBytesInPlace)
{
    std::string text;
    text.reserve(64);
    text = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const char *p = text.data();
    size_t n = text.size();
    auth_wipe(&text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), p);   // the same storage, still the string's
    for (size_t k = 0; k < n; k++) EXPECT_EQ(p[k], 0) << k;
}

}   // namespace
