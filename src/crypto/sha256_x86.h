// The SHA-256 rounds with the x86-64 SHA extensions (Intel SDM volume 2,
// SHA256RNDS2, SHA256MSG1, SHA256MSG2), shared by the kernels that run them:
// two rounds per SHA256RNDS2 on the state split as ABEF and CDGH.
#pragma once
#if defined(__x86_64__)
#include <immintrin.h>

#include "cpu.h"

#define KO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// state A..H to the halves ABEF and CDGH
KO_SHA_TARGET static inline void ko_sha_x86_load(const uint32_t state[8], __m128i *s0, __m128i *s1)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0xb1);         // B A D C
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)(state + 4)), 0x1b);   // H G F E
    *s0 = _mm_alignr_epi8(abcd, efgh, 8);                                                     // ABEF
    *s1 = _mm_blend_epi16(efgh, abcd, 0xf0);                                                  // CDGH
}

KO_SHA_TARGET static inline void ko_sha_x86_store(uint32_t state[8], __m128i s0, __m128i s1)
{
    __m128i t = _mm_shuffle_epi32(s0, 0x1b);                                  // A B E F
    s1 = _mm_shuffle_epi32(s1, 0xb1);                                         // G H C D
    _mm_storeu_si128((__m128i *)state, _mm_blend_epi16(t, s1, 0xf0));         // A B C D
    _mm_storeu_si128((__m128i *)(state + 4), _mm_alignr_epi8(s1, t, 8));      // E F G H
}

// the block's sixteen words, big-endian, into the schedule ring m
KO_SHA_TARGET static inline void ko_sha_x86_words(const uint8_t *p, __m128i m[4])
{
    const __m128i bswap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int i = 0; i < 4; i++)
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * i)), bswap32);
}

// Rounds 4i..4i+3 (i = 0..15), the schedule four words at a time:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
KO_SHA_TARGET static inline void ko_sha_x86_quad(int i, __m128i m[4], __m128i *s0, __m128i *s1)
{
    if (i >= 4) {
        __m128i t = _mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4));
        m[i & 3] = _mm_sha256msg2_epu32(t, m[(i + 3) & 3]);
    }
    __m128i wk = _mm_add_epi32(m[i & 3], _mm_load_si128((const __m128i *)(KO_SHA256_K + 4 * i)));
    *s1 = _mm_sha256rnds2_epu32(*s1, *s0, wk);
    *s0 = _mm_sha256rnds2_epu32(*s0, *s1, _mm_shuffle_epi32(wk, 0x0e));
}
#endif
