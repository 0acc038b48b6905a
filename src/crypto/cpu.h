// Processor paths for AES, GHASH and SHA-256. The capabilities are read once
// (CPUID on x86-64, getauxval(AT_HWCAP) on arm64, AT_HWCAP2 on 32-bit Arm) and kept; every context
// records at its set-up which path it runs, so one context never mixes two.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "crypto.h"

// 32-bit Arm has the paths where the build compiles them (CMakeLists.txt).
#if defined(__x86_64__) || defined(__aarch64__) || (defined(__arm__) && defined(KORVIC_ARM32_CRYPTO))
#define KO_HW 1
#else
#define KO_HW 0
#endif

enum : unsigned {
    KO_CPU_AES = 1,     // AES-NI (x86-64) or the ARMv8 AES instructions
    KO_CPU_CLMUL = 2,   // PCLMULQDQ (x86-64) or PMULL (arm64)
    KO_CPU_SHA256 = 4,  // SHA extensions (x86-64) or the ARMv8 SHA-256 instructions
    KO_CPU_AVX2 = 8,    // AVX2 with the operating system saving the YMM registers (x86-64)
    KO_CPU_AVX512 = 16, // AVX512F with the operating system saving the ZMM and mask registers (x86-64)
};

// The processor's capabilities, less those switched off by ko_cpu_limit.
unsigned ko_cpu(void);
// Restricts the paths used by contexts set up from now on to those in allowed
// (for tests that compare each path with the portable one); ~0u lifts it.
// Returns what the processor itself has.
unsigned ko_cpu_limit(unsigned allowed);

// ---- the portable path (aes.cpp, gcm.cpp) ----
// Encrypts n blocks of 16 bytes with the constant-time portable cipher; in and
// out may be the same.
void ko_aes_portable_blocks(const ko_aes_key *k, const uint8_t *in, uint8_t *out, size_t n);
// SubWord of the key expansion (FIPS-197 section 5.2), constant time.
uint32_t ko_aes_sub_word(uint32_t w);

// Counter mode over n whole blocks on the path hw picks (see ko_hw_aes_ctr).
void ko_aes_ctr_blocks(const ko_aes_key *k, int hw, uint8_t ctr[16], int wide, const uint8_t *in,
                       uint8_t *out, size_t n);

// The round constants of FIPS 180-4 section 4.2.2, and the portable rounds.
extern const uint32_t KO_SHA256_K[64];
void ko_sha256_portable(uint32_t state[8], const uint8_t block[64]);
// n whole blocks on the path ko_sha256_compress takes, in one call. Beside
// ko_sha256_compress in its file and referenced weakly, so that a program
// linking its own ko_sha256_compress leaves it out.
__attribute__((weak)) void ko_sha256_blocks(uint32_t state[8], const uint8_t *p, size_t n);

// ---- processor paths: each in its own file, built for its instructions ----
static inline uint64_t ko_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

static inline void ko_put_be64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// Counter mode over whole blocks: out = in xor AES(counter++), the counter a
// 128-bit (wide) or 32-bit (last four bytes, GCM) big-endian number.
// ctr is advanced by n. in and out may be the same.
void ko_hw_aes_ctr(const ko_aes_key *k, uint8_t ctr[16], int wide, const uint8_t *in, uint8_t *out,
                   size_t n);
void ko_hw_aes_block(const ko_aes_key *k, const uint8_t in[16], uint8_t out[16]);
// GHASH key powers H^1..H^8 from H (16 bytes, GCM order) into c->hw_h.
void ko_hw_ghash_init(ko_gcm_ctx *c, const uint8_t h[16]);
// y = GHASH update of y by the whole blocks p[0..16n).
void ko_hw_ghash(const ko_gcm_ctx *c, uint8_t y[16], const uint8_t *p, size_t n);
void ko_hw_sha256(uint32_t state[8], const uint8_t *p, size_t blocks);
// k passes, each one SHA-256 block from h + 64i into state, then the 128-bit
// counter mode over the four blocks c[64i..64i+64) in place; ctr is advanced
// by 4k (x86-64). The block hashed in a pass is read before that pass writes,
// so h and c may overlap as ko_ctr_hmac256 lays them out.
void ko_hw_ctr_sha256(const ko_aes_key *key, uint8_t ctr[16], uint8_t *c, uint32_t state[8],
                      const uint8_t *h, size_t k);
// ChaCha20 with a 64-bit counter and nonce over n bytes, n a multiple of 512
// (eight blocks a pass, AVX2): out = in xor key stream from block ctr on. in
// and out may be the same.
void ko_hw_chacha20_x8(uint8_t *out, const uint8_t *in, size_t n, const uint8_t key[32],
                       const uint8_t nonce[8], uint64_t ctr);
// The same over n a multiple of 1024, sixteen blocks a pass (AVX-512).
void ko_hw_chacha20_x16(uint8_t *out, const uint8_t *in, size_t n, const uint8_t key[32],
                        const uint8_t nonce[8], uint64_t ctr);
