// The pins file of korvic-exec: parsing, matching and the atomic update.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pins.h"
#include "testutil.h"

namespace {

const std::string kFpA = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
const std::string kFpB = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

TEST(CliPins, FingerprintForm)
{
    static const struct { std::string fp; bool ok; } kCases[] = {
        {kFpA, true},
        {kFpB, true},                                      // '+' and '/' are base64
        {"SHA256:", false},
        {kFpA.substr(0, kFpA.size() - 1), false},          // 42 characters
        {kFpA + "A", false},                               // 44 characters
        {kFpA.substr(0, kFpA.size() - 1) + "=", false},    // padding is not written
        {"sha256:" + kFpA.substr(7), false},               // prefix is case-sensitive
        {"MD5:" + kFpA.substr(7), false},
        {kFpA.substr(0, 20) + " " + kFpA.substr(21), false},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pins_fp_valid(kCases[i].fp), kCases[i].ok);
    }
}

TEST(CliPins, KeyBracketsIpv6AndLowersCase)
{
    EXPECT_EQ(pins_key("Example.ORG", 22), "example.org:22");
    EXPECT_EQ(pins_key("::1", 2222), "[::1]:2222");
    EXPECT_EQ(pins_key("127.0.0.1", 65535), "127.0.0.1:65535");
}

TEST(CliPins, ParsesValidFile)
{
    std::string text = "# korvic pins\n"
                       "\n"
                       "example.org:22 " + kFpA + "\n"
                       "  [::1]:2222\t" + kFpB + "  \r\n"
                       "HOST.Example:8022 " + kFpA + "\n"
                       "example.org:22 " + kFpA + "\n"   // repeated with the same key: harmless
                       "10.0.0.1:22 " + kFpB;             // no final newline
    std::vector<pin_entry> pins;
    std::string err;
    ASSERT_TRUE(pins_parse(text, &pins, &err)) << err;
    ASSERT_EQ(pins.size(), 4u);
    EXPECT_EQ(pins[0].host, "example.org");
    EXPECT_EQ(pins[0].port, 22);
    EXPECT_EQ(pins[0].fp, kFpA);
    EXPECT_EQ(pins[0].line, 3);
    EXPECT_EQ(pins[1].host, "::1");
    EXPECT_EQ(pins[1].port, 2222);
    EXPECT_EQ(pins[1].fp, kFpB);
    EXPECT_EQ(pins[2].host, "host.example");
    EXPECT_EQ(pins[3].line, 7);

    const pin_entry *e = pins_find(pins, "Host.EXAMPLE", 8022);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, 5);
    EXPECT_EQ(pins_find(pins, "host.example", 22), nullptr);  // the port is part of the key
    EXPECT_EQ(pins_find(pins, "::1", 2222)->fp, kFpB);
    EXPECT_EQ(pins_find(pins, "example", 22), nullptr);
}

TEST(CliPins, RejectsMalformedLineNamingIt)
{
    static const struct { std::string line; const char *why; } kCases[] = {
        {"example.org " + kFpA, "missing ':PORT'"},
        {"example.org:0 " + kFpA, "port must be"},
        {"example.org:65536 " + kFpA, "port must be"},
        {"example.org:22x " + kFpA, "port must be"},
        {"example.org:+22 " + kFpA, "port must be"},
        {"example.org: " + kFpA, "port must be"},
        {":22 " + kFpA, "empty host"},
        {"[]:22 " + kFpA, "empty host"},
        {"::1:22 " + kFpA, "IPv6 address must be written [HOST]:PORT"},
        {"[::1:22 " + kFpA, "'[' without ']'"},
        {"[::1]22 " + kFpA, "missing ':PORT' after ']'"},
        {"user@example.org:22 " + kFpA, "bad host"},
        {"example.org:22 " + kFpA.substr(0, 30), "fingerprint must be"},
        {"example.org:22 MD5:aa:bb", "fingerprint must be"},
        {"example.org:22", "found 1 fields"},
        {"example.org:22 " + kFpA + " extra", "found 3 fields"},
        {std::string("example.org:22 ") + kFpA + std::string(1, '\0'), "NUL byte"},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string text = "good.example:22 " + kFpB + "\n# comment\n" + kCases[i].line + "\n";
        std::vector<pin_entry> pins;
        std::string err;
        EXPECT_FALSE(pins_parse(text, &pins, &err));
        EXPECT_EQ(err.rfind("line 3: ", 0), 0u) << err;
        EXPECT_NE(err.find(kCases[i].why), std::string::npos) << err;
    }
}

TEST(CliPins, ConflictingSecondPinIsMalformed)
{
    std::string text = "a.example:22 " + kFpA + "\nA.example:22 " + kFpB + "\n";
    std::vector<pin_entry> pins;
    std::string err;
    EXPECT_FALSE(pins_parse(text, &pins, &err));
    EXPECT_EQ(err, "line 2: second pin for a.example:22 differs from line 1");
}

class CliPinsFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("cli_pins"); }
    void TearDown() override { remove_tree(dir_); }
    std::string dir_;
};

TEST_F(CliPinsFile, PathFollowsXdgThenHome)
{
    std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    bool had_xdg = getenv("XDG_CONFIG_HOME") != nullptr;
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
    EXPECT_EQ(pins_path(), "/xdg/conf/korvic/pins");
    setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
    EXPECT_EQ(pins_path(), "/home/someone/.config/korvic/pins");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(pins_path(), "/home/someone/.config/korvic/pins");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(pins_path(), "/home/someone/.config/korvic/pins");
    if (had_xdg) setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
}

TEST_F(CliPinsFile, LoadMissingFileIsEmptyAndMalformedNamesPathAndLine)
{
    std::vector<pin_entry> pins;
    std::string err;
    EXPECT_TRUE(pins_load(dir_ + "/none/pins", &pins, &err)) << err;
    EXPECT_TRUE(pins.empty());

    std::string path = dir_ + "/pins";
    write_file(path, "ok.example:22 " + kFpA + "\nbroken line here\n");
    EXPECT_FALSE(pins_load(path, &pins, &err));
    EXPECT_EQ(err, path + ":2: expected 'HOST:PORT SHA256:...', found 3 fields");

    EXPECT_FALSE(pins_load(dir_, &pins, &err));  // a folder: read error, reported
    EXPECT_NE(err.find(dir_ + ": "), std::string::npos) << err;
}

TEST_F(CliPinsFile, AddCreatesFoldersAndParsesBack)
{
    std::string path = dir_ + "/conf/korvic/pins";
    std::string err;
    ASSERT_TRUE(pins_add(path, "::1", 2222, kFpA, &err)) << err;
    ASSERT_TRUE(pins_add(path, "Example.org", 22, kFpB, &err)) << err;
    EXPECT_EQ(read_file(path), "[::1]:2222 " + kFpA + "\nexample.org:22 " + kFpB + "\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/conf/korvic").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<pin_entry> pins;
    ASSERT_TRUE(pins_load(path, &pins, &err)) << err;
    ASSERT_NE(pins_find(pins, "::1", 2222), nullptr);
    EXPECT_EQ(pins_find(pins, "example.org", 22)->fp, kFpB);
}

TEST_F(CliPinsFile, AddKeepsExistingLinesAndReplacesByRename)
{
    std::string path = dir_ + "/pins";
    std::string old_text = "# mine\r\nold.example:22 " + kFpA;  // no final newline
    write_file(path, old_text);
    // A second name for the old file: an in-place rewrite would change it too.
    ASSERT_EQ(link(path.c_str(), (dir_ + "/old").c_str()), 0);
    std::string err;
    ASSERT_TRUE(pins_add(path, "new.example", 2022, kFpB, &err)) << err;
    EXPECT_EQ(read_file(path), old_text + "\nnew.example:2022 " + kFpB + "\n");
    EXPECT_EQ(read_file(dir_ + "/old"), old_text);
    std::string listing = run_cmd("ls -A '" + dir_ + "'");
    EXPECT_EQ(listing, "old\npins\n");  // no temporary file left behind
}

TEST_F(CliPinsFile, AddKeepsTheFileModeAndHonoursTheUmask)
{
    // A rewrite keeps the old file's permissions (never widens a private file); a new file gets
    // 0644 less the umask, as an ordinary open would.
    static const struct { int existing; mode_t mask; mode_t want; } kCases[] = {
        {-1, 022, 0644}, {-1, 077, 0600}, {0600, 022, 0600}, {0640, 022, 0640}, {0644, 077, 0644},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string path = dir_ + "/pins" + std::to_string(i);
        if (kCases[i].existing >= 0) {
            write_file(path, "old.example:22 " + kFpA + "\n");
            ASSERT_EQ(chmod(path.c_str(), (mode_t)kCases[i].existing), 0);
        }
        mode_t old_mask = umask(kCases[i].mask);
        std::string err;
        bool ok = pins_add(path, "new.example", 22, kFpB, &err);
        umask(old_mask);
        ASSERT_TRUE(ok) << err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kCases[i].want);
    }
}

TEST_F(CliPinsFile, AddFailsCleanly)
{
    std::string err;
    write_file(dir_ + "/file", "x");
    EXPECT_FALSE(pins_add(dir_ + "/file/korvic/pins", "h", 22, kFpA, &err));  // a file where a folder must be
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(pins_add(dir_ + "/pins", "h", 22, "SHA256:short", &err));
    EXPECT_EQ(run_cmd("ls -A '" + dir_ + "'"), "file\n");
}

}  // namespace
