// korvic-fleet against real servers: one command on a hosts file of about
// fifty lines over four sshds (pinned, pinned with a command that exits 3
// there, unpinned, pinned with the wrong key) and a port where nothing
// listens. Every host gets exactly one line with the phase it reached;
// the exit status, --accept-new, --out-dir, --shard, --resume and
// --retry-failed, the per-phase timeouts and the run's deadline, a flood
// of output held to its cap, and the shards run as tasks of a Dask
// cluster. The tool runs as a child process without a terminal, its pins
// file in a temporary XDG_CONFIG_HOME.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet_results.h"
#include "harness.h"
#include "testutil.h"

using harness::key_type;

extern char **environ;

namespace {

const std::string kFleet = std::string(KORVIC_BINARY_DIR) + "/korvic-fleet";

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct run_result {
    int status = -1;
    std::string out, err;
    long max_rss_kb = 0;
    long long ms = 0;
};

// The environment of a child: ours without the tool's variables, plus env.
std::vector<std::string> child_env(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (k == "KORVIC_PASSWORD" || k == "KORVIC_PASSPHRASE" || k == "XDG_CONFIG_HOME" || k == "HOME") continue;
        if (env.count(k)) continue;
        out.push_back(kv);
    }
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// Runs argv in a session of its own (no terminal), stdin from /dev/null,
// stdout and stderr into files under dir; kills it past timeout_ms.
run_result run_child(const std::string &dir, const std::vector<std::string> &argv,
                     const std::map<std::string, std::string> &env, int timeout_ms = 60000)
{
    run_result res;
    std::string out_path = dir + "/child.out", err_path = dir + "/child.err";
    std::vector<std::string> ev = child_env(env);
    long long t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> av, evp;
        for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        for (const std::string &e : ev) evp.push_back(const_cast<char *>(e.c_str()));
        evp.push_back(nullptr);
        execve(av[0], av.data(), evp.data());
        _exit(126);
    }
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    for (;;) {
        pid_t r = wait4(pid, &st, WNOHANG, &ru);
        if (r == pid) break;
        if (now_ms() - t0 > timeout_ms) {
            ADD_FAILURE() << argv[0] << " did not finish within " << timeout_ms << " ms";
            kill(pid, SIGKILL);
            wait4(pid, &st, 0, &ru);
            break;
        }
        usleep(2000);
    }
    res.ms = now_ms() - t0;
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    res.max_rss_kb = ru.ru_maxrss;
    res.out = read_file(out_path);
    res.err = read_file(err_path);
    return res;
}

// Each line of out as a JSON object; a failure for a line that is none.
std::vector<json_value> lines_of(const std::string &out)
{
    std::vector<json_value> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "the last line has no newline";
        if (nl == std::string::npos) break;
        json_value j;
        EXPECT_TRUE(json_parse(out.substr(pos, nl - pos), &j)) << out.substr(pos, nl - pos).substr(0, 300);
        EXPECT_EQ(j.kind, json_value::J_OBJ);
        v.push_back(j);
        pos = nl + 1;
    }
    return v;
}

const json_value &get(const json_value &v, const char *key)
{
    static const json_value missing;
    const json_value *m = json_get(v, key);
    EXPECT_NE(m, nullptr) << "no \"" << key << "\"";
    return m ? *m : missing;
}
int num(const json_value &v, const char *key) { return int(get(v, key).num); }
std::string str(const json_value &v, const char *key) { return get(v, key).str; }
bool is_null(const json_value &v, const char *key) { return get(v, key).kind == json_value::J_NULL; }
int err_code(const json_value &v) { return is_null(v, "error") ? 0 : num(get(v, "error"), "code"); }
std::string err_msg(const json_value &v) { return is_null(v, "error") ? "" : str(get(v, "error"), "message"); }

// The lines by their "line" number; a failure for a number seen twice.
std::map<int, json_value> by_line(const std::vector<json_value> &lines)
{
    std::map<int, json_value> m;
    for (const json_value &j : lines) {
        int n = num(j, "line");
        EXPECT_EQ(m.count(n), 0u) << "line " << n << " reported twice";
        m[n] = j;
    }
    return m;
}

// What a line of the hosts file is, and so what its result must say.
enum class kind { ok, exit3, unpinned, wrong_pin, dead };

struct planned {
    int line;
    kind k;
};

// A socket on 127.0.0.1 that takes connections into its backlog and never
// answers: a server that never sends its banner.
struct silent_listener {
    int fd = -1, port = 0;
    silent_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "listener: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
    ~silent_listener()
    {
        if (fd >= 0) close(fd);
    }
};

// Four sshds for the suite: A (pinned), X (pinned; the command exits 3
// there), B (no pin) and C (pinned with a key it does not have), and a port
// where nothing listens.
class FleetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char *names[4] = {"A", "X", "B", "C"};
        for (int i = 0; i < 4; i++) {
            servers_[i] = new harness::sshd_server();
            harness::sshd_options o;
            o.config = {"MaxStartups 1000", "PasswordAuthentication yes"};
            o.authorized = {&harness::user_key(key_type::ed25519), &harness::user_key(key_type::ed25519, true)};
            testing::AssertionResult r = servers_[i]->start(o);
            if (!r) {
                start_error_ = new std::string(std::string("sshd ") + names[i] + ": " + r.message());
                return;
            }
        }
        dead_port_ = harness::free_port();
    }
    static void TearDownTestSuite()
    {
        for (harness::sshd_server *&s : servers_) {
            delete s;
            s = nullptr;
        }
        delete start_error_;
        start_error_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(access(kFleet.c_str(), X_OK), 0) << kFleet << " is not built";
        ASSERT_EQ(start_error_, nullptr) << *start_error_;
        dir_ = make_temp_dir("fleet");
        xdg_ = dir_ + "/xdg";
        pins_ = xdg_ + "/korvic/pins";
        env_ = {{"XDG_CONFIG_HOME", xdg_}, {"HOME", dir_ + "/home"}};
        ASSERT_EQ(mkdir(xdg_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((xdg_ + "/korvic").c_str(), 0700), 0);
        std::string fp = harness::host_key(key_type::ed25519).fingerprint;
        write_file(pins_, "# the suite's servers\n" + pin_line(port(kA), fp) + pin_line(port(kX), fp) +
                              pin_line(port(kC), "SHA256:" + std::string(43, 'A')));
    }
    void TearDown() override { remove_tree(dir_); }

    enum { kA = 0, kX = 1, kB = 2, kC = 3 };
    static int port(int server) { return servers_[server]->port(); }
    static std::string pin_line(int p, const std::string &fp)
    {
        return std::string(harness::HOST) + ":" + std::to_string(p) + " " + fp + "\n";
    }
    static std::string user() { return harness::test_user().name; }

    // The hosts file line for a kind, in the forms the file allows.
    std::string host_line(kind k, int n) const
    {
        std::string h = harness::HOST;
        switch (k) {
        case kind::ok:
            // with and without the user, and with the port from -p
            return n % 3 == 0 ? user() + "@" + h + ":" + std::to_string(port(kA))
                              : n % 3 == 1 ? h + ":" + std::to_string(port(kA)) : h;
        case kind::exit3: return h + ":" + std::to_string(port(kX));
        case kind::unpinned: return h + ":" + std::to_string(port(kB));
        case kind::wrong_pin: return user() + "@" + h + ":" + std::to_string(port(kC));
        case kind::dead: return h + ":" + std::to_string(dead_port_);
        }
        return "";
    }

    // Writes a hosts file of kinds (with comments and blank lines between)
    // and returns what each host line is.
    std::vector<planned> write_hosts(const std::string &path, const std::vector<kind> &kinds) const
    {
        std::string text = "# fleet of the test\n\n";
        std::vector<planned> plan;
        int line = 3;
        for (size_t i = 0; i < kinds.size(); i++) {
            if (i % 10 == 5) {
                text += "   # a comment between hosts\n\n";
                line += 2;
            }
            text += host_line(kinds[i], int(i)) + (i % 7 == 0 ? "   # trailing comment" : "") + "\n";
            plan.push_back({line++, kinds[i]});
        }
        write_file(path, text);
        return plan;
    }

    // The fleet of about fifty lines: mostly A, a few of each other kind.
    static std::vector<kind> mixed_kinds()
    {
        std::vector<kind> k(44, kind::ok);
        k.insert(k.begin() + 5, kind::exit3);
        k.insert(k.begin() + 17, kind::unpinned);
        k.insert(k.begin() + 23, kind::wrong_pin);
        k.insert(k.begin() + 30, kind::dead);
        k.insert(k.begin() + 40, kind::exit3);
        k.push_back(kind::dead);
        return k;
    }

    // The command every host runs: prints its line of proof, and exits 3
    // on X (the server's port ends SSH_CONNECTION).
    std::vector<std::string> command() const
    {
        return {"sh", "-c",
                "case \"$SSH_CONNECTION\" in *\" " + std::to_string(port(kX)) +
                    "\") echo three >&2; exit 3;; esac; printf '%s\\n' \"$0 on $SSH_CONNECTION\"",
                "hello"};
    }

    std::vector<std::string> fleet_args(const std::vector<std::string> &opts, const std::string &hosts,
                                        const std::vector<std::string> &cmd) const
    {
        std::vector<std::string> a = {kFleet, "-i", harness::user_key(key_type::ed25519).path, "-l", user(),
                                      "-p", std::to_string(port(kA))};
        a.insert(a.end(), opts.begin(), opts.end());
        a.push_back(hosts);
        a.push_back("--");
        a.insert(a.end(), cmd.begin(), cmd.end());
        return a;
    }

    run_result fleet(const std::vector<std::string> &opts, const std::string &hosts,
                     const std::vector<std::string> &cmd, int timeout_ms = 60000)
    {
        return run_child(dir_, fleet_args(opts, hosts, cmd), env_, timeout_ms);
    }
    run_result fleet(const std::vector<std::string> &opts, const std::string &hosts)
    {
        return fleet(opts, hosts, command());
    }

    // Checks the line of one host against what its kind must give.
    void check_host(const json_value &j, kind k) const
    {
        std::string fp = harness::host_key(key_type::ed25519).fingerprint;
        EXPECT_EQ(str(j, "host"), harness::HOST);
        EXPECT_EQ(str(j, "user"), user());
        switch (k) {
        case kind::ok:
            EXPECT_EQ(str(j, "phase"), "done");
            EXPECT_EQ(num(j, "exit_status"), 0);
            EXPECT_TRUE(is_null(j, "signal"));
            EXPECT_TRUE(is_null(j, "error"));
            EXPECT_EQ(num(j, "port"), port(kA));
            EXPECT_EQ(str(j, "stdout").rfind("hello on 127.0.0.1 ", 0), 0u) << str(j, "stdout");
            EXPECT_EQ(str(j, "stderr"), "");
            EXPECT_EQ(str(j, "fingerprint"), fp);
            EXPECT_FALSE(str(j, "kex").empty());
            EXPECT_GE(num(get(j, "ms"), "connect"), 0);
            EXPECT_GE(num(get(j, "ms"), "auth"), 0);
            EXPECT_GE(num(get(j, "ms"), "command"), 0);
            break;
        case kind::exit3:
            EXPECT_EQ(str(j, "phase"), "done");
            EXPECT_EQ(num(j, "exit_status"), 3);
            EXPECT_TRUE(is_null(j, "error"));
            EXPECT_EQ(str(j, "stderr"), "three\n");
            break;
        case kind::unpinned:
            EXPECT_EQ(str(j, "phase"), "hostkey");
            EXPECT_EQ(err_code(j), -4);
            EXPECT_EQ(err_msg(j), "no pin");
            EXPECT_EQ(str(j, "fingerprint"), fp) << "the key to pin is named";
            EXPECT_TRUE(is_null(get(j, "ms"), "auth"));
            break;
        case kind::wrong_pin:
            EXPECT_EQ(str(j, "phase"), "hostkey");
            EXPECT_EQ(err_code(j), -4);
            EXPECT_EQ(err_msg(j).rfind("HOSTKEY_CHANGED: pinned SHA256:AAAA", 0), 0u) << err_msg(j);
            break;
        case kind::dead:
            EXPECT_EQ(str(j, "phase"), "connect");
            EXPECT_EQ(err_code(j), -3);
            EXPECT_EQ(err_msg(j).rfind("connect: ", 0), 0u) << err_msg(j);
            EXPECT_NE(err_msg(j).find("efused"), std::string::npos) << err_msg(j);
            EXPECT_TRUE(is_null(j, "kex"));
            EXPECT_TRUE(is_null(j, "fingerprint"));
            EXPECT_TRUE(is_null(j, "exit_status"));
            break;
        }
    }

    // Every planned host exactly once, each as its kind says.
    void check_all(const std::vector<json_value> &lines, const std::vector<planned> &plan) const
    {
        std::map<int, json_value> m = by_line(lines);
        EXPECT_EQ(m.size(), plan.size());
        EXPECT_EQ(lines.size(), plan.size());
        for (const planned &p : plan) {
            SCOPED_TRACE("line " + std::to_string(p.line));
            ASSERT_EQ(m.count(p.line), 1u);
            check_host(m[p.line], p.k);
        }
    }

    static harness::sshd_server *servers_[4];
    static std::string *start_error_;
    static int dead_port_;
    std::string dir_, xdg_, pins_;
    std::map<std::string, std::string> env_;
};

harness::sshd_server *FleetTest::servers_[4] = {nullptr, nullptr, nullptr, nullptr};
std::string *FleetTest::start_error_ = nullptr;
int FleetTest::dead_port_ = 0;

TEST_F(FleetTest, EveryHostExactlyOnceWithThePhaseItReached)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", mixed_kinds());
    ASSERT_GE(plan.size(), 45u);
    run_result r = fleet({}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 2) << r.err;   // hosts failed before their command: 2 wins over 1
    EXPECT_EQ(r.err, "") << "no terminal: no progress line, nothing else";
    std::vector<json_value> lines = lines_of(r.out);
    check_all(lines, plan);

    // The lines are strict JSON to another reader too: Python's, UTF-8 checked.
    write_file(dir_ + "/out.jsonl", r.out);
    int st = -1;
    std::string n = run_cmd(std::string(harness::PYTHON) +
                                " -c 'import json,sys; print(sum(1 for l in open(sys.argv[1], encoding=\"utf-8\", "
                                "errors=\"strict\") if json.loads(l)))' " + dir_ + "/out.jsonl",
                            &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(n, std::to_string(plan.size()) + "\n");
}

TEST_F(FleetTest, ExitStatusSaysWhatTheCommandsDid)
{
    static const struct {
        std::vector<kind> kinds;
        int status;
    } kCases[] = {
        {{kind::ok, kind::ok, kind::ok}, 0},
        {{kind::ok, kind::exit3, kind::ok}, 1},
        {{kind::ok, kind::exit3, kind::dead}, 2},
        {{kind::unpinned}, 2},
        {{kind::ok, kind::wrong_pin}, 2},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        std::vector<planned> plan = write_hosts(dir_ + "/hosts", kCases[i].kinds);
        run_result r = fleet({}, dir_ + "/hosts");
        EXPECT_EQ(r.status, kCases[i].status) << r.err;
        check_all(lines_of(r.out), plan);
    }
}

TEST_F(FleetTest, ABadHostsLineNamesItsNumberAndNothingRuns)
{
    write_file(dir_ + "/hosts", "# fleet\n127.0.0.1\n\nops@:22\n127.0.0.1\n");
    run_result r = fleet({}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvic-fleet: " + dir_ + "/hosts:4: empty host\n");
}

// --accept-new records a new key once however many lines name the server;
// a key that differs from its pin still fails.
TEST_F(FleetTest, AcceptNewPinsANewKeyOnceAndNeverAChangedOne)
{
    std::vector<planned> plan =
        write_hosts(dir_ + "/hosts", {kind::unpinned, kind::ok, kind::unpinned, kind::wrong_pin, kind::unpinned});
    std::string before = read_file(pins_);
    run_result r = fleet({"--accept-new"}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 2) << r.err;   // the wrong pin
    std::map<int, json_value> m = by_line(lines_of(r.out));
    ASSERT_EQ(m.size(), plan.size());
    for (const planned &p : plan) {
        SCOPED_TRACE(p.line);
        if (p.k == kind::unpinned) {
            EXPECT_EQ(str(m[p.line], "phase"), "done");
            EXPECT_EQ(num(m[p.line], "exit_status"), 0);
        } else {
            check_host(m[p.line], p.k);
        }
    }
    std::string after = read_file(pins_);
    std::string added = pin_line(port(kB), harness::host_key(key_type::ed25519).fingerprint);
    EXPECT_EQ(after, before + added) << "one line for B, the old lines as they were";

    // Pinned now: a run without --accept-new goes through.
    plan = write_hosts(dir_ + "/hosts", {kind::unpinned, kind::ok});
    r = fleet({}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(pins_), after);
}

TEST_F(FleetTest, OutDirHoldsEachHostsOutputInNewFiles)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", {kind::ok, kind::exit3, kind::ok, kind::dead});
    std::string out = dir_ + "/out";
    std::vector<std::string> cmd = {"sh", "-c", "printf 'line of stdout that is long\\n'; printf 'err\\n' >&2"};
    run_result r = fleet({"--out-dir", out, "--cap", "12"}, dir_ + "/hosts", cmd);
    EXPECT_EQ(r.status, 2) << r.err;
    std::map<int, json_value> m = by_line(lines_of(r.out));
    ASSERT_EQ(m.size(), plan.size());
    for (const planned &p : plan) {
        SCOPED_TRACE(p.line);
        const json_value &j = m[p.line];
        char num4[16];
        snprintf(num4, sizeof num4, "%04d", p.line);
        std::string base = std::string(num4) + "-127.0.0.1";
        EXPECT_EQ(str(j, "stdout_file"), base + ".out");
        EXPECT_EQ(str(j, "stderr_file"), base + ".err");
        EXPECT_TRUE(is_null(j, "stdout")) << "the output is in the file, not the line";
        struct stat st;
        ASSERT_EQ(stat((out + "/" + base + ".out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (p.k == kind::dead) {
            EXPECT_EQ(read_file(out + "/" + base + ".out"), "");
            continue;
        }
        EXPECT_EQ(read_file(out + "/" + base + ".out"), "line of stdo");   // the cap
        EXPECT_EQ(read_file(out + "/" + base + ".err"), "err\n");
        EXPECT_TRUE(get(j, "stdout_truncated").b);
        EXPECT_FALSE(get(j, "stderr_truncated").b);
        EXPECT_EQ(num(j, "stdout_bytes"), 28);
    }

    // The same folder again: its files stay, nothing runs.
    std::string kept = read_file(out + "/0003-127.0.0.1.out");
    r = fleet({"--out-dir", out}, dir_ + "/hosts", cmd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("0003-127.0.0.1.out exists: nothing runs"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out + "/0003-127.0.0.1.out"), kept);

    // --resume into a folder of an earlier run: a host that runs again
    // replaces its own two files (a link in their place goes, not what it
    // names); the other hosts' files stay.
    std::string out2 = dir_ + "/out2";
    r = fleet({"--out-dir", out2}, dir_ + "/hosts", cmd);
    std::string results;   // every line but line 3's: that host runs again
    for (size_t pos = 0, nl; pos < r.out.size(); pos = nl + 1) {
        nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl + 1 - pos);
        if (line.rfind("{\"line\":3,", 0) != 0) results += line;
    }
    write_file(dir_ + "/results", results);
    write_file(dir_ + "/precious", "keep");
    ASSERT_EQ(unlink((out2 + "/0003-127.0.0.1.out").c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/precious").c_str(), (out2 + "/0003-127.0.0.1.out").c_str()), 0);
    std::string other = read_file(out2 + "/0004-127.0.0.1.err");
    r = fleet({"--out-dir", out2, "--resume", dir_ + "/results"}, dir_ + "/hosts", {"echo", "again"});
    std::vector<json_value> again = lines_of(r.out);
    ASSERT_EQ(again.size(), 1u) << r.err;
    EXPECT_EQ(num(again[0], "line"), 3);
    EXPECT_EQ(read_file(out2 + "/0003-127.0.0.1.out"), "again\n");
    EXPECT_EQ(read_file(dir_ + "/precious"), "keep");
    EXPECT_EQ(read_file(out2 + "/0004-127.0.0.1.err"), other);
}

TEST_F(FleetTest, ShardsTogetherAreTheWholeFleet)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", mixed_kinds());
    std::vector<json_value> all;
    std::set<int> seen;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        run_result r = fleet({"--shard", std::to_string(i) + "/2"}, dir_ + "/hosts");
        EXPECT_EQ(r.status, 2) << r.err;
        std::vector<json_value> lines = lines_of(r.out);
        EXPECT_NEAR(double(lines.size()), plan.size() / 2.0, 1.0);
        for (const json_value &j : lines) {
            EXPECT_TRUE(seen.insert(num(j, "line")).second) << "line " << num(j, "line") << " in both shards";
            all.push_back(j);
        }
        // Every second host from host i: the i-th, (i+2)-th, ... host line.
        for (size_t k = size_t(i); k < plan.size(); k += 2) EXPECT_EQ(seen.count(plan[k].line), 1u);
    }
    check_all(all, plan);
}

// A run cut off mid-line: --resume runs exactly the hosts without a whole
// line; --retry-failed then runs again only those whose line has an error.
TEST_F(FleetTest, ResumeRunsTheRestAndRetryFailedTheFailed)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", mixed_kinds());
    run_result first = fleet({}, dir_ + "/hosts");
    std::vector<json_value> lines = lines_of(first.out);
    ASSERT_EQ(lines.size(), plan.size());

    // The first 20 lines whole and half of the 21st, as a killed run leaves them.
    size_t pos = 0;
    for (int k = 0; k < 20; k++) pos = first.out.find('\n', pos) + 1;
    size_t next = first.out.find('\n', pos);
    std::string cut = first.out.substr(0, pos + (next - pos) / 2);
    write_file(dir_ + "/results", cut);
    std::set<int> done;
    for (size_t k = 0; k < 20; k++) done.insert(num(lines[k], "line"));

    run_result second = fleet({"--resume", dir_ + "/results"}, dir_ + "/hosts");
    std::vector<json_value> rest = lines_of(second.out);
    EXPECT_EQ(rest.size(), plan.size() - 20);
    for (const json_value &j : rest) EXPECT_EQ(done.count(num(j, "line")), 0u) << num(j, "line") << " ran again";
    std::vector<json_value> whole(lines.begin(), lines.begin() + 20);
    whole.insert(whole.end(), rest.begin(), rest.end());
    check_all(whole, plan);
    EXPECT_EQ(second.status, 2) << "the exit status counts the hosts of the earlier lines too";

    // Everything done: nothing runs, and the status is still the fleet's.
    std::string results = cut.substr(0, pos) + second.out;
    write_file(dir_ + "/results", results);
    run_result third = fleet({"--resume", dir_ + "/results"}, dir_ + "/hosts");
    EXPECT_EQ(third.out, "");
    EXPECT_EQ(third.status, 2);

    // --retry-failed: the hosts whose line has an error, and only those.
    std::set<int> failed;
    for (const planned &p : plan)
        if (p.k == kind::unpinned || p.k == kind::wrong_pin || p.k == kind::dead) failed.insert(p.line);
    run_result retry = fleet({"--resume", dir_ + "/results", "--retry-failed"}, dir_ + "/hosts");
    std::set<int> ran;
    for (const json_value &j : lines_of(retry.out)) ran.insert(num(j, "line"));
    EXPECT_EQ(ran, failed);
    EXPECT_EQ(retry.status, 2);

    // Lines that are no result (a run appended after a cut one) are named, and skipped.
    write_file(dir_ + "/results", cut + "\n" + results.substr(pos));
    run_result mixed = fleet({"--resume", dir_ + "/results"}, dir_ + "/hosts");
    EXPECT_NE(mixed.err.find("1 line that is no result line, the first at line 21: ignored"), std::string::npos)
        << mixed.err;
    EXPECT_EQ(mixed.out, "");
}

TEST_F(FleetTest, EachPhaseHasItsTimeout)
{
    silent_listener quiet;
    write_file(dir_ + "/hosts", std::string(harness::HOST) + ":" + std::to_string(quiet.port) + "\n");
    run_result r = fleet({"--timeout", "500"}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 2);
    std::vector<json_value> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(str(lines[0], "phase"), "connect");
    EXPECT_EQ(err_code(lines[0]), -3);   // the library's code for a first key exchange that did not end in time
    EXPECT_EQ(err_msg(lines[0]), "connect: timed out");
    EXPECT_GE(r.ms, 450);
    EXPECT_LT(r.ms, 3000);

    write_hosts(dir_ + "/hosts", {kind::ok, kind::ok});
    r = fleet({"--timeout", "500"}, dir_ + "/hosts", {"sh", "-c", "echo started; sleep 20"});
    EXPECT_EQ(r.status, 2);
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u);
    for (const json_value &j : lines) {
        EXPECT_EQ(str(j, "phase"), "command");
        EXPECT_EQ(err_code(j), -10);
        EXPECT_EQ(err_msg(j), "command: timed out");
        EXPECT_EQ(str(j, "stdout"), "started\n") << "what came before the timeout is kept";
    }
    EXPECT_LT(r.ms, 4000);
}

// At the deadline every host has its line: the ones under way with the
// phase they reached, the ones not started with "connect".
TEST_F(FleetTest, TheDeadlineAccountsForEveryHost)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", std::vector<kind>(30, kind::ok));
    run_result r = fleet({"-P", "10", "--deadline", "1500"}, dir_ + "/hosts", {"sleep", "30"});
    EXPECT_EQ(r.status, 2);
    EXPECT_GE(r.ms, 1400);
    EXPECT_LT(r.ms, 3000) << "every line by the deadline, not after the commands";
    std::map<int, json_value> m = by_line(lines_of(r.out));
    ASSERT_EQ(m.size(), plan.size());
    int under_way = 0, not_started = 0;
    for (auto &kv : m) {
        EXPECT_EQ(err_code(kv.second), -10);
        EXPECT_EQ(err_msg(kv.second), "deadline");
        under_way += str(kv.second, "phase") == "command";
        not_started += str(kv.second, "phase") == "connect" && is_null(get(kv.second, "ms"), "connect");
    }
    EXPECT_EQ(under_way, 10);
    EXPECT_EQ(not_started, 20);
}

// Each host floods stdout: the lines keep the cap, the rest is counted,
// and the tool's memory stays small.
TEST_F(FleetTest, AFloodIsCappedAndFlagged)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", std::vector<kind>(10, kind::ok));
    run_result r = fleet({"--cap", "1000"}, dir_ + "/hosts", {"head", "-c", "20000000", "/dev/zero"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json_value> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 10u);
    for (const json_value &j : lines) {
        EXPECT_EQ(str(j, "stdout"), std::string(1000, '\0'));
        EXPECT_TRUE(get(j, "stdout_truncated").b);
        EXPECT_EQ(get(j, "stdout_bytes").num, 20000000.0);
        EXPECT_EQ(num(j, "exit_status"), 0);
    }
    // A sanitizer's shadow memory and quarantine are larger than the bound.
    if (!SANITIZED) EXPECT_LT(r.max_rss_kb, 64 * 1024) << "200 MB passed through";
    RecordProperty("flood_max_rss_kb", std::to_string(r.max_rss_kb));
}

TEST_F(FleetTest, OutputThatIsNotUtf8GoesInBase64)
{
    write_hosts(dir_ + "/hosts", {kind::ok});
    run_result r = fleet({}, dir_ + "/hosts",
                         {"sh", "-c", "printf '\\377\\376'; printf 'caf\\303\\251 \\033[1m\\t\"q\"' >&2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json_value> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(get(lines[0], "stdout_binary").b);
    EXPECT_TRUE(is_null(lines[0], "stdout"));
    EXPECT_EQ(str(lines[0], "stdout_base64"), "//4=");
    EXPECT_FALSE(get(lines[0], "stderr_binary").b);
    EXPECT_EQ(str(lines[0], "stderr"), "caf\xc3\xa9 \x1b[1m\t\"q\"");
    EXPECT_NE(r.out.find("\\u001b[1m\\t\\\"q\\\""), std::string::npos) << "controls escaped in the line";
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// The key's passphrase from KORVIC_PASSPHRASE; a password from
// KORVIC_PASSWORD without a key, or when the key is refused and the server
// offers one.
TEST_F(FleetTest, LogsInWithAProtectedKeyOrAPassword)
{
    write_hosts(dir_ + "/hosts", {kind::ok, kind::ok, kind::ok});
    const harness::key_pair &protected_key = harness::user_key(key_type::ed25519, true);
    std::vector<std::string> args = fleet_args({}, dir_ + "/hosts", {"echo", "in"});
    args[2] = protected_key.path;
    std::map<std::string, std::string> env = env_;
    run_result r = run_child(dir_, args, env);
    EXPECT_EQ(r.status, 2);
    for (const json_value &j : lines_of(r.out)) {
        EXPECT_EQ(str(j, "phase"), "auth");
        EXPECT_EQ(err_code(j), -8);
        EXPECT_EQ(err_msg(j), "auth_key: key is encrypted: passphrase required");
    }
    env["KORVIC_PASSPHRASE"] = protected_key.passphrase;
    r = run_child(dir_, args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json_value &j : lines_of(r.out)) EXPECT_EQ(str(j, "stdout"), "in\n");
    RecordProperty("protected_key_3_hosts_ms", std::to_string(r.ms));

    HARNESS_NEED_ROOT("a password login (the throwaway user has the password)");
    env = env_;
    env["KORVIC_PASSWORD"] = harness::test_user().password;
    std::vector<std::string> no_key = {kFleet, "-l", user(), "-p", std::to_string(port(kA)), dir_ + "/hosts",
                                       "--", "echo", "pw"};
    r = run_child(dir_, no_key, env);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json_value &j : lines_of(r.out)) EXPECT_EQ(str(j, "stdout"), "pw\n");

    args = fleet_args({}, dir_ + "/hosts", {"echo", "pw"});
    args[2] = harness::unlisted_key(key_type::ed25519).path;   // refused: then the password
    r = run_child(dir_, args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json_value &j : lines_of(r.out)) EXPECT_EQ(str(j, "stdout"), "pw\n");

    env["KORVIC_PASSWORD"] = "wrong";
    r = run_child(dir_, args, env);
    EXPECT_EQ(r.status, 2);
    for (const json_value &j : lines_of(r.out)) {
        EXPECT_EQ(str(j, "phase"), "auth");
        EXPECT_EQ(err_code(j), -5);
    }
}

// On a terminal stderr shows one progress line, rewritten in place and
// cleared at the end; the lines go to stdout as ever.
TEST_F(FleetTest, ProgressLineOnlyOnATerminal)
{
    write_hosts(dir_ + "/hosts", std::vector<kind>(20, kind::ok));
    std::vector<std::string> args = fleet_args({"-P", "4"}, dir_ + "/hosts", {"sleep", "0.3"});
    std::vector<std::string> ev = child_env(env_);
    std::string out_path = dir_ + "/pty.out";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(126);
        dup2(out, 1);
        std::vector<char *> av, evp;
        for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        for (const std::string &e : ev) evp.push_back(const_cast<char *>(e.c_str()));
        evp.push_back(nullptr);
        execve(av[0], av.data(), evp.data());
        _exit(126);
    }
    std::string shown;
    char buf[4096];
    long long t0 = now_ms();
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;   // EIO: the child closed the terminal
        shown.append(buf, size_t(n));
        if (now_ms() - t0 > 30000) break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << shown;
    EXPECT_NE(shown.find("korvic-fleet: 20/20 done, 0 failed, 0 running"), std::string::npos) << shown;
    EXPECT_NE(shown.find("hosts/s"), std::string::npos);
    EXPECT_NE(shown.find(" left"), std::string::npos);
    EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 3) << "rewritten in place";
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "cleared at the end";
    EXPECT_EQ(lines_of(read_file(out_path)).size(), 20u);
}

TEST_F(FleetTest, TwoHundredHostsFromOneLoop)
{
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", std::vector<kind>(200, kind::ok));
    run_result r = fleet({"-P", "100"}, dir_ + "/hosts");
    EXPECT_EQ(r.status, 0) << r.err;
    check_all(lines_of(r.out), plan);
    double rate = r.ms > 0 ? 200.0 * 1000.0 / double(r.ms) : 0;
    RecordProperty("hosts_per_second", std::to_string(int(rate)));
    RecordProperty("max_rss_kb", std::to_string(r.max_rss_kb));
    printf("200 hosts in %lld ms (%.0f hosts/s), max RSS %ld KiB\n", r.ms, rate, r.max_rss_kb);
}

// A process of the Dask cluster, in a process group of its own, ended by
// its group's PID.
struct dask_process {
    pid_t pid = -1;
    std::string log;
    bool start(const std::vector<std::string> &argv, const std::string &log_path,
               const std::map<std::string, std::string> &env)
    {
        log = log_path;
        std::vector<std::string> ev = child_env(env);
        pid = fork();
        if (pid == 0) {
            setsid();
            int in = open("/dev/null", O_RDONLY);
            int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> av, evp;
            for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            for (const std::string &e : ev) evp.push_back(const_cast<char *>(e.c_str()));
            evp.push_back(nullptr);
            execve(av[0], av.data(), evp.data());
            _exit(126);
        }
        return pid > 0;
    }
    bool wait_log(const std::string &text, int timeout_ms) const
    {
        long long t0 = now_ms();
        while (now_ms() - t0 < timeout_ms) {
            if (read_file(log).find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
    ~dask_process()
    {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        long long t0 = now_ms();
        int st;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (now_ms() - t0 > 3000) {
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(20000);
        }
    }
};

// korvic-fleet --shard I/2 as two tasks of a Dask cluster on 127.0.0.1 (a
// scheduler and two workers), their lines merged: every host exactly once.
TEST_F(FleetTest, ShardsAsDaskTasksCoverTheFleetOnce)
{
    int st = -1;
    run_cmd(std::string(harness::PYTHON) + " -c 'import distributed' 2>/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "Debian's python3-distributed is not installed (./dev installs it)";
    std::vector<planned> plan = write_hosts(dir_ + "/hosts", mixed_kinds());
    int sport = harness::free_port();
    std::string addr = std::string("tcp://") + harness::HOST + ":" + std::to_string(sport);
    std::map<std::string, std::string> denv = {{"HOME", dir_ + "/home"}};
    dask_process sched, w1, w2;
    ASSERT_TRUE(sched.start({harness::PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", harness::HOST,
                             "--port", std::to_string(sport), "--no-dashboard"},
                            dir_ + "/scheduler.log", denv));
    ASSERT_TRUE(sched.wait_log("Scheduler at:", 30000)) << read_file(sched.log);
    for (dask_process *w : {&w1, &w2}) {
        std::string name = w == &w1 ? "w1" : "w2";
        ASSERT_TRUE(w->start({harness::PYTHON, "-m", "distributed.cli.dask_worker", addr, "--host", harness::HOST,
                              "--nthreads", "1", "--no-nanny", "--no-dashboard", "--name", name},
                             dir_ + "/" + name + ".log", denv));
    }
    for (dask_process *w : {&w1, &w2}) ASSERT_TRUE(w->wait_log("Registered to:", 30000)) << read_file(w->log);

    std::vector<std::string> args = {harness::PYTHON, harness::script_path("fleet_dask.py"), addr, "2", kFleet,
                                     dir_ + "/hosts"};
    std::vector<std::string> fa = fleet_args({}, dir_ + "/hosts", command());
    // The options between the tool and the hosts file, then the command.
    args.insert(args.end(), fa.begin() + 1, fa.end() - long(command().size()) - 2);
    args.push_back("--");
    std::vector<std::string> cmd = command();
    args.insert(args.end(), cmd.begin(), cmd.end());
    run_result r = run_child(dir_, args, env_, 90000);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("shard 0/2 worker w1 exit 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("shard 1/2 worker w2 exit 2"), std::string::npos) << r.err;
    check_all(lines_of(r.out), plan);
}

}   // namespace
