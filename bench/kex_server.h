// One sshd per key-exchange method (and server generation) for the handshake
// benchmarks: started on first use from the main thread and kept for the
// program's life (the harness ties a server's life to the thread that started it).
#pragma once
#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "harness.h"
#include "korvic.h"

// The server forcing kex, or null (with the reason on stderr) when it did not
// start or the generation's servers are missing.
inline harness::sshd_server *kex_server(const char *kex,
                                        harness::generation gen = harness::generation::debian12)
{
    static std::map<std::pair<int, std::string>, std::unique_ptr<harness::sshd_server>> servers;
    const std::pair<int, std::string> key(int(gen), kex);
    auto it = servers.find(key);
    if (it != servers.end()) return it->second.get();
    if (!harness::generation_missing(gen).empty()) return nullptr;
    auto s = std::make_unique<harness::sshd_server>();
    harness::sshd_options o;
    o.gen = gen;
    o.host_keys = {harness::key_type::ed25519};
    o.config = {std::string("KexAlgorithms ") + kex, "LogLevel ERROR"};
    testing::AssertionResult r = s->start(o);
    if (!r) {
        fprintf(stderr, "sshd did not start: %s\n", r.message());
        return nullptr;
    }
    return (servers[key] = std::move(s)).get();
}

// The benchmark's iterations: korvic_connect with the host key pinned, up to
// the server's NEWKEYS, then korvic_disconnect; labelled with the method.
inline void run_handshakes(benchmark::State &st, harness::sshd_server *s, const char *kex)
{
    const std::string pin = harness::host_key(harness::key_type::ed25519).fingerprint;
    for (auto _ : st) {
        int rc = korvic_connect(harness::HOST, s->port(), pin.c_str(), 15000);
        korvic_disconnect();
        if (rc != 0) {
            st.SkipWithError(korvic_last_error());
            break;
        }
    }
    st.SetLabel(kex);
}
