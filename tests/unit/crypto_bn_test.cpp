// Big integers and Montgomery exponentiation against Python's pow.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "testutil.h"

static ko_bn bn(const std::string &hex)
{
    ko_bn r;
    auto b = from_hex(hex);
    EXPECT_EQ(ko_bn_from_bytes(&r, b.data(), b.size()), 0);
    return r;
}

static std::string bn_hex(const ko_bn &a)
{
    std::vector<uint8_t> out(ko_bn_bytes(&a));
    ko_bn_to_bytes(&a, out.data(), out.size());
    return to_hex(out);
}

static void expect_normalised(const ko_bn &a)
{
    if (a.used > 0) EXPECT_NE(a.limbs[a.used - 1], 0u);
    for (int i = a.used; i < KO_BN_LIMBS; i++) ASSERT_EQ(a.limbs[i], 0u) << "limb " << i;
}

TEST(BnBytes, LoadLimitsAndZero)
{
    ko_bn a;
    std::vector<uint8_t> b(1041, 0xff);
    b[0] = 0;   // 1040 significant bytes
    ASSERT_EQ(ko_bn_from_bytes(&a, b.data(), b.size()), 0);
    EXPECT_EQ(a.used, KO_BN_LIMBS);
    EXPECT_EQ(ko_bn_bytes(&a), 1040u);

    ko_bn keep = bn("0102030405");
    b[0] = 1;   // 1041 significant bytes
    EXPECT_EQ(ko_bn_from_bytes(&keep, b.data(), b.size()), -1);
    EXPECT_EQ(bn_hex(keep), "0102030405");

    for (size_t n : {0, 1, 7, 2000}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> z(n + 1, 0);   // +1: never a null pointer
        ko_bn r = bn("ffffffffffffffffff");
        ASSERT_EQ(ko_bn_from_bytes(&r, z.data(), n), 0);
        EXPECT_EQ(r.used, 0);
        EXPECT_EQ(ko_bn_is_zero(&r), 1);
        EXPECT_EQ(ko_bn_bytes(&r), 0u);
        EXPECT_EQ(ko_bn_bits(&r), 0u);
        expect_normalised(r);
    }
}

TEST(BnBytes, LayoutAndLengths)
{
    static const struct { const char *hex; int used; size_t bits; uint32_t limb0; } kVals[] = {
        {"01", 1, 1, 1},
        {"0000000080", 1, 8, 0x80},
        {"0100000000", 2, 33, 0},
        {"ffffffff", 1, 32, 0xffffffff},
        {"000000000000000012345678", 1, 29, 0x12345678},
        {"abcdef0123456789", 2, 64, 0x23456789},
    };
    for (const auto &v : kVals) {
        SCOPED_TRACE(v.hex);
        ko_bn a = bn(v.hex);
        EXPECT_EQ(a.used, v.used);
        EXPECT_EQ(ko_bn_bits(&a), v.bits);
        EXPECT_EQ(ko_bn_bytes(&a), (v.bits + 7) / 8);
        EXPECT_EQ(a.limbs[0], v.limb0);
        expect_normalised(a);
    }
}

TEST(BnBytes, WritePadsAndTruncates)
{
    ko_bn a = bn("0102030405");
    uint8_t out[9];
    ko_bn_to_bytes(&a, out, 9);
    EXPECT_EQ(to_hex(out, 9), "000000000102030405");
    ko_bn_to_bytes(&a, out, 3);   // only the low-order bytes fit
    EXPECT_EQ(to_hex(out, 3), "030405");

    std::vector<uint8_t> big(1040);
    for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 31 + 1);
    ko_bn b;
    ASSERT_EQ(ko_bn_from_bytes(&b, big.data(), big.size()), 0);
    std::vector<uint8_t> back(1040);
    ko_bn_to_bytes(&b, back.data(), back.size());
    EXPECT_EQ(back, big);
}

TEST(BnCmp, OrderAndSmallOps)
{
    ko_bn a = bn("0100000000"), b = bn("ffffffff"), c = bn("0100000000"), d = bn("0100000001");
    EXPECT_EQ(ko_bn_cmp(&a, &c), 0);
    EXPECT_EQ(ko_bn_cmp(&a, &b), 1);   // more limbs, smaller limb 0
    EXPECT_EQ(ko_bn_cmp(&b, &a), -1);
    EXPECT_EQ(ko_bn_cmp(&a, &d), -1);
    EXPECT_EQ(ko_bn_cmp(&d, &a), 1);

    ko_bn s;
    ko_bn_set_u32(&s, 0);
    EXPECT_EQ(s.used, 0);
    ko_bn_set_u32(&s, 7);
    EXPECT_EQ(s.used, 1);
    EXPECT_EQ(bn_hex(s), "07");

    ko_bn_sub_u32(&a, 1);   // borrow across a limb, then trimmed
    EXPECT_EQ(bn_hex(a), "ffffffff");
    EXPECT_EQ(a.used, 1);
    expect_normalised(a);
    ko_bn x = bn("030000000000000005");
    ko_bn_sub_u32(&x, 6);
    EXPECT_EQ(bn_hex(x), "02ffffffffffffffff");
}

TEST(BnModexp, MatchesPythonPow)
{
    int st = -1;
    std::string out = run_cmd(std::string("/usr/bin/python3 ") + KORVIC_SOURCE_DIR +
                                  "/tests/tools/crypto_ref.py modexp 11",
                              &st);
    ASSERT_EQ(st, 0);
    std::istringstream in(out);
    std::string b, e, m, want;
    int rows = 0, max_limbs = 0;
    while (in >> b >> e >> m >> want) {
        SCOPED_TRACE(rows);
        for (auto *s : {&b, &e, &m, &want})
            if (*s == "-") s->clear();
        ko_bn base = bn(b), exp = bn(e), mod = bn(m), r;
        memset(&r, 0xee, sizeof r);
        ASSERT_EQ(ko_bn_modexp(&r, &base, &exp, &mod), 0);
        EXPECT_EQ(bn_hex(r), want);
        expect_normalised(r);
        if (mod.used > max_limbs) max_limbs = mod.used;
        rows++;
    }
    EXPECT_GT(rows, 40);
    EXPECT_EQ(max_limbs, KO_BN_LIMBS);   // the scratch of n + 2 limbs fills its slot
}

TEST(BnModexp, ZeroExponentGivesOne)
{
    for (const char *m : {"03", "ffffffff", "0100000001", "7fffffffffffffffffffffffffffffff"}) {
        SCOPED_TRACE(m);
        ko_bn mod = bn(m), base = bn("02"), exp, r;
        ko_bn_set_u32(&exp, 0);
        ASSERT_EQ(ko_bn_modexp(&r, &base, &exp, &mod), 0);
        EXPECT_EQ(bn_hex(r), "01");
    }
}

TEST(BnModexp, ModulusOneGivesZero)
{
    // odd and nonzero, so admitted; 1 itself is not below the modulus, which
    // R^2 mod m and the Montgomery one must survive: every power is 0
    for (uint32_t e : {0u, 1u, 5u, 0xffffffffu}) {
        SCOPED_TRACE(e);
        ko_bn mod, base, exp, r;
        ko_bn_set_u32(&mod, 1);
        ko_bn_set_u32(&base, 0);
        ko_bn_set_u32(&exp, e);
        memset(&r, 0xee, sizeof r);
        ASSERT_EQ(ko_bn_modexp(&r, &base, &exp, &mod), 0);
        EXPECT_EQ(r.used, 0);
        expect_normalised(r);
    }
}

TEST(BnModexp, RefusedInputsLeaveResultUntouched)
{
    ko_bn odd = bn("0b"), base = bn("02"), exp = bn("05");
    ko_bn even = bn("0100000000"), zero, same = bn("0b"), more = bn("010000000b");
    ko_bn_set_u32(&zero, 0);
    static const char *names[] = {"even modulus", "zero modulus", "base equals modulus",
                                  "base has more limbs"};
    const ko_bn *cases[][2] = {{&base, &even}, {&base, &zero}, {&same, &odd}, {&more, &odd}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(names[i]);
        ko_bn r;
        memset(&r, 0x5c, sizeof r);
        ko_bn before = r;
        EXPECT_EQ(ko_bn_modexp(&r, cases[i][0], &exp, cases[i][1]), -1);
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    }
}

TEST(BnModexp, ResultMayAliasEachInput)
{
    // 5^(2^64+1) mod 2^64+13, from Python's pow
    const char *want = "9c6ae4e54455560e";
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        ko_bn base = bn("05"), exp = bn("010000000000000001"), mod = bn("01000000000000000d");
        ko_bn *r = which == 0 ? &base : which == 1 ? &exp : &mod;
        ASSERT_EQ(ko_bn_modexp(r, &base, &exp, &mod), 0);
        EXPECT_EQ(bn_hex(*r), want);
    }
}
