// The self-test with an AES key expansion that is right for 128-bit keys and
// wrong for 256-bit keys, linked in place of the real one.
#include <gtest/gtest.h>
#include <string.h>

#include "crypto/crypto.h"
#include "korvic.h"

void ko_aes_setkey(ko_aes_key *k, const uint8_t *key, int bits)
{
    const uint8_t *s = ko_aes_sbox();
    memset(k, 0, sizeof *k);
    k->rounds = bits / 32 + 6;
    if (bits != 128) return;   // 256 bits: an all-zero schedule
    for (int i = 0; i < 4; i++)
        k->round_keys[i] = (uint32_t)key[4 * i] << 24 | (uint32_t)key[4 * i + 1] << 16 |
                           (uint32_t)key[4 * i + 2] << 8 | key[4 * i + 3];
    uint32_t rcon = 1;
    for (int i = 4; i < 44; i++) {
        uint32_t t = k->round_keys[i - 1];
        if (i % 4 == 0) {
            t = t << 8 | t >> 24;
            t = (uint32_t)s[t >> 24] << 24 | (uint32_t)s[(t >> 16) & 0xff] << 16 |
                (uint32_t)s[(t >> 8) & 0xff] << 8 | s[t & 0xff];
            t ^= rcon << 24;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        }
        k->round_keys[i] = k->round_keys[i - 4] ^ t;
    }
}

TEST(SelftestBrokenAes256, OnlyAes256Fails)
{
    EXPECT_EQ(korvic_selftest(), -9);
    EXPECT_STREQ(korvic_last_error(), "selftest: aes256");
}
