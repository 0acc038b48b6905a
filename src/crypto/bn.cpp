// Fixed-size unsigned big integers (260 limbs of 32 bits) and modular
// exponentiation by Montgomery multiplication with an odd modulus.
#include <stdlib.h>
#include <string.h>

#include "crypto.h"

constexpr size_t BN_MAX_BYTES = KO_BN_LIMBS * 4;   // 1040
constexpr size_t MODEXP_SLOT = KO_BN_LIMBS;        // limbs per work slot
constexpr size_t MODEXP_SCRATCH = KO_BN_LIMBS + 2;
constexpr size_t MODEXP_AREA = (6 * MODEXP_SLOT + MODEXP_SCRATCH) * 4;
static_assert(MODEXP_AREA == 7288, "modexp work area");

static void bn_trim(ko_bn *a)
{
    while (a->used > 0 && a->limbs[a->used - 1] == 0) a->used--;
}

int ko_bn_from_bytes(ko_bn *r, const uint8_t *p, size_t n)
{
    while (n > 0 && p[0] == 0) {
        p++;
        n--;
    }
    if (n > BN_MAX_BYTES) return -1;
    memset(r, 0, sizeof *r);
    for (size_t i = 0; i < n; i++) r->limbs[i / 4] |= (uint32_t)p[n - 1 - i] << (8 * (i % 4));
    r->used = (int32_t)((n + 3) / 4);
    bn_trim(r);
    return 0;
}

size_t ko_bn_bits(const ko_bn *a)
{
    if (a->used == 0) return 0;
    uint32_t top = a->limbs[a->used - 1];
    size_t b = 0;
    while (top) {
        b++;
        top >>= 1;
    }
    return 32 * (size_t)(a->used - 1) + b;
}

size_t ko_bn_bytes(const ko_bn *a)
{
    return (ko_bn_bits(a) + 7) / 8;
}

void ko_bn_to_bytes(const ko_bn *a, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        size_t limb = i / 4;
        uint8_t b = 0;
        if (limb < (size_t)a->used) b = (uint8_t)(a->limbs[limb] >> (8 * (i % 4)));
        out[n - 1 - i] = b;
    }
}

int ko_bn_cmp(const ko_bn *a, const ko_bn *b)
{
    if (a->used != b->used) return a->used > b->used ? 1 : -1;
    for (int i = a->used - 1; i >= 0; i--)
        if (a->limbs[i] != b->limbs[i]) return a->limbs[i] > b->limbs[i] ? 1 : -1;
    return 0;
}

int ko_bn_is_zero(const ko_bn *a)
{
    return a->used == 0 ? 1 : 0;
}

void ko_bn_set_u32(ko_bn *r, uint32_t v)
{
    memset(r, 0, sizeof *r);
    r->limbs[0] = v;
    r->used = v ? 1 : 0;
}

void ko_bn_sub_u32(ko_bn *a, uint32_t v)
{
    uint64_t borrow = v;
    for (int i = 0; i < a->used && borrow; i++) {
        uint64_t d = (uint64_t)a->limbs[i] - borrow;
        a->limbs[i] = (uint32_t)d;
        borrow = (d >> 63) & 1;   // wrapped: borrow one from the next limb
    }
    bn_trim(a);
}

// out = a * b / R mod m, R = 2^(32n): coarsely integrated operand scanning
// (Koc, Acar, Kaliski 1996). a and b below m, n limbs each; t has n + 2 limbs.
// out is written only at the end, so it may be a or b. Constant time in a, b.
static void mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *m,
                     size_t n, uint32_t n0inv, uint32_t *t)
{
    memset(t, 0, (n + 2) * 4);
    for (size_t i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < n; j++) {
            uint64_t s = (uint64_t)t[j] + (uint64_t)a[j] * b[i] + carry;
            t[j] = (uint32_t)s;
            carry = s >> 32;
        }
        uint64_t s = (uint64_t)t[n] + carry;
        t[n] = (uint32_t)s;
        t[n + 1] += (uint32_t)(s >> 32);
        uint32_t u = t[0] * n0inv;
        s = (uint64_t)t[0] + (uint64_t)m[0] * u;
        carry = s >> 32;
        for (size_t j = 1; j < n; j++) {
            s = (uint64_t)t[j] + (uint64_t)m[j] * u + carry;
            t[j - 1] = (uint32_t)s;
            carry = s >> 32;
        }
        s = (uint64_t)t[n] + carry;
        t[n - 1] = (uint32_t)s;
        t[n] = t[n + 1] + (uint32_t)(s >> 32);
        t[n + 1] = 0;
    }
    // t < 2m: take t - m when t >= m, chosen by mask over all n limbs. a and b
    // are no longer read, so out holds the difference.
    uint32_t borrow = 0;
    for (size_t j = 0; j < n; j++) {
        uint64_t d = (uint64_t)t[j] - m[j] - borrow;
        out[j] = (uint32_t)d;
        borrow = (uint32_t)(d >> 63);
    }
    uint32_t take_diff = (uint32_t)(t[n] != 0) | (borrow ^ 1);
    uint32_t mask = 0 - take_diff;
    for (size_t j = 0; j < n; j++) out[j] = (out[j] & mask) | (t[j] & ~mask);
}

// x = 2x mod m for x < m, by mask; d is a scratch of n limbs.
static void mod_double(uint32_t *x, const uint32_t *m, size_t n, uint32_t *d)
{
    uint32_t top = 0;
    for (size_t j = 0; j < n; j++) {
        uint32_t v = x[j];
        x[j] = v << 1 | top;
        top = v >> 31;
    }
    uint32_t borrow = 0;
    for (size_t j = 0; j < n; j++) {
        uint64_t s = (uint64_t)x[j] - m[j] - borrow;
        d[j] = (uint32_t)s;
        borrow = (uint32_t)(s >> 63);
    }
    uint32_t mask = 0 - (top | (borrow ^ 1));
    for (size_t j = 0; j < n; j++) x[j] = (d[j] & mask) | (x[j] & ~mask);
}

int ko_bn_modexp(ko_bn *r, const ko_bn *base, const ko_bn *exp, const ko_bn *mod)
{
    if (mod->used == 0 || (mod->limbs[0] & 1) == 0) return -1;
    if (ko_bn_cmp(base, mod) >= 0) return -1;   // public: a base below the modulus is the contract
    uint32_t *w = (uint32_t *)calloc(1, MODEXP_AREA);
    if (!w) return -1;
    uint32_t *rr = w;                       // R^2 mod m
    uint32_t *bm = w + MODEXP_SLOT;         // base in Montgomery form
    uint32_t *acc = w + 2 * MODEXP_SLOT;    // accumulator
    uint32_t *prod = w + 3 * MODEXP_SLOT;   // accumulator times base
    uint32_t *one = w + 4 * MODEXP_SLOT;    // the constant 1
    uint32_t *bc = w + 5 * MODEXP_SLOT;     // copy of the base
    uint32_t *t = w + 6 * MODEXP_SLOT;      // scratch of every product, n + 2 limbs
    const size_t n = (size_t)mod->used;
    const uint32_t *m = mod->limbs;

    // n' = -m0^-1 mod 2^32 by Newton's iteration: each step doubles the
    // correct low bits (2 - m0 is right mod 4 for odd m0)
    uint32_t m0 = m[0];
    uint32_t x = 2 - m0;
    for (int i = 0; i < 3; i++) x = x * (2 - m0 * x);
    uint32_t n0inv = x * (m0 * x - 2);

    // R^2 mod m: 1 doubled 64n times; prod serves as the subtraction scratch
    acc[0] = 1;
    for (size_t i = 0; i < 64 * n; i++) mod_double(acc, m, n, prod);
    memcpy(rr, acc, n * 4);

    memcpy(bc, base->limbs, (size_t)base->used * 4);
    one[0] = 1;
    mont_mul(bm, bc, rr, m, n, n0inv, t);
    mont_mul(acc, one, rr, m, n, n0inv, t);   // R mod m, the Montgomery form of 1

    // left-to-right square and multiply: both products for every bit, the bit
    // only selects which one the accumulator keeps
    for (size_t i = ko_bn_bits(exp); i-- > 0;) {
        mont_mul(acc, acc, acc, m, n, n0inv, t);
        mont_mul(prod, acc, bm, m, n, n0inv, t);
        uint32_t mask = 0 - ((exp->limbs[i / 32] >> (i % 32)) & 1);
        for (size_t j = 0; j < n; j++) acc[j] = (prod[j] & mask) | (acc[j] & ~mask);
    }
    mont_mul(acc, acc, one, m, n, n0inv, t);

    // the inputs are no longer read: r may be any of them. Trimmed by mask, so
    // that a secret result (a shared secret) leaks nothing through a branch.
    memset(r->limbs + n, 0, (KO_BN_LIMBS - n) * 4);
    memcpy(r->limbs, acc, n * 4);
    uint32_t used = 0;
    for (size_t j = 0; j < n; j++) {
        uint32_t nz = 0 - ((acc[j] | (0 - acc[j])) >> 31);   // all ones when acc[j] != 0
        used = (used & ~nz) | ((uint32_t)(j + 1) & nz);
    }
    r->used = (int32_t)used;
    ko_wipe(w, MODEXP_AREA);
    free(w);
    return 0;
}
