// HMAC-SHA-256, RFC 2104 with B = 64, L = 32.
#include <string.h>

#include "crypto.h"

void ko_hmac256_init(ko_hmac256_ctx *c, const uint8_t *key, size_t klen)
{
    uint8_t kb[64], pad[64];
    memset(kb, 0, sizeof kb);
    if (klen > 64) ko_sha256(key, klen, kb);   // RFC 2104 section 2: long keys are hashed first
    else if (klen > 0) memcpy(kb, key, klen);
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    ko_sha256_init(&c->inner);
    ko_sha256_update(&c->inner, pad, 64);
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    ko_sha256_init(&c->outer);
    ko_sha256_update(&c->outer, pad, 64);
    ko_wipe(kb, sizeof kb);
    ko_wipe(pad, sizeof pad);
}

void ko_hmac256_update(ko_hmac256_ctx *c, const uint8_t *p, size_t n)
{
    ko_sha256_update(&c->inner, p, n);
}

void ko_hmac256_final(ko_hmac256_ctx *c, uint8_t out[32])
{
    uint8_t ih[32];
    ko_sha256_final(&c->inner, ih);
    ko_sha256_update(&c->outer, ih, 32);
    ko_sha256_final(&c->outer, out);
    ko_wipe(ih, sizeof ih);
    ko_wipe(c, sizeof *c);
}
