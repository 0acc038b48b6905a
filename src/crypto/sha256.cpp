// SHA-256, FIPS 180-4, incremental. The compression is ko_sha256_compress.
#include <string.h>

#include "crypto.h"

static const uint32_t SHA256_IV[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void ko_sha256_init(ko_sha256_ctx *c)
{
    memcpy(c->state, SHA256_IV, sizeof c->state);
    c->total = 0;
    c->fill = 0;
    memset(c->block, 0, sizeof c->block);
}

void ko_sha256_update(ko_sha256_ctx *c, const uint8_t *p, size_t n)
{
    c->total += n;
    while (n > 0) {
        size_t take = 64 - c->fill;
        if (take > n) take = n;
        memcpy(c->block + c->fill, p, take);
        c->fill += take;
        p += take;
        n -= take;
        if (c->fill == 64) {
            ko_sha256_compress(c->state, c->block);
            c->fill = 0;
        }
    }
}

void ko_sha256_final(ko_sha256_ctx *c, uint8_t out[32])
{
    // FIPS 180-4 section 5.1.1: 0x80, zeros up to 56 mod 64, the bit count
    uint64_t bits = c->total * 8;
    static const uint8_t one = 0x80, zero = 0;
    ko_sha256_update(c, &one, 1);
    while (c->fill != 56) ko_sha256_update(c, &zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = (uint8_t)(bits >> (56 - 8 * i));
    ko_sha256_update(c, len, 8);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (uint8_t)(c->state[i] >> 24);
        out[4 * i + 1] = (uint8_t)(c->state[i] >> 16);
        out[4 * i + 2] = (uint8_t)(c->state[i] >> 8);
        out[4 * i + 3] = (uint8_t)c->state[i];
    }
}

void ko_sha256(const uint8_t *p, size_t n, uint8_t out[32])
{
    ko_sha256_ctx c;
    ko_sha256_init(&c);
    ko_sha256_update(&c, p, n);
    ko_sha256_final(&c, out);
    ko_wipe(&c, sizeof c);
}
