// SHA-256 compression with the x86-64 SHA extensions (sha256_x86.h).
#if defined(__x86_64__)
#include "sha256_x86.h"

KO_SHA_TARGET void ko_hw_sha256(uint32_t state[8], const uint8_t *p, size_t blocks)
{
    __m128i s0, s1;
    ko_sha_x86_load(state, &s0, &s1);
    for (; blocks > 0; blocks--, p += 64) {
        __m128i save0 = s0, save1 = s1, m[4];
        ko_sha_x86_words(p, m);
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) ko_sha_x86_quad(i, m, &s0, &s1);
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
    }
    ko_sha_x86_store(state, s0, s1);
}
#endif
