// korvic-fleet's command line: its own options and the shared ones it takes,
// the hosts file and the command, and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet_options.h"
#include "options.h"

namespace {

// Feeds argument lists to fleet_parse_args and checks its return code, the option fields it fills
// and the exact error text. Each test goes through parse, which puts the program name in front,
// builds a null-terminated argv and resets the options to their defaults before the call. The
// tests cover successful runs, the early help and version results, and a table of refusals.
int parse(std::vector<std::string> args, fleet_options *o, std::string *err)
{
    // This must come before the pointers are taken, since inserting moves the strings. The list is
    // a by-value copy, so the caller's stays as it was.
    args.insert(args.begin(), "korvic-fleet");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    // The terminator is not counted in argc: {"--help"} gives argc 2 and three argv entries.
    argv.push_back(nullptr);
    *o = fleet_options();
    return fleet_parse_args(int(args.size()), argv.data(), o, err);
}

TEST(FleetOptions, DefaultsAndEveryOption)
{
    fleet_options o;
    std::string err;
    // ASSERT stops the test here if parsing fails, as the field checks below would then mean
    // nothing.
    ASSERT_EQ(parse({"hosts", "--", "uptime"}, &o, &err), OPTS_RUN) << err;
    EXPECT_EQ(o.hosts_file, "hosts");
    EXPECT_EQ(o.command, std::vector<std::string>{"uptime"});
    EXPECT_EQ(o.parallel, 100);
    EXPECT_EQ(o.conn.timeout_ms, 30000);
    EXPECT_EQ(o.conn.port, 22);
    EXPECT_EQ(o.deadline_ms, 0);
    EXPECT_EQ(o.cap, 0u);
    EXPECT_EQ(o.shard_index, 0);
    // With 0 <= I < N, a count of 1 leaves 0 as the sole index, so the default is one shard.
    EXPECT_EQ(o.shard_count, 1);
    EXPECT_FALSE(o.accept_new);

    // Values come in three forms: apart ("-P", "7"), joined ("-p2222") and after an equals sign
    // ("--timeout=500"). Reusing o is fine because parse resets it first.
    ASSERT_EQ(parse({"-P", "7", "-l", "ops", "-p2222", "-i", "key", "--timeout=500", "--deadline", "9000",
                     "--cap", "4096", "--out-dir", "out", "--accept-new", "--shard", "1/3", "--resume", "r.jsonl",
                     "--retry-failed", "-v", "-", "sh", "-c", "echo $HOSTNAME", "--", "-x"},
                    &o, &err),
              OPTS_RUN)
        << err;
    EXPECT_EQ(o.parallel, 7);
    EXPECT_EQ(o.user, "ops");
    EXPECT_EQ(o.conn.port, 2222);
    EXPECT_EQ(o.conn.keyfile, "key");
    EXPECT_EQ(o.conn.timeout_ms, 500);
    EXPECT_EQ(o.deadline_ms, 9000);
    EXPECT_EQ(o.cap, 4096u);
    EXPECT_EQ(o.out_dir, "out");
    EXPECT_TRUE(o.accept_new);
    EXPECT_EQ(o.shard_index, 1);
    EXPECT_EQ(o.shard_count, 3);
    EXPECT_EQ(o.resume, "r.jsonl");
    EXPECT_TRUE(o.retry_failed);
    EXPECT_TRUE(o.conn.verbose);
    EXPECT_EQ(o.hosts_file, "-");   // standard input
    // After the hosts file everything is the command's, options and "--" too.
    EXPECT_EQ(o.command, (std::vector<std::string>{"sh", "-c", "echo $HOSTNAME", "--", "-x"}));
}

TEST(FleetOptions, HelpAndVersion)
{
    fleet_options o;
    std::string err;
    EXPECT_EQ(parse({"--help"}, &o, &err), OPTS_HELP);
    EXPECT_EQ(parse({"-h"}, &o, &err), OPTS_HELP);
    EXPECT_EQ(parse({"--version"}, &o, &err), OPTS_VERSION);
    EXPECT_NE(std::string(kFleetUsage).find("--shard I/N"), std::string::npos);
}

TEST(FleetOptions, Refusals)
{
    static const struct {
        std::vector<std::string> args;
        const char *err;
    } kCases[] = {
        {{}, "missing HOSTS_FILE (try --help)"},
        {{"hosts"}, "missing COMMAND after hosts (try --help)"},
        {{"hosts", "--"}, "missing COMMAND after hosts (try --help)"},
        {{"-P", "0", "h", "c"}, "-P: a number of hosts from 1 to 100000 (got '0')"},
        {{"-P", "+5", "h", "c"}, "-P: a number of hosts from 1 to 100000 (got '+5')"},
        {{"-P"}, "option -P needs a value"},
        {{"--deadline", "-1", "h", "c"}, "--deadline: milliseconds from 1 to 2147483647 (got '-1')"},
        {{"--cap", "0", "h", "c"}, "--cap: a number of bytes from 1 to 2^62 (got '0')"},
        {{"--cap", "1k", "h", "c"}, "--cap: a number of bytes from 1 to 2^62 (got '1k')"},
        {{"--shard", "2/2", "h", "c"}, "--shard: I/N with 0 <= I < N, as in 0/4 (got '2/2')"},
        {{"--shard", "1", "h", "c"}, "--shard: I/N with 0 <= I < N, as in 0/4 (got '1')"},
        {{"--retry-failed", "h", "c"}, "--retry-failed reads which hosts failed from --resume RESULTS: give that too"},
        {{"--pin", "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s", "h", "c"},
         "--pin: one pin cannot fit many hosts: pins come from the pins file (or --accept-new)"},
        {{"-J", "hop", "h", "c"}, "-J: korvic-fleet connects to each host directly"},
        {{"-p", "0", "h", "c"}, "-p: port must be a number from 1 to 65535 (got '0')"},
        {{"--timeout", "0", "h", "c"}, "--timeout: milliseconds from 1 to 2147483647 (got '0')"},
        {{"--out-dir=", "h", "c"}, "--out-dir: empty folder name"},
        {{"--frobnicate", "h", "c"}, "unknown option --frobnicate (try --help)"},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        // The row index marks a failure: 4 is the "+5" case.
        SCOPED_TRACE(i);
        // Fresh options and a fresh message for each row, so text left by an earlier refusal
        // cannot satisfy a later one.
        fleet_options o;
        std::string err;
        EXPECT_EQ(parse(kCases[i].args, &o, &err), OPTS_FAIL);
        // std::string against const char * compares the characters, so the whole message must
        // match.
        EXPECT_EQ(err, kCases[i].err);
    }
}

}   // namespace
