// The self-test with a faulty SHA-256 compression linked in place of the real
// one: SHA-256 and HMAC-SHA-256 fail, the rest still pass.
#include <gtest/gtest.h>
#include <string.h>

#include "korvic.h"
#include "crypto/crypto.h"

// One bit off in the first state word: every digest is wrong.
void ko_sha256_compress(uint32_t state[8], const uint8_t block[64])
{
    (void)block;
    state[0] ^= 1;
}

TEST(SelftestBrokenSha256, ReportsTheLaterFailure)
{
    EXPECT_EQ(korvic_selftest(), -9);
    EXPECT_STREQ(korvic_last_error(), "selftest: hmac");
}

TEST(SelftestBrokenSha256, SelectorStillGivesSha512)
{
    // the SHA-512 side of the selector does not use the compression above
    uint8_t a[64], b[64];
    ko_hash h;
    ko_hash_init(&h, 1);
    ko_hash_update(&h, (const uint8_t *)"abc", 3);
    ko_hash_final(&h, a);
    ko_sha512((const uint8_t *)"abc", 3, b);
    EXPECT_EQ(memcmp(a, b, 64), 0);
}
