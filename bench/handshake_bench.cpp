// Whole handshakes against OpenSSH's sshd on 127.0.0.1, one server per key
// exchange method (Ed25519 host key): korvic_connect up to the server's
// NEWKEYS, then korvic_disconnect, as the client thread's CPU time and wall
// time per handshake. Beside it, OpenSSH's own client against the same server
// as a peer figure: `ssh -o BatchMode=yes -o KexAlgorithms=...` with every
// authentication method off, so it stops after the refused "none" request;
// its CPU time is the whole process's (user + system, from wait4).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "kex_server.h"
#include "peer.h"
#include "korvic.h"

namespace {

const char *const kKex[] = {"curve25519-sha256", "diffie-hellman-group14-sha256",
                            "diffie-hellman-group16-sha512"};

// The server of each method, started on first use from the main thread (the
// harness ties a server's life to the thread that started it).
harness::sshd_server *server_for(int k)
{
    return kex_server(kKex[k]);
}

void BM_KorvicHandshake(benchmark::State &st)
{
    harness::sshd_server *s = server_for(static_cast<int>(st.range(0)));
    if (!s) {
        st.SkipWithError("sshd did not start");
        return;
    }
    run_handshakes(st, s, kKex[st.range(0)]);
}
BENCHMARK(BM_KorvicHandshake)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs OpenSSH's client once; adds its user + system CPU seconds to *cpu.
bool run_openssh(int port, const char *kex, double *cpu)
{
    std::vector<std::string> args = {
        "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", std::string("KexAlgorithms=") + kex, "-o", "HostKeyAlgorithms=ssh-ed25519",
        "-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
        "-o", "KbdInteractiveAuthentication=no", "-o", "GSSAPIAuthentication=no",
        "-o", "HostbasedAuthentication=no", "-o", "IdentityAgent=none", "-o", "LogLevel=QUIET",
        "-p", std::to_string(port), "nobody@127.0.0.1", "true"};
    double one = 0;
    int st = run_peer(args, &one);
    *cpu += one;
    // 255: the server refused "none", as intended; 127: no ssh to run.
    return st == 255;
}

void BM_OpenSSHClientPeer(benchmark::State &st)
{
    harness::sshd_server *s = server_for(static_cast<int>(st.range(0)));
    if (!s) {
        st.SkipWithError("sshd did not start");
        return;
    }
    double cpu = 0;
    for (auto _ : st) {
        if (!run_openssh(s->port(), kKex[st.range(0)], &cpu)) {
            st.SkipWithError("ssh did not end with the refused authentication");
            break;
        }
    }
    st.counters["ssh_cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
    st.SetLabel(kKex[st.range(0)]);
}
BENCHMARK(BM_OpenSSHClientPeer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
