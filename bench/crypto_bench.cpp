// Throughput and latency of the primitives. The symmetric ones run twice: on
// the processor's instructions (path:1, where present) and on the portable
// path (path:0). RSA keys are made with openssl genrsa when the program starts.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/cpu.h"

constexpr size_t BENCH_LEN = 32768;

static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + seed);
    return v;
}

// Restricts the processor paths for one benchmark: path 1 all, path 0 none.
struct PathScope {
    explicit PathScope(int64_t path) { ko_cpu_limit(path ? ~0u : 0u); }
    ~PathScope() { ko_cpu_limit(~0u); }
};

static void BM_Sha256(benchmark::State &st)
{
    PathScope path(st.range(0));
    auto m = pattern(BENCH_LEN, 1);
    uint8_t d[32];
    for (auto _ : st) {
        ko_sha256(m.data(), m.size(), d);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_Sha256)->ArgName("path")->Arg(1)->Arg(0);

static void BM_HmacSha256(benchmark::State &st)
{
    PathScope path(st.range(0));
    auto m = pattern(BENCH_LEN, 2);
    uint8_t key[32] = {7}, mac[32];
    for (auto _ : st) {
        ko_hmac256_ctx c;
        ko_hmac256_init(&c, key, sizeof key);
        ko_hmac256_update(&c, m.data(), m.size());
        ko_hmac256_final(&c, mac);
        benchmark::DoNotOptimize(mac);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_HmacSha256)->ArgName("path")->Arg(1)->Arg(0);

static void BM_AesCtr(benchmark::State &st)
{
    PathScope path(st.range(1));
    auto m = pattern(BENCH_LEN, 3);
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
    ko_aesctr_ctx c;
    ko_aesctr_init(&c, key, (int)st.range(0), iv);
    for (auto _ : st) {
        ko_aesctr_xor(&c, m.data(), m.size());
        benchmark::DoNotOptimize(m.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_AesCtr)->ArgNames({"bits", "path"})->ArgsProduct({{128, 256}, {1, 0}});

// One aes-ctr + hmac-sha2-256 packet as the receiving side opens it: the MAC
// of the clear text after the keystream (mac_first 0, hmac-sha2-256) or of
// the packet as received before it (1, the -etm form). path 2: the
// processor's paths but the two in turn, as if the one-pass kernel were not
// there (the same calls ko_ctr_hmac256 falls back to).
static void BM_AesCtrHmac(benchmark::State &st)
{
    int path = (int)st.range(2);
    PathScope scope(path != 0);
    auto m = pattern(BENCH_LEN + 4, 5);   // the length field, then 32 KiB
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9}, mk[32] = {7}, pre[4] = {0, 0, 0, 1}, mac[32];
    ko_aesctr_ctx c;
    ko_aesctr_init(&c, key, (int)st.range(0), iv);
    ko_hmac256_ctx h;
    ko_hmac256_init(&h, mk, sizeof mk);
    int mac_first = (int)st.range(1);
    for (auto _ : st) {
        if (path == 2) {
            ko_hmac256_ctx x = h;
            if (!mac_first) ko_aesctr_xor(&c, m.data() + 4, m.size() - 4);
            ko_hmac256_update(&x, pre, 4);
            ko_hmac256_update(&x, m.data(), m.size());
            if (mac_first) ko_aesctr_xor(&c, m.data() + 4, m.size() - 4);
            ko_hmac256_final(&x, mac);
        } else {
            ko_ctr_hmac256(&c, &h, pre, m.data(), m.size(), 4, mac_first, mac);
        }
        benchmark::DoNotOptimize(mac);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_AesCtrHmac)->ArgNames({"bits", "etm", "path"})->ArgsProduct({{128, 256}, {0, 1}, {1, 2, 0}});

static void BM_Aes128GcmSeal(benchmark::State &st)
{
    PathScope path(st.range(0));
    auto m = pattern(BENCH_LEN, 4);
    uint8_t key[16] = {5}, iv[12] = {6}, aad[4] = {0, 0, 0x80, 0}, tag[16];
    ko_gcm_ctx c;
    ko_gcm_init(&c, key, 128, iv);
    for (auto _ : st) {
        ko_gcm_seal(&c, aad, sizeof aad, m.data(), m.size(), tag);
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_Aes128GcmSeal)->ArgName("path")->Arg(1)->Arg(0);

static void BM_Chacha20(benchmark::State &st)
{
    auto m = pattern(BENCH_LEN + 4, 5);   // the length field, then 32 KiB
    uint8_t key[32] = {8}, nonce[8] = {1};
    uint64_t ctr = 0;
    for (auto _ : st) {
        ko_chacha20_djb(m.data(), m.data(), m.size(), key, nonce, ctr);
        ctr += BENCH_LEN / 64;
        benchmark::DoNotOptimize(m.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_Chacha20);

static void BM_Poly1305(benchmark::State &st)
{
    auto m = pattern(BENCH_LEN, 6);
    uint8_t key[32] = {3}, tag[16];
    for (auto _ : st) {
        ko_poly1305(tag, m.data(), m.size(), key);
        benchmark::DoNotOptimize(tag);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * BENCH_LEN);
}
BENCHMARK(BM_Poly1305);

// Diffie-Hellman sizes: a 2048-bit modulus with a 256-bit exponent (group 14),
// 4096 bits with 512 (group 16). The cost does not depend on the modulus value.
static void BM_Modexp(benchmark::State &st)
{
    size_t mbytes = (size_t)st.range(0) / 8, ebytes = (size_t)st.range(1) / 8;
    auto mb = pattern(mbytes, 7), eb = pattern(ebytes, 8), bb = pattern(mbytes, 9);
    mb[0] |= 0x80;
    mb.back() |= 1;
    bb[0] &= 0x7f;
    eb[0] |= 0x80;
    ko_bn m, e, b, r;
    ko_bn_from_bytes(&m, mb.data(), mb.size());
    ko_bn_from_bytes(&e, eb.data(), eb.size());
    ko_bn_from_bytes(&b, bb.data(), bb.size());
    for (auto _ : st) {
        if (ko_bn_modexp(&r, &b, &e, &m) != 0) st.SkipWithError("modexp failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Modexp)->Args({2048, 256})->Args({4096, 512})->Unit(benchmark::kMillisecond);

struct bench_rsa_key {
    std::vector<uint8_t> n, e, d, p, q, iqmp;
};
static bench_rsa_key s_rsa[2];   // 2048, 4096

// Reads "openssl rsa -text" output: the hex dumps after "modulus:" and
// "privateExponent:", and the decimal public exponent.
static std::vector<uint8_t> dump_after(const std::string &text, const std::string &label)
{
    std::vector<uint8_t> v;
    size_t p = text.find("\n" + label + ":");
    if (p == std::string::npos) return v;
    p = text.find('\n', p + 1);
    while (p + 1 < text.size() && text[p + 1] == ' ') {
        size_t end = text.find('\n', p + 1);
        std::string line = text.substr(p + 1, end - p - 1);
        for (size_t i = 0; i + 1 < line.size(); i++)
            if (isxdigit((unsigned char)line[i]) && isxdigit((unsigned char)line[i + 1])) {
                v.push_back((uint8_t)strtoul(line.substr(i, 2).c_str(), nullptr, 16));
                i += 2;
            }
        p = end;
    }
    return v;
}

static bool make_rsa_key(int bits, bench_rsa_key *k)
{
    std::string cmd = "openssl genrsa " + std::to_string(bits) +
                      " 2>/dev/null | openssl rsa -noout -text 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return false;
    char buf[8192];
    std::string out = "\n";
    size_t r;
    while ((r = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, r);
    pclose(f);
    k->n = dump_after(out, "modulus");
    k->d = dump_after(out, "privateExponent");
    k->p = dump_after(out, "prime1");
    k->q = dump_after(out, "prime2");
    k->iqmp = dump_after(out, "coefficient");   // q^-1 mod p
    size_t p = out.find("publicExponent: ");
    if (p == std::string::npos) return false;
    unsigned long e = strtoul(out.c_str() + p + 16, nullptr, 10);
    for (int i = 3; i >= 0; i--) k->e.push_back((uint8_t)(e >> (8 * i)));
    return k->n.size() >= (size_t)bits / 8 && !k->d.empty();
}

static void BM_RsaSign(benchmark::State &st)
{
    const bench_rsa_key &k = s_rsa[st.range(0) == 4096];
    auto m = pattern(200, 10);
    uint8_t sig[1024];
    for (auto _ : st) {
        if (ko_rsa_sign(k.n.data(), k.n.size(), k.d.data(), k.d.size(), 512, m.data(), m.size(),
                        sig) <= 0)
            st.SkipWithError("sign failed");
    }
}
BENCHMARK(BM_RsaSign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// by the Chinese remainder theorem, the signature checked with e before use
static void BM_RsaSignCrt(benchmark::State &st)
{
    const bench_rsa_key &k = s_rsa[st.range(0) == 4096];
    ko_rsa_private priv = {k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(), k.iqmp.data(),
                           k.n.size(), k.e.size(), k.d.size(), k.p.size(), k.q.size(), k.iqmp.size()};
    auto m = pattern(200, 10);
    uint8_t sig[1024];
    for (auto _ : st) {
        if (ko_rsa_sign_key(&priv, 512, m.data(), m.size(), sig) <= 0) st.SkipWithError("sign failed");
    }
}
BENCHMARK(BM_RsaSignCrt)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

static void BM_RsaVerify(benchmark::State &st)
{
    const bench_rsa_key &k = s_rsa[st.range(0) == 4096];
    auto m = pattern(200, 10);
    uint8_t sig[1024];
    int len = ko_rsa_sign(k.n.data(), k.n.size(), k.d.data(), k.d.size(), 512, m.data(), m.size(), sig);
    for (auto _ : st) {
        if (ko_rsa_verify(k.n.data(), k.n.size(), k.e.data(), k.e.size(), 512, m.data(), m.size(),
                          sig, (size_t)len) != 0)
            st.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_RsaVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (ko_sodium_init() != 0) return 2;
    if (!make_rsa_key(2048, &s_rsa[0]) || !make_rsa_key(4096, &s_rsa[1])) {
        fprintf(stderr, "crypto_bench: could not make RSA keys (openssl, python3-cryptography)\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
