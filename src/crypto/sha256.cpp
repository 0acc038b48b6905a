// SHA-256, FIPS 180-4, incremental. The compression is ko_sha256_compress.
#include <string.h>

#include "cpu.h"

static const uint32_t SHA256_IV[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

alignas(16) const uint32_t KO_SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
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
    if (n == 0) return;   // p may then be null, which memcpy may not be given
    c->total += n;
    if (c->fill > 0) {
        // top up the held block first
        size_t take = 64 - c->fill;
        if (take > n) take = n;
        memcpy(c->block + c->fill, p, take);
        c->fill += take;
        p += take;
        n -= take;
        if (c->fill < 64) return;
        ko_sha256_compress(c->state, c->block);
        c->fill = 0;
    }
    // whole blocks straight from the input, wherever it starts (an HMAC's
    // message follows a 4-byte sequence number); ko_sha256_blocks is there
    // unless a program linked its own ko_sha256_compress (then each block
    // goes through that one)
    size_t whole = n / 64;
    if (whole > 0 && ko_sha256_blocks) {
        ko_sha256_blocks(c->state, p, whole);
        p += 64 * whole;
        n -= 64 * whole;
    }
    for (; n >= 64; p += 64, n -= 64) ko_sha256_compress(c->state, p);
    if (n > 0) {
        memcpy(c->block, p, n);
        c->fill = n;
    }
}

void ko_sha256_final(ko_sha256_ctx *c, uint8_t out[32])
{
    // FIPS 180-4 section 5.1.1: 0x80, zeros up to 56 mod 64, the bit count
    uint64_t bits = c->total * 8;
    uint8_t pad[72];
    size_t padlen = (c->fill < 56 ? 56 : 120) - c->fill;   // 0x80 and the zeros
    memset(pad, 0, padlen);
    pad[0] = 0x80;
    for (int i = 0; i < 8; i++) pad[padlen + i] = (uint8_t)(bits >> (56 - 8 * i));
    ko_sha256_update(c, pad, padlen + 8);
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
