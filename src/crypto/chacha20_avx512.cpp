// ChaCha20 (the original construction: 64-bit block counter, 64-bit nonce)
// over sixteen blocks at once with AVX-512: each 512-bit register holds one
// word of the state for sixteen consecutive blocks, every rotation is one
// VPROLD, and the 32 registers hold the whole state without spilling (RFC 8439
// section 2.3 for the rounds). Constant time: adds, xors and rotations only.
#include "cpu.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers leave their "undefined" operands self-initialised,
// which its own -Wmaybe-uninitialized reports wherever they are inlined (GCC
// bug 105593, mended in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define KO_AVX512 __attribute__((target("avx512f")))

namespace {

// RFC 8439 section 2.1
#define KO_QR16(a, b, c, d)                                                      \
    do {                                                                         \
        a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16); \
        c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12); \
        a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);  \
        c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);  \
    } while (0)

// Words 4g..4g+3 of the sixteen blocks (x[0..3]) to four registers of which
// register r holds, in its 128-bit lane k, those words of block 4k + r.
KO_AVX512 inline void transpose4(__m512i x[4])
{
    __m512i t0 = _mm512_unpacklo_epi32(x[0], x[1]), t1 = _mm512_unpackhi_epi32(x[0], x[1]);
    __m512i t2 = _mm512_unpacklo_epi32(x[2], x[3]), t3 = _mm512_unpackhi_epi32(x[2], x[3]);
    x[0] = _mm512_unpacklo_epi64(t0, t2);
    x[1] = _mm512_unpackhi_epi64(t0, t2);
    x[2] = _mm512_unpacklo_epi64(t1, t3);
    x[3] = _mm512_unpackhi_epi64(t1, t3);
}

inline uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);   // x86-64 is little-endian, as the key and nonce words are
    return v;
}

}   // namespace

KO_AVX512 void ko_hw_chacha20_x16(uint8_t *out, const uint8_t *in, size_t n, const uint8_t key[32],
                                  const uint8_t nonce[8], uint64_t ctr)
{
    // RFC 8439 section 2.3: "expand 32-byte k", key, counter, nonce
    __m512i s[16];
    s[0] = _mm512_set1_epi32(0x61707865);
    s[1] = _mm512_set1_epi32(0x3320646e);
    s[2] = _mm512_set1_epi32(0x79622d32);
    s[3] = _mm512_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; i++) s[4 + i] = _mm512_set1_epi32((int)le32(key + 4 * i));
    s[14] = _mm512_set1_epi32((int)le32(nonce));
    s[15] = _mm512_set1_epi32((int)le32(nonce + 4));
    for (; n >= 1024; n -= 1024, in += 1024, out += 1024, ctr += 16) {
        alignas(64) uint32_t lo[16], hi[16];
        for (int j = 0; j < 16; j++) {   // each lane's 64-bit block counter, carry included
            lo[j] = (uint32_t)(ctr + (uint64_t)j);
            hi[j] = (uint32_t)((ctr + (uint64_t)j) >> 32);
        }
        s[12] = _mm512_load_si512((const void *)lo);
        s[13] = _mm512_load_si512((const void *)hi);
        __m512i x[16];
        for (int i = 0; i < 16; i++) x[i] = s[i];
        for (int r = 0; r < 10; r++) {   // ten double rounds
            KO_QR16(x[0], x[4], x[8], x[12]);
            KO_QR16(x[1], x[5], x[9], x[13]);
            KO_QR16(x[2], x[6], x[10], x[14]);
            KO_QR16(x[3], x[7], x[11], x[15]);
            KO_QR16(x[0], x[5], x[10], x[15]);
            KO_QR16(x[1], x[6], x[11], x[12]);
            KO_QR16(x[2], x[7], x[8], x[13]);
            KO_QR16(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], s[i]);
        for (int g = 0; g < 4; g++) transpose4(x + 4 * g);
        // x[4g + r], lane k: words 4g..4g+3 of block 4k + r. Gather the four
        // groups of each block by exchanging 128-bit lanes.
        for (int r = 0; r < 4; r++) {
            __m512i t0 = _mm512_shuffle_i32x4(x[r], x[4 + r], 0x44);      // g0.0 g0.1 g1.0 g1.1
            __m512i t1 = _mm512_shuffle_i32x4(x[r], x[4 + r], 0xee);      // g0.2 g0.3 g1.2 g1.3
            __m512i t2 = _mm512_shuffle_i32x4(x[8 + r], x[12 + r], 0x44); // g2.0 g2.1 g3.0 g3.1
            __m512i t3 = _mm512_shuffle_i32x4(x[8 + r], x[12 + r], 0xee); // g2.2 g2.3 g3.2 g3.3
            __m512i b[4] = {
                _mm512_shuffle_i32x4(t0, t2, 0x88),   // block r
                _mm512_shuffle_i32x4(t0, t2, 0xdd),   // block 4 + r
                _mm512_shuffle_i32x4(t1, t3, 0x88),   // block 8 + r
                _mm512_shuffle_i32x4(t1, t3, 0xdd),   // block 12 + r
            };
            for (int k = 0; k < 4; k++) {
                size_t at = 64 * (size_t)(4 * k + r);
                __m512i v = _mm512_loadu_si512((const void *)(in + at));
                _mm512_storeu_si512((void *)(out + at), _mm512_xor_si512(v, b[k]));
                b[k] = _mm512_setzero_si512();   // key stream
            }
        }
        for (int i = 0; i < 16; i++) x[i] = _mm512_setzero_si512();   // key stream
    }
    for (int i = 4; i < 12; i++) s[i] = _mm512_setzero_si512();       // key words
}

#endif
