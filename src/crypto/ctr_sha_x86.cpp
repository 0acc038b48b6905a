// AES-CTR and SHA-256 in one pass with AES-NI and the SHA extensions: the
// SHA-256 rounds of one block form a single chain of SHA256RNDS2, each
// waiting on the last, so the AES rounds of four counter blocks, which run on
// other units, fit into the gaps almost for free. The HMAC of an
// aes-ctr + hmac-sha2-256 packet and its encryption then cost about the hash.
#if defined(__x86_64__)
#include "sha256_x86.h"

#define KO_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))

KO_TARGET void ko_hw_ctr_sha256(const ko_aes_key *key, uint8_t ctr[16], uint8_t *c, uint32_t state[8],
                                const uint8_t *h, size_t k)
{
    const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i rk[15] = {};
    const int nr = key->rounds;
    for (int r = 0; r <= nr; r++)
        rk[r] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(key->round_keys + 4 * r)), bswap32);
    uint64_t hi = ko_be64(ctr), lo = ko_be64(ctr + 8);

    __m128i s0, s1;
    ko_sha_x86_load(state, &s0, &s1);

    for (; k > 0; k--, h += 64, c += 64) {
        // the block to hash is read before any byte of c is written: the two may overlap
        __m128i m[4], b[4];
        ko_sha_x86_words(h, m);
        for (int i = 0; i < 4; i++) {
            __m128i cb = _mm_set_epi64x((long long)__builtin_bswap64(lo), (long long)__builtin_bswap64(hi));
            b[i] = _mm_xor_si128(cb, rk[0]);
            lo++;
            hi += lo == 0;
        }
        __m128i save0 = s0, save1 = s1;
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) {
            ko_sha_x86_quad(i, m, &s0, &s1);
            if (i + 1 < nr) {   // AES round i + 1 of the four blocks beside SHA-256 rounds 4i..4i+3
                for (int j = 0; j < 4; j++) b[j] = _mm_aesenc_si128(b[j], rk[i + 1]);
            }
        }
        s0 = _mm_add_epi32(s0, save0);
        s1 = _mm_add_epi32(s1, save1);
        for (int j = 0; j < 4; j++) {
            b[j] = _mm_aesenclast_si128(b[j], rk[nr]);
            __m128i x = _mm_loadu_si128((const __m128i *)(c + 16 * j));
            _mm_storeu_si128((__m128i *)(c + 16 * j), _mm_xor_si128(x, b[j]));
        }
    }

    ko_sha_x86_store(state, s0, s1);
    ko_put_be64(ctr, hi);
    ko_put_be64(ctr + 8, lo);
    ko_wipe(rk, sizeof rk);
}
#endif
