// Heap held per idle authenticated session against OpenSSH's sshd on
// 127.0.0.1: N sessions connect, log in by key, run one command through a
// stream (so that every buffer has seen traffic), then sit idle for a few
// slices; the heap in use (mallinfo2) before and after, divided by N, is the
// figure. Reported as a counter of a benchmark run once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "korvic.h"

namespace {

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_IdleSessionHeap(benchmark::State &state)
{
    harness::sshd_options o;
    o.config = {"MaxStartups 1000"};
    harness::sshd_server s;
    if (!s.start(o)) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int n = int(state.range(0));
    const harness::key_pair &key = harness::user_key(harness::key_type::ed25519);
    const std::string user = harness::test_user().name;
    for (auto _ : state) {
        size_t before = heap_in_use();
        std::vector<korvic_session *> all;
        for (int i = 0; i < n; i++) {
            korvic_session *k = korvic_session_new();
            if (korvic_s_connect(k, harness::HOST, s.port(), nullptr, 10000) != 0 ||
                korvic_s_auth_key(k, user.c_str(), key.text.c_str(), nullptr) != 0) {
                state.SkipWithError("login failed");
                return;
            }
            int ch = korvic_s_exec_open(k, "head -c 300000 /dev/zero");
            uint8_t buf[65536];
            while (ch >= 0 && korvic_s_channel_read(k, unsigned(ch), buf, sizeof buf, 10000) > 0) {
            }
            if (ch >= 0) korvic_s_channel_close(k, unsigned(ch));
            all.push_back(k);
        }
        // Idle: a read that waits a few slices on each, with nothing to come.
        for (korvic_session *k : all) {
            int ch = korvic_s_channel_open(k);
            uint8_t b[16];
            if (ch >= 0) (void)korvic_s_channel_read(k, unsigned(ch), b, sizeof b, 120);
        }
        size_t after = heap_in_use();
        state.counters["heap_per_session_bytes"] = double(after - before) / n;
        for (korvic_session *k : all) korvic_session_free(k);
    }
}
BENCHMARK(BM_IdleSessionHeap)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
