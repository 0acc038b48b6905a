// Each processor path of AES, AES-CTR, AES-GCM and SHA-256 in turn: the
// published vectors and the self-test on that path, and agreement with the
// portable path on random inputs of every length up to several batches.
// A path the processor lacks is skipped with a message.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/cpu.h"
#include "crypto/kat.h"
#include "korvic.h"
#include "testutil.h"

struct Path {
    const char *name;
    unsigned need;
};

static const Path kPaths[] = {
    {"portable", 0},
    {"aes", KO_CPU_AES},
    {"aes_clmul", KO_CPU_AES | KO_CPU_CLMUL},
    {"sha256", KO_CPU_SHA256},
    {"all", KO_CPU_AES | KO_CPU_CLMUL | KO_CPU_SHA256},
};

class CryptoPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        unsigned have = ko_cpu_limit(~0u);
        if ((have & GetParam().need) != GetParam().need)
            GTEST_SKIP() << "this processor lacks the " << GetParam().name << " path";
        ko_cpu_limit(GetParam().need);
    }
    void TearDown() override { ko_cpu_limit(~0u); }
    void portable() { ko_cpu_limit(0); }
    void mine() { ko_cpu_limit(GetParam().need); }
};

TEST_P(CryptoPath, PublishedVectorsAndSelftest)
{
    EXPECT_EQ(korvic_selftest(), 0) << korvic_last_error();
    for (const auto &v : KAT_AES) {
        auto key = from_hex(v.key), pt = from_hex(v.pt);
        ko_aes_key k;
        ko_aes_setkey(&k, key.data(), (int)key.size() * 8);
        uint8_t ct[16];
        ko_aes_encrypt(&k, pt.data(), ct);
        EXPECT_EQ(to_hex(ct, 16), v.ct) << v.key;
    }
    for (const auto &v : KAT_SHA256) {
        uint8_t d[32];
        ko_sha256((const uint8_t *)v.msg, strlen(v.msg), d);
        EXPECT_EQ(to_hex(d, 32), v.digest) << v.msg;
    }
    for (const auto &v : KAT_GCM) {
        auto key = from_hex(v.key), iv = from_hex(v.iv), aad = from_hex(v.aad), data = from_hex(v.pt);
        ko_gcm_ctx c;
        ko_gcm_init(&c, key.data(), (int)key.size() * 8, iv.data());
        uint8_t tag[16];
        ko_gcm_seal(&c, aad.data(), aad.size(), data.data(), data.size(), tag);
        EXPECT_EQ(to_hex(data), v.ct) << v.key;
        EXPECT_EQ(to_hex(tag, 16), v.tag) << v.key;
    }
}

TEST_P(CryptoPath, AgreesWithPortableOnEveryLength)
{
    std::mt19937 rng(GetParam().need * 7919 + 1);
    auto fill = [&](std::vector<uint8_t> &v) {
        for (auto &b : v) b = (uint8_t)rng();
    };
    for (size_t len = 0; len <= 700; len++) {
        SCOPED_TRACE(len);
        int bits = len % 2 ? 256 : 128;
        std::vector<uint8_t> key(32), iv(16), aad(len % 21), data(len);
        fill(key), fill(iv), fill(aad), fill(data);
        if (len % 3 == 0) memset(iv.data() + 8, 0xff, 8 - len % 5);   // carries out of the low half
        size_t cut = len ? rng() % (len + 1) : 0;

        // CTR in two pieces, split anywhere
        std::vector<uint8_t> a = data, b = data;
        ko_aesctr_ctx ca, cb;
        portable();
        ko_aesctr_init(&ca, key.data(), bits, iv.data());
        mine();
        ko_aesctr_init(&cb, key.data(), bits, iv.data());
        ko_aesctr_xor(&ca, a.data(), cut);
        ko_aesctr_xor(&ca, a.data() + cut, len - cut);
        ko_aesctr_xor(&cb, b.data(), cut);
        ko_aesctr_xor(&cb, b.data() + cut, len - cut);
        ASSERT_EQ(to_hex(a), to_hex(b)) << "ctr";
        ASSERT_EQ(memcmp(ca.counter, cb.counter, 16), 0);

        // GCM seal, then open on the other path
        a = data, b = data;
        ko_gcm_ctx ga, gb;
        uint8_t ta[16], tb[16];
        portable();
        ko_gcm_init(&ga, key.data(), bits, iv.data());
        mine();
        ko_gcm_init(&gb, key.data(), bits, iv.data());
        ko_gcm_ctx oa = ga, ob = gb;
        ko_gcm_seal(&ga, aad.data(), aad.size(), a.data(), len, ta);
        ko_gcm_seal(&gb, aad.data(), aad.size(), b.data(), len, tb);
        ASSERT_EQ(to_hex(a), to_hex(b)) << "gcm";
        ASSERT_EQ(to_hex(ta, 16), to_hex(tb, 16)) << "gcm tag";
        ASSERT_EQ(ko_gcm_open(&ob, aad.data(), aad.size(), a.data(), len, ta), 0);
        ASSERT_EQ(to_hex(a), to_hex(data));
        tb[len % 16] ^= 1;
        ASSERT_EQ(ko_gcm_open(&oa, aad.data(), aad.size(), b.data(), len, tb), -1);

        // SHA-256 in two pieces, and the single-block cipher
        uint8_t da[32], db[32], ea[16], eb[16];
        ko_sha256_ctx sa, sb;
        ko_aes_key k;
        ko_aes_setkey(&k, key.data(), bits);
        portable();
        ko_sha256_init(&sa);
        ko_sha256_update(&sa, data.data(), cut);
        ko_sha256_update(&sa, data.data() + cut, len - cut);
        ko_sha256_final(&sa, da);
        ko_aes_encrypt(&k, iv.data(), ea);
        mine();
        ko_sha256_init(&sb);
        ko_sha256_update(&sb, data.data(), cut);
        ko_sha256_update(&sb, data.data() + cut, len - cut);
        ko_sha256_final(&sb, db);
        ko_aes_encrypt(&k, iv.data(), eb);
        ASSERT_EQ(to_hex(da, 32), to_hex(db, 32)) << "sha256";
        ASSERT_EQ(to_hex(ea, 16), to_hex(eb, 16)) << "aes";
    }
}

// The one-pass CTR + HMAC against the keystream and the MAC taken in turn on
// the portable path: both orders, the offsets the packet layer uses (the
// whole packet, after the length field, after a decrypted head), lengths
// around the pass's thresholds and up to a large packet, and a keystream
// left mid-block (which takes the two calls).
TEST_P(CryptoPath, CtrHmacAgreesWithTheCallsInTurn)
{
    std::mt19937 rng(GetParam().need * 104729 + 3);
    std::vector<uint8_t> key(32), iv(16), mk(32), pre(4);
    for (auto *v : {&key, &iv, &mk, &pre})
        for (auto &b : *v) b = (uint8_t)rng();
    std::vector<size_t> lens;
    for (size_t n = 0; n <= 1200; n += 16) lens.push_back(n);
    for (size_t n : {2048, 4096, 32768 + 16, 35008}) lens.push_back(n);
    for (int bits : {128, 256})
        for (int mac_first : {0, 1})
            for (size_t from : {0, 4, 16})
                for (int skew : {0, 5})
                    for (size_t base : lens) {
                        size_t n = base + from;
                        SCOPED_TRACE(testing::Message() << "aes" << bits << " mac_first " << mac_first
                                                        << " from " << from << " skew " << skew << " n " << n);
                        std::vector<uint8_t> data(n), a, b;
                        for (auto &x : data) x = (uint8_t)rng();
                        a = b = data;
                        ko_hmac256_ctx h;
                        ko_hmac256_init(&h, mk.data(), mk.size());
                        ko_aesctr_ctx ca, cb;
                        uint8_t skipped[5] = {}, ma[32], mb[32];
                        portable();
                        ko_aesctr_init(&ca, key.data(), bits, iv.data());
                        ko_aesctr_xor(&ca, skipped, skew);
                        if (!mac_first) ko_aesctr_xor(&ca, a.data() + from, n - from);
                        ko_hmac256_ctx x = h;
                        ko_hmac256_update(&x, pre.data(), 4);
                        ko_hmac256_update(&x, a.data(), n);
                        ko_hmac256_final(&x, ma);
                        if (mac_first) ko_aesctr_xor(&ca, a.data() + from, n - from);
                        mine();
                        ko_aesctr_init(&cb, key.data(), bits, iv.data());
                        ko_aesctr_xor(&cb, skipped, skew);
                        ko_hmac256_ctx keep = h;
                        ko_ctr_hmac256(&cb, &h, pre.data(), b.data(), n, from, mac_first, mb);
                        ASSERT_EQ(to_hex(a), to_hex(b)) << "data";
                        ASSERT_EQ(to_hex(ma, 32), to_hex(mb, 32)) << "mac";
                        ASSERT_EQ(memcmp(ca.counter, cb.counter, 16), 0) << "counter";
                        ASSERT_EQ(ca.stream_pos, cb.stream_pos);
                        ASSERT_EQ(memcmp(&keep, &h, sizeof h), 0) << "the keyed states are left as they were";
                    }
}

TEST(CryptoPathPortable, SubWordIsTheSbox)
{
    // the computed SubWord of the key expansion against the table, every byte
    const uint8_t *s = ko_aes_sbox();
    for (uint32_t x = 0; x < 256; x++) {
        uint32_t w = x << 24 | ((x + 1) & 0xff) << 16 | ((x * 7) & 0xff) << 8 | ((x ^ 0x5a) & 0xff);
        uint32_t want = (uint32_t)s[w >> 24] << 24 | (uint32_t)s[(w >> 16) & 0xff] << 16 |
                        (uint32_t)s[(w >> 8) & 0xff] << 8 | s[w & 0xff];
        EXPECT_EQ(ko_aes_sub_word(w), want) << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, CryptoPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

// ChaCha20's wide paths (sixteen blocks with AVX-512, eight with AVX2) against
// libsodium's alone over every length up to several groups, in place and
// apart, from counters that carry into the high word within a group and that
// wrap the 64-bit counter.
TEST(CryptoPathChaCha20, WideBlocksAgreeWithOneAtATime)
{
    struct wide {
        const char *name;
        unsigned cap;
    };
    const wide paths[] = {{"avx512", KO_CPU_AVX512}, {"avx2", KO_CPU_AVX2}};
    const unsigned all_wide = KO_CPU_AVX512 | KO_CPU_AVX2;
    unsigned have = ko_cpu_limit(~0u);
    std::mt19937 rng(8439);
    uint8_t key[32], nonce[8];
    for (uint8_t &b : key) b = (uint8_t)rng();
    for (uint8_t &b : nonce) b = (uint8_t)rng();
    const uint64_t counters[] = {0, 1, 0xfffffffcull, 0x1fffffff9ull, ~uint64_t(0) - 3};
    std::vector<uint8_t> in(3300), a(3300), b(3300);
    for (uint8_t &x : in) x = (uint8_t)rng();
    for (const wide &w : paths) {
        if (!(have & w.cap)) {
            printf("skipped: this processor lacks the %s path\n", w.name);
            continue;
        }
        for (uint64_t ctr : counters) {
            for (size_t len = 0; len <= in.size(); len += (len < 1100 ? 1 : 37)) {
                SCOPED_TRACE(testing::Message() << w.name << " ctr " << ctr << " len " << len);
                ko_cpu_limit(~all_wide);
                ko_chacha20_djb(a.data(), in.data(), len, key, nonce, ctr);
                ko_cpu_limit(~all_wide | w.cap);
                ko_chacha20_djb(b.data(), in.data(), len, key, nonce, ctr);
                ASSERT_EQ(to_hex(a.data(), len), to_hex(b.data(), len));
                std::vector<uint8_t> c(in.begin(), in.begin() + len);   // in place
                ko_chacha20_djb(c.data(), c.data(), len, key, nonce, ctr);
                ASSERT_EQ(to_hex(a.data(), len), to_hex(c.data(), len));
            }
        }
    }
    ko_cpu_limit(~0u);
}
