// The hash selector: SHA-256 (selector 0) or SHA-512 (any other value).
#include "crypto.h"

void ko_hash_init(ko_hash *h, int use_sha512)
{
    h->use_sha512 = use_sha512;
    if (use_sha512) ko_sha512_init(&h->u.s512);
    else ko_sha256_init(&h->u.s256);
}

void ko_hash_update(ko_hash *h, const uint8_t *p, size_t n)
{
    if (h->use_sha512) ko_sha512_update(&h->u.s512, p, n);
    else ko_sha256_update(&h->u.s256, p, n);
}

void ko_hash_final(ko_hash *h, uint8_t *out)
{
    if (h->use_sha512) ko_sha512_final(&h->u.s512, out);
    else ko_sha256_final(&h->u.s256, out);
}

size_t ko_hash_len(int use_sha512)
{
    return use_sha512 ? 64 : 32;
}
