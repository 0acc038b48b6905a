// korvic-fleet's hosts file: each line to user, host and port or to the exact
// message naming it, the whole file stopping at its first bad line, and the
// shards of --shard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fleet_hosts.h"
#include "testutil.h"

namespace {

TEST(FleetHosts, EachLineToUserHostAndPortOrItsError)
{
    static const struct {
        const char *line;
        const char *user, *host;
        int port;
        const char *err;   // null: the line parses
    } kCases[] = {
        {"web1", "dflt", "web1", 2200, nullptr},
        {"web1:22", "dflt", "web1", 22, nullptr},
        {"ops@web1", "ops", "web1", 2200, nullptr},
        {"ops@web1.example.org:65535", "ops", "web1.example.org", 65535, nullptr},
        {"10.0.0.7:1", "dflt", "10.0.0.7", 1, nullptr},
        {"[::1]:22", "dflt", "::1", 22, nullptr},
        {"[::1]", "dflt", "::1", 2200, nullptr},
        {"root@[fe80::1%eth0]:2222", "root", "fe80::1%eth0", 2222, nullptr},
        {"a@b@host", "a@b", "host", 2200, nullptr},                  // the last '@' ends the user
        {"  web_2-x  ", "dflt", "web_2-x", 2200, nullptr},           // blanks around
        {"\tweb1 # the first one", "dflt", "web1", 2200, nullptr},   // a comment after the host
        {"web1\r", "dflt", "web1", 2200, nullptr},                   // CRLF files
        {"web1 web2", nullptr, nullptr, 0, "line 1: one host per line (found a blank inside)"},
        {"@web1", nullptr, nullptr, 0, "line 1: empty user name"},
        {"ops@", nullptr, nullptr, 0, "line 1: empty host"},
        {":22", nullptr, nullptr, 0, "line 1: empty host"},
        {"[]:22", nullptr, nullptr, 0, "line 1: empty host"},
        {"web1:", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"web1:0", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"web1:65536", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"web1:+22", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"web1:22x", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"::1", nullptr, nullptr, 0, "line 1: an IPv6 address takes brackets, as in [::1]:22"},
        {"::1:22", nullptr, nullptr, 0, "line 1: an IPv6 address takes brackets, as in [::1]:22"},
        {"[::1", nullptr, nullptr, 0, "line 1: '[' without ']'"},
        {"[::1]22", nullptr, nullptr, 0, "line 1: text after ']' is not ':PORT'"},
        {"[::1]:", nullptr, nullptr, 0, "line 1: port must be a number from 1 to 65535"},
        {"web/1", nullptr, nullptr, 0, "line 1: bad character in host"},
        {"w\xc3\xa9" "b", nullptr, nullptr, 0, "line 1: bad character in host"},   // no IDN: its ASCII form
        {"[::1/64]", nullptr, nullptr, 0, "line 1: bad character in host"},
        {"o\x01ps@web1", nullptr, nullptr, 0, "line 1: bad character in user name"},
        {"web\x00" "1", nullptr, nullptr, 0, "line 1: NUL byte"},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::string line = i == sizeof kCases / sizeof kCases[0] - 1 ? std::string("web\0" "1", 5) : kCases[i].line;
        std::vector<fleet_host> out;
        std::string err;
        bool ok = hosts_parse(line + "\n", "dflt", 2200, &out, &err);
        if (!kCases[i].err) {
            ASSERT_TRUE(ok) << err;
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].line, 1);
            EXPECT_EQ(out[0].user, kCases[i].user);
            EXPECT_EQ(out[0].host, kCases[i].host);
            EXPECT_EQ(out[0].port, kCases[i].port);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, kCases[i].err);
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(FleetHosts, LongNamesAtTheirLimits)
{
    std::vector<fleet_host> out;
    std::string err;
    EXPECT_TRUE(hosts_parse(std::string(255, 'h'), "u", 22, &out, &err)) << err;
    EXPECT_FALSE(hosts_parse(std::string(256, 'h'), "u", 22, &out, &err));
    EXPECT_EQ(err, "line 1: host longer than 255 bytes");
    EXPECT_TRUE(hosts_parse(std::string(255, 'u') + "@h", "u", 22, &out, &err)) << err;
    EXPECT_FALSE(hosts_parse(std::string(256, 'u') + "@h", "u", 22, &out, &err));
    EXPECT_EQ(err, "line 1: user name longer than 255 bytes");
}

TEST(FleetHosts, CommentsAndBlankLinesKeepTheLineNumbers)
{
    std::string text = "# fleet\n"
                       "\n"
                       "web1\n"
                       "   # indented comment\n"
                       "\t\n"
                       "ops@web2:2222\n"
                       "#web3\n"
                       "[::1]";   // no final newline
    std::vector<fleet_host> out;
    std::string err;
    ASSERT_TRUE(hosts_parse(text, "me", 22, &out, &err)) << err;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].line, 3);
    EXPECT_EQ(out[1].line, 6);
    EXPECT_EQ(out[1].user, "ops");
    EXPECT_EQ(out[1].port, 2222);
    EXPECT_EQ(out[2].line, 8);
    EXPECT_EQ(out[2].host, "::1");
}

TEST(FleetHosts, TheFirstBadLineStopsTheWholeFile)
{
    std::vector<fleet_host> out;
    std::string err;
    EXPECT_FALSE(hosts_parse("web1\nweb2\n\n# c\nweb 3\nweb4:0\n", "me", 22, &out, &err));
    EXPECT_EQ(err, "line 5: one host per line (found a blank inside)");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(hosts_parse("", "me", 22, &out, &err));
    EXPECT_TRUE(out.empty());
}

TEST(FleetHosts, LoadNamesTheFileAndTheLine)
{
    std::string dir = make_temp_dir("fleet-hosts");
    std::string path = dir + "/hosts";
    write_file(path, "web1\n\nweb2:99999\n");
    std::vector<fleet_host> out;
    std::string err;
    EXPECT_FALSE(hosts_load(path, "me", 22, &out, &err));
    EXPECT_EQ(err, path + ":3: port must be a number from 1 to 65535");
    EXPECT_FALSE(hosts_load(dir + "/missing", "me", 22, &out, &err));
    EXPECT_EQ(err, dir + "/missing: No such file or directory");
    write_file(path, "web1\nweb2\n");
    EXPECT_TRUE(hosts_load(path, "me", 22, &out, &err)) << err;
    EXPECT_EQ(out.size(), 2u);
    remove_tree(dir);
}

TEST(FleetHosts, ShardForms)
{
    static const struct {
        const char *s;
        bool ok;
        int i, n;
    } kCases[] = {
        {"0/1", true, 0, 1},     {"0/2", true, 0, 2},   {"1/2", true, 1, 2},   {"6/7", true, 6, 7},
        {"0/1000000", true, 0, 1000000},
        {"2/2", false, 0, 0},    {"0/0", false, 0, 0},  {"-1/2", false, 0, 0}, {"1", false, 0, 0},
        {"1/", false, 0, 0},     {"/2", false, 0, 0},   {"a/2", false, 0, 0},  {"1/2/3", false, 0, 0},
        {" 1/2", false, 0, 0},   {"+1/2", false, 0, 0}, {"0/1000001", false, 0, 0},
    };
    for (size_t k = 0; k < sizeof kCases / sizeof kCases[0]; k++) {
        SCOPED_TRACE(kCases[k].s);
        int i = -1, n = -1;
        EXPECT_EQ(shard_parse(kCases[k].s, &i, &n), kCases[k].ok);
        if (kCases[k].ok) {
            EXPECT_EQ(i, kCases[k].i);
            EXPECT_EQ(n, kCases[k].n);
        }
    }
}

// Every host in exactly one shard, whatever the count, counted over the
// hosts and not the file's lines.
TEST(FleetHosts, ShardsSplitTheHostsExactlyOnce)
{
    std::string text;
    for (int k = 0; k < 23; k++) text += (k % 3 == 0 ? "# comment\n" : "") + ("h" + std::to_string(k) + "\n");
    std::vector<fleet_host> all;
    std::string err;
    ASSERT_TRUE(hosts_parse(text, "me", 22, &all, &err)) << err;
    ASSERT_EQ(all.size(), 23u);
    for (int n : {1, 2, 3, 5, 23, 40}) {
        SCOPED_TRACE(n);
        std::multiset<int> seen;
        for (int i = 0; i < n; i++) {
            std::vector<fleet_host> s = shard_select(all, i, n);
            for (size_t k = 0; k < s.size(); k++) {
                EXPECT_EQ(s[k].host, "h" + std::to_string(i + int(k) * n));   // every n-th from host i
                seen.insert(s[k].line);
            }
        }
        EXPECT_EQ(seen.size(), all.size());
        for (const fleet_host &h : all) EXPECT_EQ(seen.count(h.line), 1u);
    }
    EXPECT_TRUE(shard_select(all, 30, 40).empty());   // more shards than hosts: some are empty
}

}   // namespace
