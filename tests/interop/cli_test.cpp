// korvic-exec against real servers: exit statuses, host-key pins, authentication order, and
// subsystem streaming. The client runs as a child process in its own session (no controlling
// terminal: batch use) or on a pseudo-terminal for the prompts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "korvic.h"
#include "testutil.h"

using harness::key_type;

extern char **environ;

namespace {

const std::string kCli = std::string(KORVIC_BINARY_DIR) + "/korvic-exec";

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The child's environment: ours without the client's variables, plus env.
std::vector<std::string> child_env(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (k == "KORVIC_PASSWORD" || k == "KORVIC_PASSPHRASE" || k == "XDG_CONFIG_HOME" || k == "HOME")
            continue;
        if (env.count(k)) continue;
        out.push_back(kv);
    }
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

[[noreturn]] void exec_cli(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<char *> av, ev;
    av.push_back(const_cast<char *>(kCli.c_str()));
    for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    execve(kCli.c_str(), av.data(), ev.data());
    _exit(126);
}

// Waits for pid up to timeout_ms, killing it past that; the exit status, or 128 + signal.
int wait_child(pid_t pid, int timeout_ms, bool *timed_out)
{
    long long deadline = now_ms() + timeout_ms;
    *timed_out = false;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (now_ms() > deadline) {
            *timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(5000);
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

struct cli_result {
    int status = -1;
    std::string out;
    std::string err;
};

struct cli_run {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stdin_path = "/dev/null";
    std::string stdout_path;   // empty: captured into out
    int timeout_ms = 60000;
};

// Runs the client in batch use: a new session without a terminal, stdin from a file, stdout and
// stderr into files.
cli_result run_cli(const std::string &dir, const cli_run &r)
{
    cli_result res;
    std::string out_path = r.stdout_path.empty() ? dir + "/cli.out" : r.stdout_path;
    std::string err_path = dir + "/cli.err";
    std::vector<std::string> env = child_env(r.env);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int in = open(r.stdin_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_cli(r.args, env);
    }
    bool timed_out = false;
    res.status = wait_child(pid, r.timeout_ms, &timed_out);
    EXPECT_FALSE(timed_out) << "korvic-exec did not finish within " << r.timeout_ms << " ms";
    if (r.stdout_path.empty()) res.out = read_file(out_path);
    res.err = read_file(err_path);
    return res;
}

struct piped_result {
    int status = -1;       // the client's
    std::string out;       // what the drain command wrote
    std::string err;       // the client's stderr
    long peak_rss_kb = 0;  // the client's peak resident memory (VmHWM), as last seen
    bool shared_nonblock = false;   // O_NONBLOCK was seen on the pipes' descriptions it shares with us
};

// Runs the client in batch use as `sh -c FEED | korvic-exec ... | sh -c DRAIN`: its stdin a pipe
// from feed (empty: /dev/null), its stdout a pipe into drain, whose stdout is returned. While the
// client runs we hold its stdin's and stdout's open files too, as a shell's other jobs may, and
// watch their flags.
piped_result run_cli_piped(const std::string &dir, const cli_run &r, const std::string &feed,
                           const std::string &drain)
{
    piped_result res;
    std::string err_path = dir + "/piped.err", out_path = dir + "/piped.out";
    std::vector<std::string> env = child_env(r.env);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return res;
    }
    auto close_pipes = [&] {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    };
    pid_t feeder = -1;
    if (!feed.empty() && (feeder = fork()) == 0) {
        dup2(in[1], 1);
        close_pipes();
        execl("/bin/sh", "sh", "-c", feed.c_str(), (char *)nullptr);
        _exit(126);
    }
    pid_t drainer = fork();
    if (drainer == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0) _exit(126);
        dup2(out[0], 0);
        dup2(o, 1);
        close_pipes();
        execl("/bin/sh", "sh", "-c", drain.c_str(), (char *)nullptr);
        _exit(126);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (e < 0 || null < 0) _exit(126);
        dup2(feed.empty() ? null : in[0], 0);
        dup2(out[1], 1);
        dup2(e, 2);
        close_pipes();
        exec_cli(r.args, env);
    }
    int held_in = dup(in[0]), held_out = dup(out[1]);
    close_pipes();
    bool timed_out = false;
    long long deadline = now_ms() + r.timeout_ms;
    int st = 0;
    pid_t w;
    // The peak comes from /proc while the client runs, once it is korvic-exec: before the exec
    // (and in ru_maxrss) it is the forked copy of this process.
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && now_ms() < deadline) {
        for (int fd : {held_in, held_out})
            if (fd >= 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK)) res.shared_nonblock = true;
        std::string status = read_file(status_path);
        size_t at = status.find("\nVmHWM:");
        if (status.rfind("Name:\tkorvic-exec\n", 0) == 0 && at != std::string::npos)
            res.peak_rss_kb = std::max(res.peak_rss_kb, atol(status.c_str() + at + 7));
        usleep(2000);
    }
    if (w == 0) {
        timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(held_in);
    close(held_out);   // the drain sees its end now
    EXPECT_FALSE(timed_out) << "korvic-exec did not finish within " << r.timeout_ms << " ms";
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    if (feeder > 0) wait_child(feeder, 20000, &timed_out);   // ends with its pipe's reader
    wait_child(drainer, 60000, &timed_out);
    EXPECT_FALSE(timed_out) << "the drain command did not finish";
    res.out = read_file(out_path);
    res.err = read_file(err_path);
    return res;
}

struct pty_step {
    std::string expect;   // wait for this text on the terminal...
    std::string answer;   // ...then type this
};

// Runs the client on a new pseudo-terminal (its controlling terminal, stdin, stdout and stderr),
// answering prompts; returns the status and everything the terminal showed.
cli_result run_cli_pty(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                       const std::vector<pty_step> &steps, int timeout_ms = 60000)
{
    cli_result res;
    std::vector<std::string> ev = child_env(env);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return res;
    }
    if (pid == 0) exec_cli(args, ev);
    size_t step = 0, seen = 0;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        int pr = poll(&p, 1, 100);
        if (pr > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the child closed the terminal
            res.out.append(buf, (size_t)n);
        }
        if (step < steps.size()) {
            size_t at = res.out.find(steps[step].expect, seen);
            if (at != std::string::npos) {
                seen = at + steps[step].expect.size();
                std::string a = steps[step].answer + "\n";
                if (write(master, a.data(), a.size()) != (ssize_t)a.size()) ADD_FAILURE() << "pty write";
                step++;
            }
        }
        if (now_ms() > deadline) {
            ADD_FAILURE() << "korvic-exec on a terminal did not finish; it showed:\n" << res.out;
            break;
        }
    }
    bool timed_out = false;
    res.status = wait_child(pid, 5000, &timed_out);
    close(master);
    EXPECT_EQ(step, steps.size()) << "prompts not seen; the terminal showed:\n" << res.out;
    return res;
}

// A file of n pseudo-random bytes (fixed seed).
void write_random_file(const std::string &path, size_t n)
{
    std::mt19937_64 rng(0x6b6f72766963ULL);
    std::string data(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    write_file(path, data);
}

// One sshd for the tests of this file, with a cat subsystem and a source that ends by itself.
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new harness::sshd_server();
        harness::sshd_options o;
        o.config = {"LogLevel DEBUG1", "Subsystem cat /bin/cat",
                    "Subsystem seq seq 1 500000", "Subsystem zeros head -c 67108864 /dev/zero",
                    "Subsystem head10 head -c 10",
                    "Subsystem zeros3m head -c 3000000 /dev/zero",
                    "PasswordAuthentication yes"};
        o.authorized = {&harness::user_key(key_type::ed25519),
                        &harness::user_key(key_type::ed25519, true)};
        testing::AssertionResult r = server_->start(o);
        if (!r) {
            start_error_ = new std::string(r.message());
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(access(kCli.c_str(), X_OK), 0) << kCli << " is not built";
        ASSERT_NE(server_, nullptr) << (start_error_ ? *start_error_ : "sshd did not start");
        dir_ = make_temp_dir("cli");
        xdg_ = dir_ + "/xdg";
        pins_ = xdg_ + "/korvic/pins";
        env_ = {{"XDG_CONFIG_HOME", xdg_}, {"HOME", dir_ + "/home"}};
    }
    void TearDown() override { remove_tree(dir_); }

    std::string dest() const { return harness::test_user().name + "@" + harness::HOST; }
    std::string port() const { return std::to_string(server_->port()); }
    std::string host_fp() const { return harness::host_key(key_type::ed25519).fingerprint; }
    std::string pins_line(const std::string &fp) const
    {
        return std::string(harness::HOST) + ":" + port() + " " + fp + "\n";
    }
    // Arguments for a key login to the test server: -p PORT -i KEY [--pin FP] extra... DEST -- cmd...
    std::vector<std::string> args(const std::vector<std::string> &cmd, bool pin = true,
                                  const std::vector<std::string> &extra = {},
                                  const harness::key_pair *key = nullptr) const
    {
        const harness::key_pair &k = key ? *key : harness::user_key(key_type::ed25519);
        std::vector<std::string> a = {"-p", port(), "-i", k.path};
        if (pin) a.insert(a.end(), {"--pin", host_fp()});
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(dest());
        a.push_back("--");
        a.insert(a.end(), cmd.begin(), cmd.end());
        return a;
    }
    cli_result run(const std::vector<std::string> &a, const std::map<std::string, std::string> &more = {})
    {
        cli_run r;
        r.args = a;
        r.env = env_;
        for (const auto &kv : more) r.env[kv.first] = kv.second;
        return run_cli(dir_, r);
    }
    bool pins_exist() const { return access(pins_.c_str(), F_OK) == 0; }

    static harness::sshd_server *server_;
    static std::string *start_error_;
    std::string dir_, xdg_, pins_;
    std::map<std::string, std::string> env_;
};

harness::sshd_server *CliTest::server_ = nullptr;
std::string *CliTest::start_error_ = nullptr;

TEST_F(CliTest, PassesRemoteStatusAndOutputThrough)
{
    static const struct {
        std::vector<std::string> cmd;
        std::vector<std::string> extra;
        int status;
        const char *out;
        const char *err;
    } kCases[] = {
        {{"sh", "-c", "printf ab; printf oops >&2; exit 3"}, {}, 3, "ab", "oops"},
        {{"printf", "%s|%s", "it's", "a b"}, {}, 0, "it's|a b", ""},  // argv form: each word quoted
        {{"printf", "%s", "'"}, {}, 0, "'", ""},                       // a word that is one quote
        {{"sh", "-c", "exit 0"}, {}, 0, "", ""},
        {{"sh", "-c", "exit 200"}, {}, 200, "", ""},
        {{"exec", "sh", "-c", "kill -TERM $$"}, {}, 128 + 15, "", ""},  // ended by a signal, as a shell says
        {{"exec", "sh", "-c", "kill -KILL $$"}, {}, 128 + 9, "", ""},
        // --timeout bounds each wait of the connection, not the command
        {{"sh", "-c", "printf early; sleep 1; printf late; exit 9"}, {"--timeout", "500"}, 9, "earlylate", ""},
        {{"sh", "-c", "read x; echo got $x"}, {"-n"}, 0, "got\n", ""},   // -n: stdin ends at once
        {{"no-such-command-here"}, {}, 127, "", "not found"},                        // the shell's 127
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        cli_result r = run(args(kCases[i].cmd, true, kCases[i].extra));
        EXPECT_EQ(r.status, kCases[i].status) << r.err;
        if (kCases[i].out) EXPECT_EQ(r.out, kCases[i].out);
        EXPECT_NE(r.err.find(kCases[i].err), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, OutputOfAnySizeIsStreamedAndStdinEndsWithEof)
{
    cli_result r = run(args({"seq", "1", "100000"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == run_cmd("seq 1 100000")) << "stdout differs from seq's output";
    EXPECT_EQ(r.err, "");  // nothing of the client's own without -v

    // stdin reaches the command and its end arrives as EOF: cat ends by itself.
    write_file(dir_ + "/in.txt", "hi\nthere\n");
    cli_run c;
    c.args = args({"sh", "-c", "cat; echo done >&2; exit 4"});
    c.env = env_;
    c.stdin_path = dir_ + "/in.txt";
    c.timeout_ms = 20000;
    r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "hi\nthere\n");
    EXPECT_EQ(r.err, "done\n");
}

// stdout into a pipe whose reader takes the first line and closes it, as `| head -1` does;
// on_terminal: stdin is a pseudo-terminal (the client puts it in raw mode with -t).
struct closed_pipe_result {
    int status = -1;
    std::string line, err;
    bool restored = true;   // the terminal was back in canonical mode with echo after the exit
    bool timed_out = false;
};

closed_pipe_result run_into_closed_pipe(const std::string &dir, const std::vector<std::string> &args,
                                        const std::map<std::string, std::string> &env, bool ignore_sigpipe,
                                        bool on_terminal)
{
    closed_pipe_result res;
    std::vector<std::string> ev = child_env(env);
    std::string err_path = dir + "/pipe.err";
    int pfd[2];
    if (pipe(pfd) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return res;
    }
    int master = -1;
    pid_t pid = on_terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        if (!on_terminal) {
            setsid();
            int in = open("/dev/null", O_RDONLY);
            if (in < 0) _exit(126);
            dup2(in, 0);
        }
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) _exit(126);
        dup2(pfd[1], 1);
        dup2(err, 2);
        close(pfd[0]);
        if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);   // inherited across exec, as from a shell's trap
        exec_cli(args, ev);
    }
    close(pfd[1]);
    int slave = on_terminal ? open(ptsname(master), O_RDWR | O_NOCTTY) : -1;
    char c;
    while (read(pfd[0], &c, 1) == 1 && c != '\n') res.line += c;
    close(pfd[0]);
    res.status = wait_child(pid, 20000, &res.timed_out);
    struct termios t;
    if (slave >= 0 && tcgetattr(slave, &t) == 0) res.restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    res.err = read_file(err_path);
    return res;
}

// `korvic-exec host -- seq 1 1000000 | head -1`: the client ends at once, quietly, with 255 as
// ssh does, whether SIGPIPE is ignored or not; a terminal in raw mode (-t) comes back first.
TEST_F(CliTest, StdoutClosedByItsReaderEndsQuietlyWith255)
{
    const struct {
        bool ignore_sigpipe, on_terminal;
    } kCases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE default") +
                     (c.on_terminal ? ", -t on a terminal" : ""));
        std::vector<std::string> extra;
        if (c.on_terminal) extra.push_back("-t");
        closed_pipe_result r = run_into_closed_pipe(dir_, args({"seq", "1", "1000000"}, true, extra), env_,
                                                    c.ignore_sigpipe, c.on_terminal);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.line, c.on_terminal ? "1\r" : "1");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.restored);
    }
}

// A command that writes its output before it reads its input: the client keeps reading while a
// write waits for the server's window, as ssh does, instead of stalling for the I/O timeout
// (30 s) each time both windows are full.
TEST_F(CliTest, OutputFlowsWhileStdinWaitsForTheWindow)
{
    write_random_file(dir_ + "/in.bin", 8u << 20);
    cli_run c;
    c.args = args({"sh", "-c", "seq 1 1000000; wc -c; echo done >&2"});
    c.env = env_;
    c.stdin_path = dir_ + "/in.bin";
    c.timeout_ms = 20000;
    cli_result r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == run_cmd("seq 1 1000000") + "8388608\n") << "stdout differs, " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "done\n");
}

TEST_F(CliTest, StdinOf32MiBThroughSha256sum)
{
    constexpr size_t kSize = 32u << 20;
    std::string in = dir_ + "/in.bin";
    write_random_file(in, kSize);
    cli_run c;
    c.args = args({"sha256sum"});
    c.env = env_;
    c.stdin_path = in;
    c.timeout_ms = 300000;
    cli_result r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run_cmd("sha256sum < '" + in + "'"));
}

// stdin through a pipe, as `dd ... | korvic-exec ... -- sha256sum`: the pipe hands over pieces
// of odd sizes, each kept until the channel's window and queue take all of it; every byte
// arrives once and in order, and the count sent is the file's.
TEST_F(CliTest, UploadThroughAPipeArrivesIntact)
{
    constexpr size_t kSize = 20u << 20;
    std::string in = dir_ + "/in.bin";
    write_random_file(in, kSize);
    cli_run c;
    c.args = args({"sha256sum"}, true, {"-v"});
    c.env = env_;
    c.timeout_ms = 120000;
    piped_result r = run_cli_piped(dir_, c, "dd if='" + in + "' bs=77777 status=none", "cat");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run_cmd("sha256sum < '" + in + "'"));
    EXPECT_NE(r.err.find("end of stdin after 20971520 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sent 20971520 bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(r.shared_nonblock) << "O_NONBLOCK set on a pipe other processes share";
}

// stdout into a pipe whose reader starts late, as `korvic-exec ... | (sleep 1; sha256sum)`: the
// client keeps what stdout did not take and reads no more of the channel meanwhile, so the
// channel's window holds the server back, not the client's memory; nothing is lost.
TEST_F(CliTest, SlowStdoutReaderLosesNothingAndMemoryStaysBounded)
{
    cli_run c;
    c.args = args({"seq", "1", "6000000"});   // 47 MB
    c.env = env_;
    c.timeout_ms = 120000;
    piped_result r = run_cli_piped(dir_, c, "", "sleep 1; sha256sum");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run_cmd("seq 1 6000000 | sha256sum"));
    EXPECT_EQ(r.err, "");
    // About 6 MiB in a plain build; a sanitizer's shadow memory is larger than the bound.
    EXPECT_GT(r.peak_rss_kb, 0) << "the client's memory was never seen";
    if (!SANITIZED) EXPECT_LT(r.peak_rss_kb, 24 * 1024) << "the client held the output in memory";
    EXPECT_FALSE(r.shared_nonblock) << "O_NONBLOCK set on a pipe other processes share";
}

TEST_F(CliTest, ForwardsStdinAndStdoutToATcpPortWithW)
{
    // A one-shot echo server on loopback, reached through the server.
    int echo_port = harness::free_port();
    std::string script = "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('127.0.0.1'," + std::to_string(echo_port) + "))\ns.listen(1)\nprint('up',flush=True)\n"
                         "c,_=s.accept()\n"
                         "while True:\n d=c.recv(65536)\n if not d: break\n c.sendall(d.upper())\nc.close()\n";
    write_file(dir_ + "/echo.py", script);
    FILE *echo = popen(("/usr/bin/python3 " + dir_ + "/echo.py").c_str(), "r");
    ASSERT_NE(echo, nullptr);
    char up[8] = {0};
    ASSERT_NE(fgets(up, sizeof up, echo), nullptr);
    write_file(dir_ + "/in.txt", "through the tunnel\n");
    cli_run c;
    c.args = {"-p", port(), "-i", harness::user_key(key_type::ed25519).path, "--pin", host_fp(),
              "-W", "127.0.0.1:" + std::to_string(echo_port), dest()};
    c.env = env_;
    c.stdin_path = dir_ + "/in.txt";
    c.timeout_ms = 20000;
    cli_result r = run_cli(dir_, c);
    pclose(echo);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "THROUGH THE TUNNEL\n");

    // A closed port: refused with the server's reason, 255.
    c.args[c.args.size() - 2] = "127.0.0.1:" + std::to_string(harness::free_port());
    r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("tcpip_open: refused ("), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, VerboseShowsAlgorithmsAndFingerprintOnStderrOnly)
{
    cli_result r = run(args({"echo", "hi"}, true, {"-v"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_NE(r.err.find("negotiated kex="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(host_fp()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("exit status 0"), std::string::npos) << r.err;
}

TEST_F(CliTest, LibraryFailuresExit255WithTheMessage)
{
    harness::key_pair stranger = harness::make_key(key_type::ed25519, dir_, "stranger");
    ASSERT_FALSE(stranger.path.empty());
    std::vector<std::string> refused = args({"true"}, true, {}, &stranger);
    std::vector<std::string> no_server = {"-p", std::to_string(harness::free_port()), "-i",
                                          harness::user_key(key_type::ed25519).path, "--pin", host_fp(),
                                          dest(), "--", "true"};
    std::vector<std::string> wrong_pin = args({"true"}, false);
    wrong_pin.insert(wrong_pin.begin(), {"--pin", "SHA256:" + std::string(43, 'A')});
    write_file(dir_ + "/empty", "");
    std::vector<std::string> empty_key = args({"true"});
    empty_key[3] = dir_ + "/empty";
    static const char *const kMissing = "/nonexistent/korvic/key";
    std::vector<std::string> missing_key = args({"true"});
    missing_key[3] = kMissing;

    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {refused, "auth_key: server refused key ("},
        {no_server, "connect: "},
        {wrong_pin, "HOSTKEY_CHANGED: pinned SHA256:AAAA"},
        {empty_key, "is empty"},
        {missing_key, "cannot read key file '/nonexistent/korvic/key': No such file or directory"},
        {{"-p", "0", dest(), "true"}, "-p: port must be a number from 1 to 65535"},
        {{"--pin", "SHA256:short", dest(), "true"}, "--pin: expected SHA256:"},
        {{"-s", "cat", dest(), "true"}, "give no command"},
        {{"-W", "127.0.0.1:22", dest(), "true"}, "give no command"},
        {{"-W", "nohostport", dest()}, "-W: expected HOST:PORT"},
        {{"-W", "h:70000", dest()}, "-W: expected HOST:PORT"},
        {{"--cap", "10", dest(), "true"}, "--cap: removed"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        cli_result r = run(cases[i].args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(cases[i].err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliTest, BatchUseWithoutPinRefusesBeforeAuthenticating)
{
    size_t log_before = server_->log().size();
    cli_result r = run(args({"echo", "must not run"}, false));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not pinned; its fingerprint is " + host_fp()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refusing without a terminal"), std::string::npos) << r.err;
    EXPECT_FALSE(pins_exist());
    // The server saw the client leave, and no authentication request before that.
    EXPECT_TRUE(server_->wait_log("Received disconnect", 5000));
    std::string log = server_->log().substr(log_before);
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
}

TEST_F(CliTest, PinsFileDecidesWhenNoPinIsGiven)
{
    harness::key_pair other = harness::make_key(key_type::ed25519, dir_, "otherhost");
    ASSERT_FALSE(other.fingerprint.empty());

    // The right pin: logged in, file untouched.
    write_file(dir_ + "/pins.ok", "# mine\n" + pins_line(host_fp()));
    run_cmd("mkdir -p '" + xdg_ + "/korvic' && cp '" + dir_ + "/pins.ok' '" + pins_ + "'");
    cli_result r = run(args({"echo", "pinned"}, false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pinned\n");
    EXPECT_EQ(read_file(pins_), read_file(dir_ + "/pins.ok"));

    // A changed key: refused with the library's message and the line that holds the pin.
    write_file(pins_, "# mine\n" + pins_line(other.fingerprint));
    r = run(args({"echo", "must not run"}, false));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("HOSTKEY_CHANGED: pinned " + other.fingerprint + " but server presented " + host_fp()),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the host key stored for this server in " + pins_ + ":2 changed"), std::string::npos)
        << r.err;

    // --pin wins over the file, both ways, and is never written.
    r = run(args({"echo", "flag"}, true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "flag\n");
    EXPECT_EQ(read_file(pins_), "# mine\n" + pins_line(other.fingerprint));
    write_file(pins_, pins_line(host_fp()));
    std::vector<std::string> a = args({"true"}, false);
    a.insert(a.begin(), {"--pin", other.fingerprint});
    r = run(a);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("HOSTKEY_CHANGED"), std::string::npos) << r.err;

    // A malformed line: no connection, the file and line named.
    write_file(pins_, pins_line(host_fp()) + "127.0.0.1 " + host_fp() + "\n");
    r = run(args({"echo", "must not run"}, false));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(pins_ + ":2: missing ':PORT'"), std::string::npos) << r.err;
}

TEST_F(CliTest, PinGivenOnCommandLineIsNotSaved)
{
    cli_result r = run(args({"echo", "once"}, true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "once\n");
    EXPECT_FALSE(pins_exist());
}

TEST_F(CliTest, FirstContactOnTerminalAsksAndSaves)
{
    // "no": refused, nothing saved.
    cli_result r = run_cli_pty(args({"echo", "must not run"}, false), env_, {{"(yes/no)", "no"}});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(host_fp()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("must not run"), std::string::npos) << r.out;
    EXPECT_FALSE(pins_exist());

    // "yes": saved atomically (no temporary file left), then the command runs.
    r = run_cli_pty(args({"echo", "trusted"}, false), env_, {{"(yes/no)", "yes"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("trusted"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(pins_), pins_line(host_fp()));
    EXPECT_EQ(run_cmd("ls -A '" + xdg_ + "/korvic'"), "pins\n");

    // Next time the file answers: no question, even in batch use.
    cli_result b = run(args({"echo", "again"}, false));
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "again\n");
    EXPECT_EQ(b.err, "");
}

TEST_F(CliTest, EncryptedKeyTakesPassphraseFromEnvironmentOrTerminal)
{
    const harness::key_pair &k = harness::user_key(key_type::ed25519, true);
    std::vector<std::string> a = args({"echo", "unlocked"}, true, {}, &k);

    cli_result r = run(a, {{"KORVIC_PASSPHRASE", harness::USER_KEY_PASSPHRASE}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unlocked\n");

    r = run(a);  // no passphrase and no terminal
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("is encrypted: set KORVIC_PASSPHRASE or run on a terminal"), std::string::npos) << r.err;

    r = run(a, {{"KORVIC_PASSPHRASE", "wrong passphrase"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("check ints differ"), std::string::npos) << r.err;

    // On a terminal: asked without echo, once wrong, then right.
    r = run_cli_pty(a, env_, {{"Enter passphrase", "wrong"}, {"Enter passphrase", harness::USER_KEY_PASSPHRASE}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("unlocked"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(harness::USER_KEY_PASSPHRASE), std::string::npos) << "passphrase echoed:\n" << r.out;

    // The prompt takes at most 256 bytes, as the environment variable does.
    r = run_cli_pty(a, env_, {{"Enter passphrase", std::string(257, 'x')}}, 20000);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("longer than 256 bytes"), std::string::npos) << r.out;
    r = run(a, {{"KORVIC_PASSPHRASE", std::string(257, 'x')}});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("KORVIC_PASSPHRASE is longer than 256 bytes"), std::string::npos) << r.err;
}

TEST_F(CliTest, RefusedKeyFallsBackToPassword)
{
    HARNESS_NEED_ROOT("password logins go to the throwaway user");
    const harness::login_user &u = harness::test_user();
    harness::key_pair stranger = harness::make_key(key_type::ed25519, dir_, "stranger");
    std::vector<std::string> with_key = args({"echo", "by password"}, true, {"-v"}, &stranger);

    cli_result r = run(with_key, {{"KORVIC_PASSWORD", u.password}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "by password\n");
    EXPECT_NE(r.err.find("trying a password"), std::string::npos) << r.err;

    // Without -i the password is the only way.
    std::vector<std::string> no_key = {"-p", port(), "--pin", host_fp(), dest(), "--", "echo", "pw"};
    r = run(no_key, {{"KORVIC_PASSWORD", u.password}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pw\n");

    r = run(no_key, {{"KORVIC_PASSWORD", "not the password"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("auth failed (server offers: "), std::string::npos) << r.err;

    r = run(no_key);  // no password, no terminal: refused before connecting
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("no way to authenticate"), std::string::npos) << r.err;

    // On a terminal: the prompt, without echo.
    r = run_cli_pty(no_key, env_, {{"password:", u.password}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("pw"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(u.password), std::string::npos) << "password echoed:\n" << r.out;
}

TEST_F(CliTest, DropbearStatusAndPins)
{
    HARNESS_NEED_ROOT("Dropbear logs in the throwaway user only");
    harness::dropbear_server db;
    ASSERT_TRUE(db.start());
    std::string p = std::to_string(db.port());
    std::string key = harness::user_key(key_type::ed25519).path;

    cli_result r = run({"-p", p, "-i", key, "--pin", host_fp(), dest(), "--", "sh", "-c", "printf db; exit 7"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "db");

    r = run({"-p", p, "-i", key, dest(), "--", "echo", "must not run"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("not pinned; its fingerprint is " + host_fp()), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    write_file(dir_ + "/pins", std::string(harness::HOST) + ":" + p + " " + host_fp() + "\n");
    run_cmd("mkdir -p '" + xdg_ + "/korvic' && mv '" + dir_ + "/pins' '" + pins_ + "'");
    r = run({"-p", p, "-i", key, dest(), "--", "echo", "pinned"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pinned\n");
}


TEST_F(CliTest, SubsystemStreams64MiBIntact)
{
    constexpr size_t kSize = 64u << 20;
    std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
    write_random_file(in, kSize);
    cli_run c;
    c.args = {"-p", port(), "-i", harness::user_key(key_type::ed25519).path, "--pin", host_fp(), "-v",
              "-s", "cat", dest()};
    c.env = env_;
    c.stdin_path = in;
    c.stdout_path = out;
    c.timeout_ms = 600000;
    long long t0 = now_ms();
    cli_result r = run_cli(dir_, c);
    long long ms = now_ms() - t0;
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, kSize) << r.err;
    EXPECT_EQ(run_cmd("cmp '" + in + "' '" + out + "' && echo same"), "same\n");
    EXPECT_NE(r.err.find("sent 67108864 bytes, received 67108864 bytes"), std::string::npos) << r.err;
    printf("64 MiB through the cat subsystem and back: %lld ms\n", ms);
}

TEST_F(CliTest, SubsystemFromServer64MiBIntactUpToItsClose)
{
    // The server's last data, EOF and CLOSE often arrive in one read: the data before the CLOSE
    // must still reach stdout.
    constexpr size_t kSize = 64u << 20;
    std::string out = dir_ + "/out.bin";
    cli_run c;
    c.args = {"-p", port(), "-i", harness::user_key(key_type::ed25519).path, "--pin", host_fp(), "-v",
              "-s", "zeros", dest()};
    c.env = env_;
    c.stdout_path = out;
    c.timeout_ms = 600000;
    cli_result r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("closed by the server"), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, kSize) << r.err;
    EXPECT_EQ(run_cmd("tr -d '\\0' < '" + out + "' | wc -c"), "0\n");
}

TEST_F(CliTest, SubsystemEndsWhenServerCloses)
{
    // seq ends by itself: the stream ends on the server's close, not the quiet time. Its
    // output is larger than the channel's receive window, so the window is refilled too.
    cli_run c;
    c.args = {"-p", port(), "-i", harness::user_key(key_type::ed25519).path, "--pin", host_fp(), "-v",
              "-s", "seq", dest()};
    c.env = env_;
    c.stdin_path = "/dev/null";
    cli_result r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = run_cmd("seq 1 500000");
    EXPECT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want) << "stdout differs from seq's output";  // no line diff of 500000 lines
    EXPECT_NE(r.err.find("closed by the server"), std::string::npos) << r.err;

    // A subsystem that ends before its input does: the stream ends, not the client with a failure.
    write_random_file(dir_ + "/in.bin", 8u << 20);
    c.args[c.args.size() - 2] = "head10";
    c.stdin_path = dir_ + "/in.bin";
    r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("closed by the server"), std::string::npos) << r.err;
    // Its 10 bytes come with its EOF and CLOSE, usually in one read.
    std::string head = read_file(dir_ + "/in.bin").substr(0, 10);
    EXPECT_EQ(to_hex((const uint8_t *)r.out.data(), r.out.size()), to_hex((const uint8_t *)head.data(), 10));

    // One that sends more than a receive window and ends without reading its input: the write
    // that waits for the server's window times out (a short I/O timeout here), the output is
    // read, and the server's CLOSE ends the stream with everything it sent.
    c.args[c.args.size() - 2] = "zeros3m";
    c.args.insert(c.args.begin(), {"--timeout", "1000"});
    r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("closed by the server"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.size(), 3000000u) << r.err;
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);

    c.args.erase(c.args.begin(), c.args.begin() + 2);
    c.args[c.args.size() - 2] = "no-such-subsystem";
    c.stdin_path = "/dev/null";
    r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("subsystem: refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, HelpAndVersionGoToStdout)
{
    cli_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: korvic-exec", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-W HOST:PORT"), std::string::npos);
    EXPECT_NE(r.out.find("-J HOP[,HOP...]"), std::string::npos);
    EXPECT_EQ(r.err, "");
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("korvic-exec ") + korvic_version_string() + "\n");
    EXPECT_EQ(r.err, "");
}

// After the library's message, one line that says what to do.
TEST_F(CliTest, AdviceFollowsKeyAndPinFailures)
{
    std::string pem = dir_ + "/pem_key", ecdsa = dir_ + "/ecdsa_key";
    int st = -1;
    run_cmd("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f '" + pem + "' && ssh-keygen -q -t ecdsa -N '' -f '" +
                ecdsa + "' && echo ok",
            &st);
    ASSERT_EQ(st, 0);
    std::vector<std::string> pem_args = args({"true"}), ecdsa_args = args({"true"});
    pem_args[3] = pem;
    ecdsa_args[3] = ecdsa;
    std::vector<std::string> wrong_pin = args({"true"}, false);
    wrong_pin.insert(wrong_pin.begin(), {"--pin", "SHA256:" + std::string(43, 'A')});
    std::vector<std::string> encrypted = args({"true"}, true, {}, &harness::user_key(key_type::ed25519, true));
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char *advice;
    } kCases[] = {
        {pem_args, {}, "'ssh-keygen -p -f " },
        {ecdsa_args, {}, "korvic reads Ed25519 and RSA keys only"},
        {encrypted, {{"KORVIC_PASSPHRASE", "not it"}}, "the passphrase is wrong, or the key file"},
        {wrong_pin, {}, "the server's host key does not match the pin given with --pin"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.advice);
        cli_result r = run(c.args, c.env);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, SaysWhenTheServerEndedTheConnectionDuringAuthentication)
{
    HARNESS_NEED_ROOT("password logins go to the throwaway user");
    harness::sshd_server strict;
    harness::sshd_options o;
    o.config = {"MaxAuthTries 1", "PasswordAuthentication yes"};
    ASSERT_TRUE(strict.start(o));
    std::vector<std::string> a = {"-p", std::to_string(strict.port()), "-i",
                                  harness::unlisted_key(key_type::ed25519).path, "--pin", host_fp(), dest(), "--",
                                  "true"};
    cli_result r = run(a, {{"KORVIC_PASSWORD", "not the password"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("the server ended the connection during authentication"), std::string::npos) << r.err;
    // sshd's own words from its DISCONNECT
    EXPECT_NE(r.err.find("the server said: Too many authentication failures"), std::string::npos) << r.err;
}

// Output the server sent before it dropped the connection reaches stdout and stderr before the
// client fails with 255, whichever of the two reads sees the connection end.
TEST_F(CliTest, OutputBeforeADroppedConnectionIsWrittenBeforeTheFailure)
{
    harness::asyncssh_server s;
    harness::asyncssh_options o;
    o.config = R"({"exec": "script"})";
    o.authorized = {&harness::user_key(key_type::ed25519)};
    ASSERT_TRUE(s.start(o));
    static const char *const kScripts[] = {
        // stderr arrives while the client waits on stdout, and the connection ends in that wait
        R"([["stdout","out1"],["drain"],["sleep",200],["stderr","err1"],["drain"],["disconnect"]])",
        // stdout arrives last
        R"([["stderr","err1"],["drain"],["sleep",200],["stdout","out1"],["drain"],["disconnect"]])",
    };
    for (const char *script : kScripts) {
        SCOPED_TRACE(script);
        std::vector<std::string> a = {"-p", std::to_string(s.port()), "-i",
                                      harness::user_key(key_type::ed25519).path, "--pin", host_fp(),
                                      std::string("tester@") + harness::HOST, "--", script};
        cli_result r = run(a);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.out, "out1");
        EXPECT_EQ(r.err.rfind("err1", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("korvic-exec: "), std::string::npos) << r.err;   // then the failure
    }
}

// ---- Jump hosts (-J) ----

// The test server is its own jump host: "-J USER@127.0.0.1:PORT[,...]" then 127.0.0.1 -p PORT.
class CliJumpTest : public CliTest {
protected:
    std::string hop() const { return harness::test_user().name + "@" + harness::HOST + ":" + port(); }
    std::string hops(int n) const
    {
        std::string s;
        for (int k = 0; k < n; k++) s += (k ? "," : "") + hop();
        return s;
    }
    // What sshd logs for each direct-tcpip channel it is asked for.
    static constexpr const char *kDirectTcpip = "server_request_direct_tcpip: originator";
    // How the client names the hop in its messages.
    std::string hop_name() const { return std::string("hop ") + harness::HOST + ":" + port(); }
    void pin_hop() const
    {
        run_cmd("mkdir -p '" + xdg_ + "/korvic'");
        write_file(pins_, pins_line(host_fp()));
    }
    // The count of text in the server's log past from.
    size_t log_count(size_t from, const std::string &text) const
    {
        std::string log = server_->log().substr(from);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // Waits up to timeout_ms for n connections past from to have ended; true when exactly n did.
    bool wait_ended(size_t from, size_t n, int timeout_ms) const
    {
        long long end = now_ms() + timeout_ms;
        auto ended = [&] {
            return log_count(from, "Received disconnect from ") + log_count(from, "Connection closed by ");
        };
        while (ended() < n && now_ms() < end) usleep(20000);
        return ended() == n;
    }
};

TEST_F(CliJumpTest, CommandRunsThroughOneAndTwoHops)
{
    pin_hop();
    write_random_file(dir_ + "/in.bin", 4u << 20);
    std::string want_sum = run_cmd("sha256sum < '" + dir_ + "/in.bin'");
    for (int n : {1, 2}) {
        SCOPED_TRACE(std::to_string(n) + " hops");
        size_t log_before = server_->log().size();
        cli_result r = run(args({"sh", "-c", "printf 'out %s' \"$0\"; printf err >&2; exit 6", "x y"}, true,
                                {"-J", hops(n), "-v"}));
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(r.out, "out x y");
        EXPECT_NE(r.err.find("err"), std::string::npos) << r.err;
        // Each hop was reached through the one before, the destination through the last, and
        // each of them logged in.
        EXPECT_NE(r.err.find(hop_name() + ": connecting to " + std::string(harness::HOST) + ":" + port() + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("korvic-exec: connecting to " + std::string(harness::HOST) + ":" + port() +
                             " through the jump host"),
                  std::string::npos)
            << r.err;
        // Every connection ended once the client did: the destination's and each hop's (said
        // goodbye, or closed when the hop's server dropped the last forwarded bytes).
        EXPECT_TRUE(wait_ended(log_before, (size_t)n + 1, 5000)) << server_->log().substr(log_before);
        EXPECT_EQ(log_count(log_before, "Accepted publickey for " + harness::test_user().name), (size_t)n + 1)
            << server_->log().substr(log_before);
        EXPECT_EQ(log_count(log_before, kDirectTcpip), (size_t)n) << server_->log().substr(log_before);

        // stdin and stdout of megabytes through the nested channels.
        cli_run c;
        c.args = args({"sha256sum"}, true, {"-J", hops(n)});
        c.env = env_;
        c.stdin_path = dir_ + "/in.bin";
        c.timeout_ms = 120000;
        log_before = server_->log().size();
        r = run_cli(dir_, c);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want_sum);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(wait_ended(log_before, (size_t)n + 1, 5000)) << server_->log().substr(log_before);
    }
    EXPECT_EQ(read_file(pins_), pins_line(host_fp()));   // the hop's pin was read, not rewritten
}

TEST_F(CliJumpTest, FailureOnAHopNamesItAndExits255)
{
    std::string closed = std::to_string(harness::free_port());
    std::string closed_hop = std::string(harness::HOST) + ":" + closed;
    harness::key_pair other = harness::make_key(key_type::ed25519, dir_, "otherhost");
    ASSERT_FALSE(other.fingerprint.empty());
    harness::key_pair stranger = harness::make_key(key_type::ed25519, dir_, "stranger");
    ASSERT_FALSE(stranger.path.empty());
    const std::string named = "korvic-exec: " + hop_name() + ": ";
    const struct {
        std::string pins;   // the pins file; empty: none
        std::vector<std::string> args;
        std::string first;              // how the messages start: the hop named, then the cause
        std::vector<std::string> err;   // each in the messages
    } kCases[] = {
        // The first hop's port refuses.
        {pins_line(host_fp()), args({"true"}, true, {"-J", harness::test_user().name + "@" + closed_hop}),
         "korvic-exec: hop " + closed_hop + ": connect: ", {"refused"}},
        // The second hop's: the first hop's server refuses the channel.
        {pins_line(host_fp()), args({"true"}, true, {"-J", hop() + "," + closed_hop}),
         "korvic-exec: hop " + closed_hop + ": connect_via: refused (", {}},
        // The hop's key is not pinned: --pin is the destination's, and without a terminal the
        // hop is refused before it is logged in.
        {"", args({"echo", "must not run"}, true, {"-J", hop()}),
         named + "host key of " + harness::HOST + ":" + port() + " is not pinned; its fingerprint is " + host_fp() +
             "\n",
         {named + "refusing without a terminal: add the line '" + harness::HOST + ":" + port() + " " + host_fp() +
          "' to " + pins_ + "\n"}},
        // The hop's key is not the one pinned for it.
        {pins_line(other.fingerprint), args({"echo", "must not run"}, true, {"-J", hop()}),
         named + "HOSTKEY_CHANGED: pinned " + other.fingerprint + " but server presented " + host_fp(),
         {named + "the host key stored for this server in " + pins_ + ":1 changed"}},
        // The hop refuses the key: its log-in fails, named.
        {pins_line(host_fp()), args({"true"}, true, {"-J", hop()}, &stranger),
         named + "auth_key: server refused key (", {}},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        SCOPED_TRACE(i);
        remove_tree(xdg_);
        if (!kCases[i].pins.empty()) {
            run_cmd("mkdir -p '" + xdg_ + "/korvic'");
            write_file(pins_, kCases[i].pins);
        }
        size_t log_before = server_->log().size();
        cli_result r = run(kCases[i].args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(kCases[i].first, 0), 0u) << r.err;
        for (const std::string &e : kCases[i].err) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("--pin"), std::string::npos) << r.err;   // no advice about the destination's pin
        if (kCases[i].pins.empty()) EXPECT_FALSE(pins_exist());
        // The destination was never asked for through a hop (only the refusing second hop was).
        EXPECT_EQ(log_count(log_before, kDirectTcpip), i == 1 ? 1u : 0u) << server_->log().substr(log_before);
    }
}

TEST_F(CliJumpTest, FirstContactWithAHopOnATerminalAsksAndSaves)
{
    cli_result r = run_cli_pty(args({"echo", "through"}, true, {"-J", hop()}), env_, {{"(yes/no)", "yes"}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The host key of jump host " + std::string(harness::HOST) + ":" + port() + " is not known"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("through"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(pins_), pins_line(host_fp()));

    // Next time the file answers for the hop: no question, even in batch use.
    cli_result b = run(args({"echo", "again"}, true, {"-J", hop()}));
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "again\n");
    EXPECT_EQ(b.err, "");
}

// ---- Interactive use on a pseudo-terminal ----

struct term_step {
    std::string expect;      // wait for this text on the terminal...
    std::string type;        // ...then type this (as is: the client's terminal is raw)
    int cols = 0, rows = 0;  // when set, resize the terminal first (the client gets SIGWINCH)
    int sig = 0;             // when set, send the client this signal instead of typing
};

struct term_result {
    int status = -1;
    std::string shown;
    bool restored = false;   // the terminal was back in canonical mode with echo after the exit
};

// Runs the client on a new pseudo-terminal of 100 x 30, typing as the steps say.
term_result run_on_terminal(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                            const std::vector<term_step> &steps, int timeout_ms = 30000)
{
    term_result res;
    std::vector<std::string> ev = child_env(env);
    struct winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return res;
    }
    if (pid == 0) exec_cli(args, ev);
    // Our own handle on the terminal, to read its modes after the client ended.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    size_t step = 0, seen = 0;
    long long deadline = now_ms() + timeout_ms;
    int st = 0;
    bool exited = false;
    while (now_ms() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) res.shown.append(buf, (size_t)n);
        }
        if (step < steps.size()) {
            size_t at = res.shown.find(steps[step].expect, seen);
            if (at != std::string::npos) {
                seen = at + steps[step].expect.size();
                if (steps[step].cols) {
                    struct winsize w = {};
                    w.ws_col = (unsigned short)steps[step].cols;
                    w.ws_row = (unsigned short)steps[step].rows;
                    ioctl(master, TIOCSWINSZ, &w);
                    usleep(200000);   // the client sends the new size before the next line
                }
                const std::string &t = steps[step].type;
                if (steps[step].sig)
                    kill(pid, steps[step].sig);
                else if (write(master, t.data(), t.size()) != (ssize_t)t.size())
                    ADD_FAILURE() << "pty write";
                step++;
            }
        }
        if (!exited && waitpid(pid, &st, WNOHANG) == pid) {
            exited = true;
            deadline = std::min(deadline, now_ms() + 300);   // what is left to show
        }
    }
    if (!exited) {
        ADD_FAILURE() << "korvic-exec on a terminal did not finish; it showed:\n" << res.shown;
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    struct termios t;
    if (slave >= 0 && tcgetattr(slave, &t) == 0) res.restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    if (slave >= 0) close(slave);
    close(master);
    EXPECT_EQ(step, steps.size()) << "steps not reached; the terminal showed:\n" << res.shown;
    return res;
}

TEST_F(CliTest, InteractiveShellOnAPtyFollowsTheWindowAndRestoresTheTerminal)
{
    std::vector<std::string> a = args({});
    a.pop_back();   // no "--": no command
    term_result r = run_on_terminal(a, env_,
                                    {{"$ ", "stty size; echo one$((20+1))\r"},
                                     {"one21", ""},
                                     {"$ ", "stty size; exit 3\r", 120, 40}});
    EXPECT_EQ(r.status, 3) << r.shown;
    EXPECT_NE(r.shown.find("stty size; echo one$((20+1))"), std::string::npos) << r.shown;   // the echo
    EXPECT_NE(r.shown.find("30 100"), std::string::npos) << r.shown;   // the size at start
    EXPECT_NE(r.shown.find("40 120"), std::string::npos) << r.shown;   // after SIGWINCH
    EXPECT_TRUE(r.restored);
}

TEST_F(CliTest, TerminalIsRestoredWhenTheRemoteSideDies)
{
    std::vector<std::string> a = args({});
    a.pop_back();
    term_result r = run_on_terminal(a, env_, {{"$ ", "kill -KILL $$\r"}});
    EXPECT_EQ(r.status, 128 + 9) << r.shown;
    EXPECT_TRUE(r.restored);

    // A signal to the client itself: the terminal comes back before it takes effect.
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        term_step st;
        st.expect = "$ ";
        st.sig = sig;
        r = run_on_terminal(a, env_, {st});
        EXPECT_EQ(r.status, 128 + sig) << r.shown;
        EXPECT_TRUE(r.restored);
    }
}

TEST_F(CliTest, PtyForcedWithMinusTAndRefusedWithMinusT)
{
    const struct {
        std::vector<std::string> extra;
        int status;
        const char *out;
    } kCases[] = {
        {{"-t"}, 0, "/dev/pts/"},   // a pty although stdin is no terminal
        {{"-T"}, 1, "not a tty"},
        {{}, 1, "not a tty"},        // a command gets no pty unless asked
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
        cli_result r = run(args({"tty"}, true, c.extra));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("tty\r\n" ), std::string::npos) << "the typed line was shown: " << r.out;
    }
    // No command and no terminal: a shell without a pty that reads stdin.
    write_file(dir_ + "/script", "tty || echo plain; exit 5\n");
    cli_run c;
    std::vector<std::string> a = args({});
    a.pop_back();
    c.args = a;
    c.env = env_;
    c.stdin_path = dir_ + "/script";
    c.timeout_ms = 20000;
    cli_result r = run_cli(dir_, c);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "not a tty\nplain\n");
}

}  // namespace
