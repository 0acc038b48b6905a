// AES, CTR and GCM against FIPS-197, SP 800-38A and the GCM test vectors, and
// against python3-cryptography for many lengths.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/kat.h"
#include "testutil.h"

// FIPS-197 figure 7
static const uint8_t kFipsSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

static std::vector<std::vector<std::string>> reference(const char *what)
{
    int st = -1;
    std::string out = run_cmd(std::string("/usr/bin/python3 ") + KORVIC_SOURCE_DIR +
                                  "/tests/tools/crypto_ref.py " + what + " 7",
                              &st);
    EXPECT_EQ(st, 0) << "crypto_ref.py " << what;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> row;
        std::string x;
        while (f >> x) row.push_back(x == "-" ? "" : x);
        rows.push_back(row);
    }
    return rows;
}

TEST(AesSbox, MatchesFips197AndTheConstruction)
{
    const uint8_t *s = ko_aes_sbox();
    uint8_t built[256];
    ko_aes_build_sbox(built);   // the construction, run now rather than by the compiler
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(s[i], kFipsSbox[i]) << "index " << i;
        EXPECT_EQ(built[i], kFipsSbox[i]) << "index " << i;
    }
}

TEST(Aes, Fips197AppendixC)
{
    for (const auto &v : KAT_AES) {
        SCOPED_TRACE(v.key);
        auto key = from_hex(v.key), pt = from_hex(v.pt);
        ko_aes_key k;
        ko_aes_setkey(&k, key.data(), (int)key.size() * 8);
        EXPECT_EQ(k.rounds, (int)key.size() / 4 + 6);
        uint8_t ct[16 + 4];
        memset(ct, 0xa5, sizeof ct);
        ko_aes_encrypt(&k, pt.data(), ct);
        EXPECT_EQ(to_hex(ct, 16), v.ct);
        EXPECT_EQ(to_hex(ct + 16, 4), "a5a5a5a5");
        ko_aes_encrypt(&k, pt.data(), pt.data());   // in place
        EXPECT_EQ(to_hex(pt), v.ct);
    }
}

// SP 800-38A F.5.1 (AES-128) and F.5.5 (AES-256)
static const struct { const char *key, *ct; } kCtr[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f0902"
     "0db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba"
     "2d84988ddfc9c58db67aada613c2dd08457941a6"},
};
static const char kCtrPt[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc119"
    "1a0a52eff69f2445df4f9b17ad2b417be66c3710";
static const char kCtrCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(AesCtr, Sp80038aInPieces)
{
    for (const auto &v : kCtr) {
        for (size_t piece : {1, 15, 16, 32, 64}) {
            SCOPED_TRACE(std::string(v.key) + " piece " + std::to_string(piece));
            auto key = from_hex(v.key), buf = from_hex(kCtrPt), ctr = from_hex(kCtrCounter);
            ko_aesctr_ctx c;
            ko_aesctr_init(&c, key.data(), (int)key.size() * 8, ctr.data());
            for (size_t off = 0; off < buf.size(); off += piece)
                ko_aesctr_xor(&c, buf.data() + off, std::min(piece, buf.size() - off));
            EXPECT_EQ(to_hex(buf), v.ct);
            // and back: the same keystream decrypts
            ko_aesctr_init(&c, key.data(), (int)key.size() * 8, ctr.data());
            ko_aesctr_xor(&c, buf.data(), 0);
            ko_aesctr_xor(&c, buf.data(), buf.size());
            EXPECT_EQ(to_hex(buf), kCtrPt);
        }
    }
}

TEST(AesCtr, CounterWrapsToZero)
{
    uint8_t key[16] = {1, 2, 3}, ones[16], zero[16] = {0};
    memset(ones, 0xff, 16);
    ko_aes_key k;
    ko_aes_setkey(&k, key, 128);
    uint8_t e1[16], e2[16];
    ko_aes_encrypt(&k, ones, e1);
    ko_aes_encrypt(&k, zero, e2);
    ko_aesctr_ctx c;
    ko_aesctr_init(&c, key, 128, ones);
    uint8_t buf[32] = {0};
    ko_aesctr_xor(&c, buf, 32);
    EXPECT_EQ(to_hex(buf, 16), to_hex(e1, 16));
    EXPECT_EQ(to_hex(buf + 16, 16), to_hex(e2, 16));
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(to_hex(c.counter, 16), to_hex(one, 16));
}

TEST(AesCtr, MatchesReferenceAcrossCarries)
{
    auto rows = reference("ctr");
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 4u);
        auto key = from_hex(rows[i][0]), ctr = from_hex(rows[i][1]), buf = from_hex(rows[i][2]);
        ko_aesctr_ctx c;
        ko_aesctr_init(&c, key.data(), (int)key.size() * 8, ctr.data());
        size_t half = buf.size() / 3;
        ko_aesctr_xor(&c, buf.data(), half);
        ko_aesctr_xor(&c, buf.data() + half, buf.size() - half);
        EXPECT_EQ(to_hex(buf), rows[i][3]);
    }
}

static void check_gcm(const std::string &k, const std::string &ivh, const std::string &aadh,
                      const std::string &pth, const std::string &cth, const std::string &tagh)
{
    auto key = from_hex(k), iv = from_hex(ivh), aad = from_hex(aadh), pt = from_hex(pth);
    ko_gcm_ctx c, fresh;
    ko_gcm_init(&c, key.data(), (int)key.size() * 8, iv.data());
    fresh = c;
    std::vector<uint8_t> buf = pt;
    buf.push_back(0x5a);   // canary after the data
    uint8_t tag[16 + 1];
    tag[16] = 0x5a;
    ko_gcm_seal(&c, aad.data(), aad.size(), buf.data(), pt.size(), tag);
    EXPECT_EQ(to_hex(buf.data(), pt.size()), cth);
    EXPECT_EQ(to_hex(tag, 16), tagh);
    EXPECT_EQ(buf.back(), 0x5a);
    EXPECT_EQ(tag[16], 0x5a);
    // open with a fresh receive context
    ko_gcm_ctx r = fresh;
    EXPECT_EQ(ko_gcm_open(&r, aad.data(), aad.size(), buf.data(), pt.size(), tag), 0);
    EXPECT_EQ(to_hex(buf.data(), pt.size()), pth);
    EXPECT_EQ(memcmp(r.iv, c.iv, 12), 0);
}

TEST(AesGcm, PublishedVectors)
{
    for (size_t i = 0; i < sizeof KAT_GCM / sizeof KAT_GCM[0]; i++) {
        SCOPED_TRACE(i);
        const auto &v = KAT_GCM[i];
        check_gcm(v.key, v.iv, v.aad, v.pt, v.ct, v.tag);
    }
}

TEST(AesGcm, MatchesReferenceForManyLengths)
{
    auto rows = reference("gcm");
    ASSERT_GT(rows.size(), 50u);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 6u);
        check_gcm(rows[i][0], rows[i][1], rows[i][2], rows[i][3], rows[i][4], rows[i][5]);
    }
}

TEST(AesGcm, InvocationCounterCarryAndWrap)
{
    static const struct { const char *before, *after; } kIv[] = {
        {"aabbccdd0000000000000000", "aabbccdd0000000000000001"},
        {"aabbccdd00000000ffffffff", "aabbccdd0000000100000000"},
        {"aabbccddffffffffffffffff", "aabbccdd0000000000000000"},   // wraps, fixed field kept
    };
    uint8_t key[16] = {9};
    for (const auto &v : kIv) {
        SCOPED_TRACE(v.before);
        auto iv = from_hex(v.before);
        ko_gcm_ctx c;
        ko_gcm_init(&c, key, 128, iv.data());
        uint8_t data[5] = {1, 2, 3, 4, 5}, tag[16];
        ko_gcm_seal(&c, data, 4, data, sizeof data, tag);
        EXPECT_EQ(to_hex(c.iv, 12), v.after);
        ko_gcm_init(&c, key, 128, iv.data());
        ko_gcm_seal(&c, data, 4, data, 0, tag);   // an empty packet advances too
        EXPECT_EQ(to_hex(c.iv, 12), v.after);
    }
}

TEST(AesGcm, InitUsesFirstTwelveBytesOfIv)
{
    uint8_t key[32] = {1}, iv16[16];
    for (int i = 0; i < 16; i++) iv16[i] = (uint8_t)(0x10 + i);
    ko_gcm_ctx c;
    ko_gcm_init(&c, key, 256, iv16);
    EXPECT_EQ(to_hex(c.iv, 12), to_hex(iv16, 12));
}

TEST(AesGcm, FlippedTagBitLeavesContextForTheRightPacket)
{
    const auto &v = KAT_GCM[3];   // test case 4: AAD and a partial last block
    auto key = from_hex(v.key), iv = from_hex(v.iv), aad = from_hex(v.aad), ct = from_hex(v.ct),
         tag = from_hex(v.tag);
    ko_gcm_ctx c;
    ko_gcm_init(&c, key.data(), 128, iv.data());
    for (int bit = 0; bit < 128; bit++) {
        SCOPED_TRACE(bit);
        auto bad = tag, data = ct;
        bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        ko_gcm_ctx before = c;
        EXPECT_EQ(ko_gcm_open(&c, aad.data(), aad.size(), data.data(), data.size(), bad.data()), -1);
        EXPECT_EQ(data, ct);
        EXPECT_EQ(memcmp(&before, &c, sizeof c), 0);
    }
    // a flipped ciphertext or AAD byte fails too
    auto data = ct;
    data[59] ^= 1;
    EXPECT_EQ(ko_gcm_open(&c, aad.data(), aad.size(), data.data(), data.size(), tag.data()), -1);
    auto aad2 = aad;
    aad2[0] ^= 0x80;
    data = ct;
    EXPECT_EQ(ko_gcm_open(&c, aad2.data(), aad2.size(), data.data(), data.size(), tag.data()), -1);
    EXPECT_EQ(ko_gcm_open(&c, aad.data(), aad.size(), data.data(), data.size(), tag.data()), 0);
    EXPECT_EQ(to_hex(data), v.pt);
}

// Sealing no data gives the tag over the AAD alone (python3-cryptography).
TEST(AesGcm, EmptyDataTagCoversAad)
{
    auto key = from_hex("feffe9928665731c6d6a8f9467308308"), iv = from_hex("cafebabefacedbaddecaf888"),
         aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    ko_gcm_ctx c;
    ko_gcm_init(&c, key.data(), 128, iv.data());
    uint8_t tag[16];
    ko_gcm_seal(&c, aad.data(), aad.size(), nullptr, 0, tag);
    EXPECT_EQ(to_hex(tag, 16), "346434fd51d5cd0c5887ec63e39b907a");
}
