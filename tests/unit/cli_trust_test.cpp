// Host-key trust of the korvic tools before the connection: which pin a
// server is checked against and where it came from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "say.h"
#include "testutil.h"
#include "trust.h"

namespace {

const std::string kFpA = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
const std::string kFpB = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

class CliTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("cli_trust");
        had_xdg_ = getenv("XDG_CONFIG_HOME") != nullptr;
        if (had_xdg_) old_xdg_ = getenv("XDG_CONFIG_HOME");
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        run_cmd("mkdir -p '" + dir_ + "/korvic'");
        path_ = dir_ + "/korvic/pins";
    }
    void TearDown() override
    {
        if (had_xdg_)
            setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        remove_tree(dir_);
    }
    static conn_options server(const std::string &host, int port)
    {
        conn_options o;
        o.host = host;
        o.port = port;
        return o;
    }
    std::string dir_, path_, old_xdg_;
    bool had_xdg_ = false;
};

TEST_F(CliTrust, PinsFileLineForTheServerAndPort)
{
    write_file(path_, "# servers\nexample.org:22 " + kFpA + "\n[::1]:2222 " + kFpB + "\n");
    static const struct {
        const char *host;
        int port;
        const char *line;   // null: not pinned
    } kCases[] = {
        {"example.org", 22, ":2"}, {"EXAMPLE.org", 22, ":2"}, {"::1", 2222, ":3"},
        {"example.org", 2222, nullptr}, {"::1", 22, nullptr}, {"other.example", 22, nullptr},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        trust_pin p;
        ASSERT_EQ(trust_find(server(kCases[i].host, kCases[i].port), &p), 0);
        EXPECT_EQ(p.path, path_);   // where first contact saves
        if (kCases[i].line) {
            EXPECT_EQ(p.fp, kCases[i].port == 22 ? kFpA : kFpB);
            EXPECT_EQ(p.from, path_ + kCases[i].line);
        } else {
            EXPECT_EQ(p.fp, "");
            EXPECT_EQ(p.from, "");
        }
    }
}

TEST_F(CliTrust, PinGivenWinsAndLeavesTheFileUnread)
{
    write_file(path_, "example.org:22 " + kFpA + "\nbroken line\n");
    conn_options o = server("example.org", 22);
    o.pin = kFpB;
    o.have_pin = true;
    trust_pin p;
    ASSERT_EQ(trust_find(o, &p), 0);
    EXPECT_EQ(p.fp, kFpB);
    EXPECT_EQ(p.from, "--pin");
    EXPECT_EQ(p.path, "");   // never saved
}

TEST_F(CliTrust, UnreadablePinsFileStopsBeforeAnyConnection)
{
    write_file(path_, "example.org:22 " + kFpA + "\nbroken line\n");
    trust_pin p;
    EXPECT_EQ(trust_find(server("other.example", 22), &p), kExitFail);
    EXPECT_EQ(p.fp, "");

    remove_tree(dir_ + "/korvic");   // no file yet: nothing pinned, first contact saves there
    trust_pin q;
    ASSERT_EQ(trust_find(server("example.org", 22), &q), 0);
    EXPECT_EQ(q.fp, "");
    EXPECT_EQ(q.path, path_);
}

}   // namespace
