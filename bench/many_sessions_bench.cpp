// Many sessions open at once in one process, driven from one poll loop on one
// thread in non-blocking mode, against a few AsyncSSH server processes on
// 127.0.0.1: N sessions connect and log in by key (at most KORVIC_CONNECTING
// of them before their login at once), sit idle and authenticated for a
// moment, then each runs "echo hi" and reads its output and exit status.
//
//     KORVIC_SESSIONS=2000 build-dev/bench_many_sessions_bench
//
// Environment: KORVIC_SESSIONS (default 10000), KORVIC_SERVERS (default 8),
// KORVIC_CONNECTING (default 500). Counters: heap in use per idle session
// (mallinfo2 uordblks + hblkhd after all logged in, minus before, over N), the
// client's peak RSS, wall time to log all in, client CPU per session over the
// whole run, hosts accounted (every session ends ok or with its failure code
// and message, failures listed on stderr) and the servers' RSS summed while all
// sessions are idle. Each session holds a socket and an event descriptor, so
// the soft descriptor limit is raised to the hard one (and past it when the
// process may, as root); when 2 N plus a margin does not fit, the run is
// skipped with the numbers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "korvic.h"

namespace {

using clk = std::chrono::steady_clock;

// A phase (the logins, the commands) gives up on the sessions still under way
// after this long, each then counted with that failure.
constexpr double PHASE_LIMIT_S = 180;

double secs_since(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double cpu_seconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
           double(u.ru_stime.tv_usec) / 1e6;
}

// VmRSS of a process in KiB, 0 when unreadable.
long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

int env_int(const char *name, int dflt)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

std::string error_of(korvic_session *s)
{
    char e[512];
    korvic_s_last_error(s, e, sizeof e);
    return e;
}

enum step { CONNECT, AUTH, IDLE, EXEC, READ, DONE, FAILED };

struct flow {
    korvic_session *s = nullptr;
    int port = 0;
    int step = CONNECT;
    int ch = -1;
    std::string out;
    int code = 0;
    std::string failure;
};

void fail(flow &f, int code, const std::string &what)
{
    f.code = code;
    f.failure = what + ": " + error_of(f.s);
    f.step = FAILED;
}

// Moves f on as far as it goes without waiting, up to IDLE (the login) or to
// DONE (the command, once f.step is EXEC or later).
void advance(flow &f, const std::string &user, const std::string &key)
{
    for (;;) {
        int rc = 0;
        switch (f.step) {
        case CONNECT:
            rc = korvic_s_connect(f.s, harness::HOST, f.port, nullptr, 60000);
            break;
        case AUTH:
            rc = korvic_s_auth_key(f.s, user.c_str(), key.c_str(), nullptr);
            break;
        case EXEC:
            rc = korvic_s_exec_open(f.s, "echo hi");
            if (rc >= 0) {
                f.ch = rc;
                rc = 0;
            }
            break;
        case READ: {
            uint8_t buf[256];
            int r;
            while ((r = korvic_s_channel_read(f.s, unsigned(f.ch), buf, sizeof buf, 30000)) > 0)
                f.out.append(reinterpret_cast<char *>(buf), size_t(r));
            if (r == KORVIC_AGAIN) return;
            if (r < 0) {
                fail(f, r, "read");
                return;
            }
            int st = korvic_s_channel_exit_status(f.s, unsigned(f.ch));
            if (st != 0) {
                fail(f, st, "exit status " + std::to_string(st));
                return;
            }
            if (f.out != "hi\n") {
                f.code = -1;
                f.failure = "output \"" + f.out + "\"";
                f.step = FAILED;
                return;
            }
            korvic_s_channel_close(f.s, unsigned(f.ch));
            f.step = DONE;
            return;
        }
        default:
            return;
        }
        if (rc == KORVIC_AGAIN) return;
        if (rc < 0) {
            fail(f, rc, f.step == CONNECT ? "connect" : f.step == AUTH ? "auth" : "exec_open");
            return;
        }
        f.step++;
        if (f.step == IDLE) return;
    }
}

bool busy(const flow &f, int phase_end)
{
    return f.step != FAILED && f.step < phase_end && f.step != IDLE;
}

// Runs the loop until every started flow reached phase_end (IDLE or DONE) or
// failed, starting the ones in [from, n) at most cap at a time; with
// idle_for_s > 0 it only keeps the sessions serviced (keepalives) that long.
void run_loop(std::vector<flow> &flows, int phase_end, int cap, double idle_for_s, const std::string &user,
              const std::string &key)
{
    const size_t n = flows.size();
    size_t next = 0;
    clk::time_point t0 = clk::now();
    std::vector<pollfd> pfd;
    std::vector<size_t> who;
    for (;;) {
        int in_flight = 0;
        bool any = false;
        for (size_t i = 0; i < next; i++)
            if (busy(flows[i], phase_end)) in_flight++, any = true;
        if (idle_for_s <= 0) {
            while (next < n && in_flight < cap) {
                flow &f = flows[next++];
                if (phase_end == DONE && f.step == IDLE) f.step = EXEC;
                if (f.step == FAILED) continue;
                advance(f, user, key);
                if (busy(f, phase_end)) in_flight++, any = true;
            }
            if (!any && next >= n) return;
        } else {
            next = n;
            if (secs_since(t0) >= idle_for_s) return;
        }
        if (secs_since(t0) > PHASE_LIMIT_S) {   // reads have no deadline of their own
            for (size_t i = 0; i < next; i++)
                if (busy(flows[i], phase_end)) {
                    flows[i].code = KORVIC_AGAIN;
                    flows[i].failure = "no result within " + std::to_string(int(PHASE_LIMIT_S)) + " s";
                    flows[i].step = FAILED;
                }
            continue;
        }
        pfd.clear();
        who.clear();
        int wait_ms = 100;
        for (size_t i = 0; i < next; i++) {
            flow &f = flows[i];
            if (f.step == FAILED || f.step == DONE) continue;
            int t = korvic_s_timeout(f.s);
            if (t >= 0 && t < wait_ms) wait_ms = t;
            if (korvic_s_events(f.s) & KORVIC_WANT_READ) {
                pfd.push_back({korvic_s_fd(f.s), POLLIN, 0});
                who.push_back(i);
            }
        }
        poll(pfd.data(), pfd.size(), wait_ms);
        for (size_t j = 0; j < pfd.size(); j++) {
            flow &f = flows[who[j]];
            if (!pfd[j].revents && korvic_s_timeout(f.s) != 0) continue;
            int prc = korvic_s_process(f.s);
            if (prc != 0 && prc != KORVIC_AGAIN && f.step != READ) {
                fail(f, prc, "process");
                continue;
            }
            if (f.step != IDLE) advance(f, user, key);
        }
    }
}

void BM_ManySessions(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int nservers = env_int("KORVIC_SERVERS", 8);
    const int cap = env_int("KORVIC_CONNECTING", 500) > 0 ? env_int("KORVIC_CONNECTING", 500) : 1;

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t need = rlim_t(2) * rlim_t(n) + 256;
    if (rl.rlim_cur < need) {   // with CAP_SYS_RESOURCE the hard limit can go up too
        struct rlimit up = {need, need > rl.rlim_max ? need : rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
    }
    if (rl.rlim_cur < need) {
        std::string why = "RLIMIT_NOFILE " + std::to_string(rl.rlim_cur) + " (hard " +
                          std::to_string(rl.rlim_max) + ") is below the " + std::to_string(need) +
                          " descriptors " + std::to_string(n) + " sessions need (2 each plus 256)";
        fprintf(stderr, "skipping: %s\n", why.c_str());
        state.SkipWithError(why.c_str());
        return;
    }

    const harness::key_pair &key = harness::user_key(harness::key_type::ed25519);
    const std::string user = harness::test_user().name;
    std::vector<std::unique_ptr<harness::asyncssh_server>> servers;
    for (int i = 0; i < nservers; i++) {
        servers.push_back(std::make_unique<harness::asyncssh_server>());
        harness::asyncssh_options o;
        o.authorized = {&key};
        if (!servers.back()->start(o)) {
            state.SkipWithError("asyncssh server did not start");
            return;
        }
    }
    long servers_idle_kib = 0;
    for (auto &sv : servers) servers_idle_kib += rss_kib(sv->pid());

    for (auto _ : state) {
        double cpu0 = cpu_seconds();
        size_t before = heap_in_use();
        std::vector<flow> flows(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            flow &f = flows[size_t(i)];
            f.s = korvic_session_new();
            f.port = servers[size_t(i % nservers)]->port();
            if (korvic_s_set_blocking(f.s, 0) != 0) fail(f, -2, "set_blocking");
        }

        clk::time_point t0 = clk::now();
        run_loop(flows, IDLE, cap, 0, user, key.text);
        double login_s = secs_since(t0);
        int logged_in = 0;
        for (const flow &f : flows) logged_in += f.step == IDLE;

        // Idle a moment, serviced, then the heap and the servers' resident sets.
        run_loop(flows, IDLE, cap, 1.0, user, key.text);
        size_t after = heap_in_use();
        long servers_kib = 0;
        for (auto &sv : servers) servers_kib += rss_kib(sv->pid());

        clk::time_point t1 = clk::now();
        run_loop(flows, DONE, cap, 0, user, key.text);
        double exec_s = secs_since(t1);

        int ok = 0, accounted = 0;
        std::map<std::string, int> why;
        for (flow &f : flows) {
            if (f.step == DONE) ok++, accounted++;
            else if (f.step == FAILED) {
                accounted++;
                why[std::to_string(f.code) + " " + f.failure]++;
            } else {
                why["unfinished at step " + std::to_string(f.step)]++;
            }
        }
        for (auto &w : why) fprintf(stderr, "  %d sessions: %s\n", w.second, w.first.c_str());
        for (flow &f : flows) {
            korvic_s_disconnect(f.s);
            korvic_session_free(f.s);
        }
        double cpu = cpu_seconds() - cpu0;

        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        state.counters["sessions"] = n;
        state.counters["servers"] = nservers;
        state.counters["logged_in"] = logged_in;
        state.counters["ok"] = ok;
        state.counters["accounted"] = accounted;
        state.counters["heap_per_session_B"] = double(after - before) / n;
        state.counters["peak_rss_MiB"] = double(u.ru_maxrss) / 1024.0;
        state.counters["login_wall_s"] = login_s;
        state.counters["exec_wall_s"] = exec_s;
        state.counters["cpu_ms_per_session"] = cpu * 1000.0 / n;
        state.counters["servers_rss_MiB"] = double(servers_kib) / 1024.0;
        state.counters["servers_rss_start_MiB"] = double(servers_idle_kib) / 1024.0;
    }
    for (auto &sv : servers) sv->stop();
}

}   // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("BM_ManySessions", BM_ManySessions)
        ->Arg(env_int("KORVIC_SESSIONS", 10000))
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
