// The libsodium wrappers: RFC 7748, RFC 8032 and RFC 8439 vectors, plus
// python3-cryptography for ChaCha20 with a non-zero key, nonce and counter.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/kat.h"
#include "testutil.h"

TEST(X25519, Rfc7748)
{
    auto a = from_hex(KAT_X25519_ALICE_PRIV), b = from_hex(KAT_X25519_BOB_PRIV);
    uint8_t pa[32], pb[32], s1[32], s2[32];
    ko_x25519_public_key(pa, a.data());
    ko_x25519_public_key(pb, b.data());
    EXPECT_EQ(to_hex(pa, 32), KAT_X25519_ALICE_PUB);
    EXPECT_EQ(to_hex(pb, 32), KAT_X25519_BOB_PUB);
    ko_x25519(s1, a.data(), pb);
    ko_x25519(s2, b.data(), pa);
    EXPECT_EQ(to_hex(s1, 32), KAT_X25519_SHARED);
    EXPECT_EQ(to_hex(s2, 32), KAT_X25519_SHARED);

    // section 5.2, first single-step vector
    auto k = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    auto u = from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    ko_x25519(s1, k.data(), u.data());
    EXPECT_EQ(to_hex(s1, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// Points of small order and their non-canonical encodings: the output is all
// zero whatever the output buffer held, so the caller's all-zero check fires.
TEST(X25519, LowOrderPointGivesZero)
{
    static const char *kPoints[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
    };
    auto a = from_hex(KAT_X25519_ALICE_PRIV);
    uint8_t zero[32] = {0};
    for (const char *p : kPoints) {
        SCOPED_TRACE(p);
        auto pt = from_hex(p);
        uint8_t out[32];
        memset(out, 0xaa, sizeof out);
        ko_x25519(out, a.data(), pt.data());
        EXPECT_EQ(ko_ct_eq(out, zero, 32), 1) << to_hex(out, 32);
    }
}

TEST(Ed25519, Rfc8032)
{
    static const struct { const char *seed, *pub, *msg, *sig; } kEd[] = {
        {KAT_ED25519_SEED, KAT_ED25519_PUB, "", KAT_ED25519_SIG},   // TEST 1
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",   // TEST 2
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto &v : kEd) {
        SCOPED_TRACE(v.pub);
        auto seed = from_hex(v.seed), msg = from_hex(v.msg);
        msg.reserve(1);   // a valid pointer for the empty message
        uint8_t sec[64], pub[32], sig[64];
        ko_ed25519_key_pair(sec, pub, seed.data());
        EXPECT_EQ(to_hex(pub, 32), v.pub);
        EXPECT_EQ(to_hex(sec, 32), v.seed);   // seed || public key, as OpenSSH stores it
        EXPECT_EQ(to_hex(sec + 32, 32), v.pub);
        ko_ed25519_sign(sig, sec, msg.data(), msg.size());
        EXPECT_EQ(to_hex(sig, 64), v.sig);
        EXPECT_EQ(ko_ed25519_check(sig, pub, msg.data(), msg.size()), 0);
        for (int i : {0, 31, 32, 63}) {
            sig[i] ^= 0x04;
            EXPECT_EQ(ko_ed25519_check(sig, pub, msg.data(), msg.size()), -1) << "byte " << i;
            sig[i] ^= 0x04;
        }
        uint8_t other[1] = {0x73};
        EXPECT_EQ(ko_ed25519_check(sig, pub, other, 1), -1);
    }
}

TEST(Chacha20, Rfc8439ZeroKeystream)
{
    uint8_t key[32] = {0}, nonce[8] = {0}, a[64], b[64] = {0};
    memset(a, 0x77, sizeof a);
    ko_chacha20_djb(a, nullptr, 64, key, nonce, 0);   // keystream alone
    EXPECT_EQ(to_hex(a, 64), KAT_CHACHA20_STREAM);
    ko_chacha20_djb(b, b, 64, key, nonce, 0);         // xor in place
    EXPECT_EQ(to_hex(b, 64), KAT_CHACHA20_STREAM);
}

// Key, nonce and counter all non-zero, so an argument mix-up shows; counters
// beyond 32 bits (python3-cryptography, with its 16-byte counter || nonce).
TEST(Chacha20, ArgumentsAndWideCounter)
{
    static const struct { uint64_t ctr; const char *stream; } kCtr[] = {
        {1, "38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd9a5acb1cc118be563eb9b3a4"
            "a472f82e09a7e778492b562ef7130e88dfe031c79db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a"
            "97a5f576fe064025d3ce042c"},
        {(1ull << 32) + 5,
         "2380303393d9683d80a6d56ec959bf46c7e004d95fa04d0854215f11c46e810cb6aa0b4e7065f6d8cfe8e84b"
         "81591cb61929e9056fa412e6d3c7398ebb1058351f57d537f8c1ef832978aa0830e164d01bb68cd0313e8fd0"
         "9cfa2daf4c73d2a22cb7370f"},
        {1ull << 40,
         "8979b5a778fad600773dce52bee5f43778bc19bd9b65dba18fc6007a01008fdb8415d250faffa50968c01ee0"
         "d254d2b44a00624ea9515144409f144b6d9c7cbaf1a854f292bff4974bdf4e9279ecc6278276a14781c3f7ba"
         "719ba8edfba31524b371ec85"},
    };
    uint8_t key[32], nonce[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)i;
    for (const auto &v : kCtr) {
        SCOPED_TRACE(v.ctr);
        std::vector<uint8_t> in(100), out(101, 0x5a);
        for (size_t i = 0; i < in.size(); i++) in[i] = (uint8_t)(i * 3);
        ko_chacha20_djb(out.data(), in.data(), in.size(), key, nonce, v.ctr);
        auto ks = from_hex(v.stream);
        for (size_t i = 0; i < in.size(); i++) ASSERT_EQ(out[i], (uint8_t)(ks[i] ^ in[i])) << i;
        EXPECT_EQ(out[100], 0x5a);
    }
}

TEST(Poly1305, Rfc8439)
{
    auto key = from_hex(KAT_POLY1305_KEY);
    uint8_t tag[16];
    ko_poly1305(tag, (const uint8_t *)KAT_POLY1305_MSG, strlen(KAT_POLY1305_MSG), key.data());
    EXPECT_EQ(to_hex(tag, 16), KAT_POLY1305_TAG);
}

TEST(Sha512, SplitUpdatesMatchOneShot)
{
    std::vector<uint8_t> m(300);
    for (size_t i = 0; i < m.size(); i++) m[i] = (uint8_t)(i ^ 0x5c);
    uint8_t one[64], split[64];
    ko_sha512(m.data(), m.size(), one);
    ko_sha512_ctx c;
    ko_sha512_init(&c);
    for (size_t off = 0; off < m.size(); off += 37)
        ko_sha512_update(&c, m.data() + off, std::min<size_t>(37, m.size() - off));
    ko_sha512_final(&c, split);
    EXPECT_EQ(to_hex(split, 64), to_hex(one, 64));
    ko_sha512((const uint8_t *)"abc", 3, one);
    EXPECT_EQ(to_hex(one, 64), KAT_SHA512[0].digest);
}

TEST(Wipe, ZeroesExactlyTheRange)
{
    uint8_t b[40];
    memset(b, 0xee, sizeof b);
    ko_wipe(b + 4, 32);
    for (int i = 0; i < 40; i++) EXPECT_EQ(b[i], (i >= 4 && i < 36) ? 0 : 0xee) << i;
    ko_wipe(nullptr, 0);
    ko_wipe(b, 0);
}
