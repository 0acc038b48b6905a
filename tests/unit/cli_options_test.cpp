// The command line of the korvic tools: korvic-exec's options, destination and
// command, the exact message of every refusal, and a tool's own table read
// beside the shared options.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec_options.h"
#include "options.h"

namespace {

const std::string kFp = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";

// argv as main gets it: the program's name first.
struct argv_copy {
    std::vector<std::string> text;
    std::vector<char *> ptrs;
    explicit argv_copy(const std::vector<std::string> &args) : text(args)
    {
        text.insert(text.begin(), "korvic-exec");
        for (std::string &a : text) ptrs.push_back(&a[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)text.size(); }
};

// Every field of the record on one line.
std::string summary(const exec_options &o)
{
    const conn_options &c = o.conn;
    std::string s = c.user + "@" + c.host + ":" + std::to_string(c.port) + " i=" + c.keyfile +
                    " pin=" + (c.have_pin ? c.pin : "-") + " t=" + std::to_string(c.timeout_ms) +
                    " v" + std::to_string(c.verbose) + " n" + std::to_string(o.no_stdin) +
                    " pty" + std::to_string(o.pty) + " s=" + o.subsystem + " W=" + o.fwd_host + "," +
                    std::to_string(o.fwd_port) + " [";
    for (size_t k = 0; k < o.command.size(); k++) s += (k ? "|" : "") + o.command[k];
    return s + "]";
}

int parse(const std::vector<std::string> &args, exec_options *o, std::string *err)
{
    argv_copy a(args);
    return exec_parse_args(a.argc(), a.ptrs.data(), o, err);
}

TEST(CliOptions, ExecAcceptsOptionsDestinationAndCommand)
{
    static const struct {
        std::vector<std::string> args;
        std::string want;
    } kCases[] = {
        {{"u@h"}, "u@h:22 i= pin=- t=0 v0 n0 pty0 s= W=,0 []"},
        {{"-p2222", "-i", "id_ed25519", "--timeout=500", "-v", "-n", "-t", "u@h", "--", "ls", "-l"},
         "u@h:2222 i=id_ed25519 pin=- t=500 v1 n1 pty1 s= W=,0 [ls|-l]"},
        {{"--pin", kFp, "-T", "-p", "65535", "u@[::1]", "--", "--", "x"},
         "u@::1:65535 i= pin=" + kFp + " t=0 v0 n0 pty-1 s= W=,0 [--|x]"},
        {{"--pin=" + kFp, "--timeout", "2147483647", "u@h"}, "u@h:22 i= pin=" + kFp + " t=2147483647 v0 n0 pty0 s= W=,0 []"},
        // What follows the destination is the command's, options included.
        {{"u@h", "-p", "1", "--cap"}, "u@h:22 i= pin=- t=0 v0 n0 pty0 s= W=,0 [-p|1|--cap]"},
        // "--" ends the options: the destination may start with '-'; the last '@' splits.
        {{"-v", "--", "-a@b@host", "cmd"}, "-a@b@host:22 i= pin=- t=0 v1 n0 pty0 s= W=,0 [cmd]"},
        {{"-s", "sftp", "-n", "u@h"}, "u@h:22 i= pin=- t=0 v0 n1 pty0 s=sftp W=,0 []"},
        {{"-W", "[::1]:8080", "u@h"}, "u@h:22 i= pin=- t=0 v0 n0 pty0 s= W=::1,8080 []"},
        {{"-Wdb.internal:5432", "u@h"}, "u@h:22 i= pin=- t=0 v0 n0 pty0 s= W=db.internal,5432 []"},
        {{"-W", "fe80::1:22", "u@h"}, "u@h:22 i= pin=- t=0 v0 n0 pty0 s= W=fe80::1,22 []"},
        {{"-t", "-T", "u@h"}, "u@h:22 i= pin=- t=0 v0 n0 pty-1 s= W=,0 []"},      // the last wins
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        exec_options o;
        std::string err;
        ASSERT_EQ(parse(kCases[i].args, &o, &err), OPTS_RUN) << err;
        EXPECT_EQ(summary(o), kCases[i].want);
    }
}

TEST(CliOptions, ExecRefusesWithTheExactMessage)
{
    static const struct {
        std::vector<std::string> args;
        std::string err;
    } kCases[] = {
        {{}, "missing USER@HOST (try --help)"},
        {{"-v", "-n"}, "missing USER@HOST (try --help)"},
        {{"-vv", "u@h"}, "unknown option -vv (try --help)"},            // flags are never joined
        {{"--help=1"}, "unknown option --help=1 (try --help)"},
        {{"--pinn=x", "u@h"}, "unknown option --pinn=x (try --help)"},
        {{"--cap", "u@h"}, "--cap: removed: output is streamed with no size limit"},
        {{"--cap=65536", "u@h"}, "--cap: removed: output is streamed with no size limit"},
        {{"-p"}, "option -p needs a value"},
        {{"--timeout"}, "option --timeout needs a value"},
        {{"-p0", "u@h"}, "-p: port must be a number from 1 to 65535 (got '0')"},
        {{"-p", "65536", "u@h"}, "-p: port must be a number from 1 to 65535 (got '65536')"},
        {{"-p", "22x", "u@h"}, "-p: port must be a number from 1 to 65535 (got '22x')"},
        {{"-p", "--", "u@h"}, "-p: port must be a number from 1 to 65535 (got '--')"},   // a value, not the end
        {{"--timeout=0", "u@h"}, "--timeout: milliseconds from 1 to 2147483647 (got '0')"},
        {{"--timeout", "2147483648", "u@h"}, "--timeout: milliseconds from 1 to 2147483647 (got '2147483648')"},
        {{"--pin=" + kFp + "A", "u@h"},
         "--pin: expected SHA256: and 43 base64 characters, as ssh-keygen -l prints (got '" + kFp + "A')"},
        {{"--pin", std::string(100, 'x'), "u@h"},   // the echo is cut at 60 bytes
         "--pin: expected SHA256: and 43 base64 characters, as ssh-keygen -l prints (got '" + std::string(60, 'x') +
             "')"},
        {{"-s", "", "u@h"}, "-s: empty subsystem name"},
        {{"-W", "host", "u@h"}, "-W: expected HOST:PORT with a port from 1 to 65535 (got 'host')"},
        {{"-W", "[]:22", "u@h"}, "-W: expected HOST:PORT with a port from 1 to 65535 (got '[]:22')"},
        {{"-W", "h:0", "u@h"}, "-W: expected HOST:PORT with a port from 1 to 65535 (got 'h:0')"},
        {{"-W", std::string(256, 'h') + ":22", "u@h"},
         "-W: expected HOST:PORT with a port from 1 to 65535 (got '" + std::string(256, 'h') + ":22')"},
        {{"@h"}, "empty user name in '@h'"},
        {{"u@"}, "empty host in 'u@'"},
        {{"u@[]"}, "empty host in 'u@[]'"},
        {{"u@h@", "x"}, "empty host in 'u@h@'"},   // the last '@' splits
        {{"-s", "sftp", "-W", "h:1", "u@h"}, "-s and -W each take the whole session: give one of them"},
        {{"-s", "sftp", "u@h", "ls"}, "-s streams stdin and stdout: give no command with it"},
        {{"-W", "h:1", "u@h", "--", "ls"}, "-W streams stdin and stdout: give no command with it"},
        // Options are taken in order: a bad value before --help is refused.
        {{"-p", "0", "--help"}, "-p: port must be a number from 1 to 65535 (got '0')"},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        exec_options o;
        std::string err;
        EXPECT_EQ(parse(kCases[i].args, &o, &err), OPTS_FAIL);
        EXPECT_EQ(err, kCases[i].err);
    }
}

TEST(CliOptions, HelpAndVersionStopTheParseWhereTheyStand)
{
    static const struct {
        std::vector<std::string> args;
        int want;
    } kCases[] = {
        {{"-h"}, OPTS_HELP},
        {{"--help", "-p", "0"}, OPTS_HELP},
        {{"-v", "--version", "--bogus"}, OPTS_VERSION},
        {{"u@h", "--help"}, OPTS_RUN},   // the command's own option
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        exec_options o;
        std::string err;
        EXPECT_EQ(parse(kCases[i].args, &o, &err), kCases[i].want) << err;
    }
}

TEST(CliOptions, DestinationWithoutUserIsTheLoginName)
{
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    exec_options o;
    std::string err;
    ASSERT_EQ(parse({"[2001:db8::7]"}, &o, &err), OPTS_RUN) << err;
    EXPECT_EQ(o.conn.user, pw->pw_name);
    EXPECT_EQ(o.conn.host, "2001:db8::7");
}

// -J's hops, first to last, then the destination; "~" is the login name.
std::string jump_summary(const exec_options &o)
{
    std::string s;
    for (const jump_host &j : o.conn.jumps) s += j.user + "@" + j.host + ":" + std::to_string(j.port) + " > ";
    return s + o.conn.user + "@" + o.conn.host + ":" + std::to_string(o.conn.port);
}

std::string with_login_name(std::string s)
{
    struct passwd *pw = getpwuid(getuid());
    std::string name = pw ? pw->pw_name : "";
    for (size_t at; (at = s.find('~')) != std::string::npos;) s.replace(at, 1, name);
    return s;
}

TEST(CliOptions, JumpHostsAreReadInOrderWithTheirOwnUserAndPort)
{
    static const struct {
        std::vector<std::string> args;
        std::string want;
    } kCases[] = {
        {{"-J", "gate", "u@d"}, "~@gate:22 > u@d:22"},
        {{"-J", "a@gate:2222", "u@d"}, "a@gate:2222 > u@d:22"},
        // -p and the destination's user are the destination's alone
        {{"-p", "2200", "-J", "gate", "u@d"}, "~@gate:22 > u@d:2200"},
        {{"-Ja@h1,h2:2200,b@[::1]:22,[fe80::1%eth0]", "u@d"},
         "a@h1:22 > ~@h2:2200 > b@::1:22 > ~@fe80::1%eth0:22 > u@d:22"},
        {{"-J", "[2001:db8::7]:65535", "u@[::1]"}, "~@2001:db8::7:65535 > u@::1:22"},
        {{"-J", "x@y@gate:1", "u@d"}, "x@y@gate:1 > u@d:22"},   // the last '@' splits, as in the destination
        {{"-J", "h1,h2,h3,h4,h5,h6,h7,h8", "u@d"},
         "~@h1:22 > ~@h2:22 > ~@h3:22 > ~@h4:22 > ~@h5:22 > ~@h6:22 > ~@h7:22 > ~@h8:22 > u@d:22"},
        {{"-J", "gate", "--", "u@d", "-J", "x"}, "~@gate:22 > u@d:22"},   // after the destination: the command's
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        exec_options o;
        std::string err;
        ASSERT_EQ(parse(kCases[i].args, &o, &err), OPTS_RUN) << err;
        EXPECT_EQ(jump_summary(o), with_login_name(kCases[i].want));
    }
}

TEST(CliOptions, JumpHostsRefusedWithTheExactMessage)
{
    static const struct {
        std::string val;
        std::string err;
    } kCases[] = {
        {"", "-J: empty jump host in ''"},
        {"a,,b", "-J: empty jump host in 'a,,b'"},
        {",a", "-J: empty jump host in ',a'"},
        {"a,", "-J: empty jump host in 'a,'"},
        {"@gate", "-J: empty user name in '@gate'"},
        {"u@", "-J: empty host in 'u@'"},
        {"u@:22", "-J: empty host in 'u@:22'"},
        {"[]:22", "-J: empty host in '[]:22'"},
        {"gate:0", "-J: port must be a number from 1 to 65535 in 'gate:0'"},
        {"gate:", "-J: port must be a number from 1 to 65535 in 'gate:'"},
        {"gate:65536", "-J: port must be a number from 1 to 65535 in 'gate:65536'"},
        {"gate:22x", "-J: port must be a number from 1 to 65535 in 'gate:22x'"},
        {"[::1]:", "-J: port must be a number from 1 to 65535 in '[::1]:'"},
        {"ok,gate:0,h:0", "-J: port must be a number from 1 to 65535 in 'gate:0'"},   // the first bad item
        // A bare IPv6 literal leaves the port in doubt: refused, as ssh does.
        {"::1", "-J: an IPv6 address takes brackets, as in '[::1]:22' (got '::1')"},
        {"u@fe80::1:22", "-J: an IPv6 address takes brackets, as in '[::1]:22' (got 'u@fe80::1:22')"},
        {"[::1", "-J: expected [USER@]HOST[:PORT] (got '[::1')"},
        {"[::1]22", "-J: expected [USER@]HOST[:PORT] (got '[::1]22')"},
        {"gate]:22", "-J: expected [USER@]HOST[:PORT] (got 'gate]:22')"},
        {std::string(256, 'h'), "-J: host longer than 255 bytes in '" + std::string(256, 'h') + "'"},
        {"h1,h2,h3,h4,h5,h6,h7,h8,h9", "-J: at most 8 jump hosts (got 9)"},
        {"h1,h2,h3,h4,h5,h6,h7,h8,", "-J: at most 8 jump hosts (got 9)"},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        exec_options o;
        std::string err;
        EXPECT_EQ(parse({"-J", kCases[i].val, "u@d"}, &o, &err), OPTS_FAIL);
        EXPECT_EQ(err, kCases[i].err);
        EXPECT_TRUE(o.conn.jumps.empty());   // nothing half taken
    }

    exec_options o;
    std::string err;
    EXPECT_EQ(parse({"-J", "a", "-J", "b", "u@d"}, &o, &err), OPTS_FAIL);
    EXPECT_EQ(err, "-J: given twice: list the jump hosts in one -J, separated by commas");
    EXPECT_EQ(parse({"-J"}, &o, &err), OPTS_FAIL);
    EXPECT_EQ(err, "option -J needs a value");
}

// Another tool: its own options beside the shared ones, and none of korvic-exec's.
TEST(CliOptions, ToolTableIsReadBesideTheSharedOptions)
{
    enum { OPT_PARALLEL = OPT_TOOL, OPT_QUIET };
    static const opt_def kTool[] = {
        {"--parallel", OPT_VALUE, OPT_PARALLEL, nullptr},
        {"-q", OPT_FLAG, OPT_QUIET, nullptr},
    };
    argv_copy a({"--parallel=4", "-q", "-p2222", "--parallel", "8", "-v", "--", "h1", "h2"});
    opt_cursor c = {a.argc(), a.ptrs.data(), 1};
    std::vector<std::string> seen;
    conn_options o;
    for (;;) {
        std::string val, err;
        int id = opt_next(c, kTool, 2, &val, &err);
        ASSERT_NE(id, OPT_FAIL) << err;
        if (id == OPT_END) break;
        if (id < OPT_TOOL) {
            EXPECT_EQ(opt_common(id, val, &o, &err), OPTS_RUN) << err;
            seen.push_back("common " + std::to_string(id));
        } else {
            seen.push_back(std::to_string(id - OPT_TOOL) + "=" + val);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0=4", "1=", "common " + std::to_string(OPT_PORT), "0=8",
                                              "common " + std::to_string(OPT_VERBOSE)}));
    EXPECT_EQ(o.port, 2222);
    EXPECT_TRUE(o.verbose);
    ASSERT_EQ(c.i, 8);   // past "--", on the first host
    EXPECT_STREQ(a.ptrs[(size_t)c.i], "h1");

    // korvic-exec's own options mean nothing to it.
    for (const char *x : {"-s", "--cap", "-n"}) {
        SCOPED_TRACE(x);
        argv_copy b({x, "v"});
        opt_cursor d = {b.argc(), b.ptrs.data(), 1};
        std::string val, err;
        EXPECT_EQ(opt_next(d, kTool, 2, &val, &err), OPT_FAIL);
        EXPECT_EQ(err, std::string("unknown option ") + x + " (try --help)");
    }
}

}   // namespace
