// The client's cost of mlkem768x25519-sha256 beside curve25519-sha256. In
// process: the client's own key-exchange arithmetic per handshake (curve25519:
// an X25519 key pair and one shared secret; the hybrid adds an ML-KEM-768 key
// pair, one decapsulation and the SHA-256 of the two secrets). Whole
// handshakes: korvic_connect up to the server's NEWKEYS against Debian 13's
// OpenSSH 10.0 sshd (from the chroot root) with KexAlgorithms forced to one
// method, client thread CPU and wall time.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "harness.h"
#include "kex_server.h"
#include "korvic.h"

namespace {

void x25519_client(uint8_t shared[32], const uint8_t server_pub[32])
{
    uint8_t priv[32], pub[32];
    ko_random(priv, sizeof priv);
    ko_x25519_public_key(pub, priv);
    benchmark::DoNotOptimize(pub);
    ko_x25519(shared, priv, server_pub);
    ko_wipe(priv, sizeof priv);
}

void BM_ClientCurve25519(benchmark::State &st)
{
    uint8_t server_priv[32], server_pub[32], shared[32];
    memset(server_priv, 9, sizeof server_priv);
    ko_x25519_public_key(server_pub, server_priv);
    for (auto _ : st) {
        x25519_client(shared, server_pub);
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_ClientCurve25519)->Unit(benchmark::kMicrosecond);

void BM_ClientMlkem768x25519(benchmark::State &st)
{
    static uint8_t ek[KO_MLKEM768_EK_LEN], dk[KO_MLKEM768_DK_LEN], ct[KO_MLKEM768_CT_LEN];
    uint8_t server_priv[32], server_pub[32], secrets[64], k[32], m[32], ss[32];
    memset(server_priv, 9, sizeof server_priv);
    memset(m, 7, sizeof m);
    ko_x25519_public_key(server_pub, server_priv);
    ko_mlkem768_keygen(ek, dk);
    ko_mlkem768_encaps_derand(ct, ss, ek, m);   // a valid ciphertext: the common path
    for (auto _ : st) {
        ko_mlkem768_keygen(ek, dk);
        ko_mlkem768_decaps(secrets, ct, dk);   // cost as for a ciphertext to this key
        x25519_client(secrets + 32, server_pub);
        ko_sha256(secrets, sizeof secrets, k);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_ClientMlkem768x25519)->Unit(benchmark::kMicrosecond);

void BM_Mlkem768KeyGen(benchmark::State &st)
{
    static uint8_t ek[KO_MLKEM768_EK_LEN], dk[KO_MLKEM768_DK_LEN];
    for (auto _ : st) {
        ko_mlkem768_keygen(ek, dk);
        benchmark::DoNotOptimize(ek);
    }
}
BENCHMARK(BM_Mlkem768KeyGen)->Unit(benchmark::kMicrosecond);

void BM_Mlkem768Decaps(benchmark::State &st)
{
    static uint8_t ek[KO_MLKEM768_EK_LEN], dk[KO_MLKEM768_DK_LEN], ct[KO_MLKEM768_CT_LEN];
    uint8_t m[32], ss[32], k[32];
    memset(m, 3, sizeof m);
    ko_mlkem768_keygen(ek, dk);
    ko_mlkem768_encaps_derand(ct, ss, ek, m);
    for (auto _ : st) {
        ko_mlkem768_decaps(k, ct, dk);
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_Mlkem768Decaps)->Unit(benchmark::kMicrosecond);

void BM_Shake128Block(benchmark::State &st)
{
    uint8_t in[34] = {1}, out[KO_SHAKE128_RATE * 4];
    for (auto _ : st) {
        ko_shake128(in, sizeof in, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(sizeof out));
}
BENCHMARK(BM_Shake128Block);

const char *const kKex[] = {"curve25519-sha256", "mlkem768x25519-sha256"};

harness::sshd_server *server_for(int k)
{
    return kex_server(kKex[k], harness::generation::debian13);
}

void BM_KorvicHandshakeOpenSSH10(benchmark::State &st)
{
    harness::sshd_server *s = server_for(static_cast<int>(st.range(0)));
    if (!s) {
        st.SkipWithError(harness::generation_missing(harness::generation::debian13).empty()
                             ? "sshd did not start"
                             : "no Debian 13 root");
        return;
    }
    run_handshakes(st, s, kKex[st.range(0)]);
}
BENCHMARK(BM_KorvicHandshakeOpenSSH10)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
