// AES-CTR and GHASH with the ARMv8 Cryptography Extensions (Arm Architecture
// Reference Manual: AESE, AESMC, PMULL/PMULL2). GHASH uses the same reflected
// representation as aes_x86.cpp: blocks byte-reversed, the carry-less product
// shifted left by one, then reduced modulo x^128 + x^7 + x^2 + x + 1. Only
// these functions are built for those instructions; callers reach them after
// getauxval(AT_HWCAP) said so (cpu.cpp).
#if defined(__aarch64__) || (defined(__arm__) && defined(KORVIC_ARM32_CRYPTO))
#include <arm_neon.h>
#include <string.h>

#include "cpu.h"

static inline int load_keys(const ko_aes_key *k, uint8x16_t rk[15])
{
    // the schedule's words are big-endian byte groups (FIPS-197)
    for (int r = 0; r <= k->rounds; r++)
        rk[r] = vrev32q_u8(vld1q_u8((const uint8_t *)(k->round_keys + 4 * r)));
    return k->rounds;
}

// AESE is AddRoundKey, SubBytes and ShiftRows; AESMC is MixColumns
static inline uint8x16_t encrypt1(const uint8x16_t rk[15], int nr, uint8x16_t b)
{
    for (int r = 0; r < nr - 1; r++) b = vaesmcq_u8(vaeseq_u8(b, rk[r]));
    return veorq_u8(vaeseq_u8(b, rk[nr - 1]), rk[nr]);
}

void ko_hw_aes_block(const ko_aes_key *k, const uint8_t in[16], uint8_t out[16])
{
    uint8x16_t rk[15] = {};
    int nr = load_keys(k, rk);
    vst1q_u8(out, encrypt1(rk, nr, vld1q_u8(in)));
    ko_wipe(rk, sizeof rk);
}

void ko_hw_aes_ctr(const ko_aes_key *k, uint8_t ctr[16], int wide, const uint8_t *in, uint8_t *out,
                   size_t n)
{
    uint8x16_t rk[15] = {};
    int nr = load_keys(k, rk);
    uint64_t hi = ko_be64(ctr), lo = ko_be64(ctr + 8);
    uint32_t c32 = (uint32_t)lo;
    // counter block: the 128-bit number hi:lo, or the first 12 bytes and c32
    auto next = [&]() {
        uint64_t l = wide ? lo : ((lo & ~0xffffffffULL) | c32);
        uint8x16_t b = vreinterpretq_u8_u64(
            vcombine_u64(vcreate_u64(__builtin_bswap64(hi)), vcreate_u64(__builtin_bswap64(l))));
        if (wide) {
            lo++;
            hi += lo == 0;
        } else {
            c32++;
        }
        return b;
    };
    while (n >= 4) {
        uint8x16_t b[4];
        for (int i = 0; i < 4; i++) b[i] = next();
        for (int r = 0; r < nr - 1; r++)
            for (int i = 0; i < 4; i++) b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk[r]));
        for (int i = 0; i < 4; i++) {
            b[i] = veorq_u8(vaeseq_u8(b[i], rk[nr - 1]), rk[nr]);
            vst1q_u8(out + 16 * i, veorq_u8(vld1q_u8(in + 16 * i), b[i]));
        }
        in += 64;
        out += 64;
        n -= 4;
    }
    for (; n > 0; n--, in += 16, out += 16) vst1q_u8(out, veorq_u8(vld1q_u8(in), encrypt1(rk, nr, next())));
    if (!wide) lo = (lo & ~0xffffffffULL) | c32;
    ko_put_be64(ctr, hi);
    ko_put_be64(ctr + 8, lo);
    ko_wipe(rk, sizeof rk);
}

// ---- GHASH ----

static inline uint8x16_t rev16(uint8x16_t x)
{
    x = vrev64q_u8(x);
    return vextq_u8(x, x, 8);
}

// byte shifts of the whole register toward the high end (sl) or the low end (sr)
#define SL_BYTES(x, n) vextq_u8(vdupq_n_u8(0), (x), 16 - (n))
#define SR_BYTES(x, n) vextq_u8((x), vdupq_n_u8(0), (n))

// the product of one 64-bit half of a by one of b (lane numbers are constants)
template <int AHI, int BHI>
static inline uint8x16_t clmul(uint8x16_t a, uint8x16_t b)
{
    poly64_t x = (poly64_t)vgetq_lane_u64(vreinterpretq_u64_u8(a), AHI);
    poly64_t y = (poly64_t)vgetq_lane_u64(vreinterpretq_u64_u8(b), BHI);
    return vreinterpretq_u8_p128(vmull_p64(x, y));
}

// lo, mid, hi += a * b without reduction
static inline void mul_acc(uint8x16_t a, uint8x16_t b, uint8x16_t *lo, uint8x16_t *mid, uint8x16_t *hi)
{
    *lo = veorq_u8(*lo, clmul<0, 0>(a, b));
    *hi = veorq_u8(*hi, clmul<1, 1>(a, b));
    *mid = veorq_u8(*mid, veorq_u8(clmul<1, 0>(a, b), clmul<0, 1>(a, b)));
}

static inline uint8x16_t u32(uint32x4_t x) { return vreinterpretq_u8_u32(x); }
static inline uint32x4_t w32(uint8x16_t x) { return vreinterpretq_u32_u8(x); }

// lo + mid 2^64 + hi 2^128, shifted left by one and reduced (reflected order)
static inline uint8x16_t reduce(uint8x16_t lo, uint8x16_t mid, uint8x16_t hi)
{
    lo = veorq_u8(lo, SL_BYTES(mid, 8));
    hi = veorq_u8(hi, SR_BYTES(mid, 8));
    uint8x16_t c_lo = u32(vshrq_n_u32(w32(lo), 31)), c_hi = u32(vshrq_n_u32(w32(hi), 31));
    lo = u32(vshlq_n_u32(w32(lo), 1));
    hi = u32(vshlq_n_u32(w32(hi), 1));
    hi = vorrq_u8(hi, SR_BYTES(c_lo, 12));
    hi = vorrq_u8(hi, SL_BYTES(c_hi, 4));
    lo = vorrq_u8(lo, SL_BYTES(c_lo, 4));
    uint8x16_t a = veorq_u8(veorq_u8(u32(vshlq_n_u32(w32(lo), 31)), u32(vshlq_n_u32(w32(lo), 30))),
                            u32(vshlq_n_u32(w32(lo), 25)));
    uint8x16_t spill = SR_BYTES(a, 4);
    lo = veorq_u8(lo, SL_BYTES(a, 12));
    uint8x16_t b = veorq_u8(veorq_u8(u32(vshrq_n_u32(w32(lo), 1)), u32(vshrq_n_u32(w32(lo), 2))),
                            u32(vshrq_n_u32(w32(lo), 7)));
    b = veorq_u8(b, spill);
    lo = veorq_u8(lo, b);
    return veorq_u8(hi, lo);
}

static inline uint8x16_t gfmul(uint8x16_t a, uint8x16_t b)
{
    uint8x16_t lo = vdupq_n_u8(0), mid = lo, hi = lo;
    mul_acc(a, b, &lo, &mid, &hi);
    return reduce(lo, mid, hi);
}

void ko_hw_ghash_init(ko_gcm_ctx *c, const uint8_t h[16])
{
    uint8x16_t h1 = rev16(vld1q_u8(h)), p = h1;
    vst1q_u8(c->hw_h[0], h1);
    for (int i = 1; i < 8; i++) {
        p = gfmul(p, h1);
        vst1q_u8(c->hw_h[i], p);
    }
}

void ko_hw_ghash(const ko_gcm_ctx *c, uint8_t y[16], const uint8_t *p, size_t n)
{
    uint8x16_t acc = rev16(vld1q_u8(y));
    uint8x16_t hp[8];
    for (int i = 0; i < 8; i++) hp[i] = vld1q_u8(c->hw_h[i]);
    // eight blocks per reduction: y' = (y + X0) H^8 + X1 H^7 + ... + X7 H
    while (n >= 8) {
        uint8x16_t lo = vdupq_n_u8(0), mid = lo, hi = lo;
        mul_acc(veorq_u8(acc, rev16(vld1q_u8(p))), hp[7], &lo, &mid, &hi);
        for (int i = 1; i < 8; i++) mul_acc(rev16(vld1q_u8(p + 16 * i)), hp[7 - i], &lo, &mid, &hi);
        acc = reduce(lo, mid, hi);
        p += 128;
        n -= 8;
    }
    for (; n > 0; n--, p += 16) acc = gfmul(veorq_u8(acc, rev16(vld1q_u8(p))), hp[0]);
    vst1q_u8(y, rev16(acc));
}
#endif
