// The one file that includes <sodium.h>: X25519, Ed25519, ChaCha20, Poly1305,
// SHA-512 and wiping, behind the ko_ names the rest of the library calls.
#include <sodium.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"
#include "crypto.h"

static_assert(sizeof(crypto_hash_sha512_state) <= sizeof(ko_sha512_ctx), "sha512 state size");
static_assert(alignof(crypto_hash_sha512_state) <= alignof(ko_sha512_ctx), "sha512 state align");

// libsodium's choosers of the processor's implementation, the part of
// sodium_init this library needs. sodium_init itself also sets up every other
// primitive libsodium has (BLAKE2b, Argon2, Salsa20, its random generator),
// and calling it would link all of them in. The processor check is a strong
// reference: it brings in the file that answers the choosers, whose own
// references to it are weak and would otherwise be left for the dynamic
// linker to bind to whatever libsodium the process holds. The choosers are
// weak: a libsodium without them keeps its portable implementations, which
// give the same results.
extern "C" {
int _sodium_runtime_get_cpu_features(void);
__attribute__((weak)) int _crypto_stream_chacha20_pick_best_implementation(void);
__attribute__((weak)) int _crypto_onetimeauth_poly1305_pick_best_implementation(void);
__attribute__((weak)) int _crypto_scalarmult_curve25519_pick_best_implementation(void);
}

// libsodium's primitives call sodium_misuse on a misuse of their interface
// (none of the calls here can make one); it lives beside sodium_init, so
// the library's own copy, which ends the process as libsodium's does, keeps
// that file out. Weak: a program that calls sodium_init itself gets
// libsodium's.
extern "C" __attribute__((weak, noreturn)) void sodium_misuse(void)
{
    abort();
}

int ko_sodium_init(void)
{
    (void)_sodium_runtime_get_cpu_features();   // what it could not learn counts as absent
    if (_crypto_stream_chacha20_pick_best_implementation)
        _crypto_stream_chacha20_pick_best_implementation();
    if (_crypto_onetimeauth_poly1305_pick_best_implementation)
        _crypto_onetimeauth_poly1305_pick_best_implementation();
    if (_crypto_scalarmult_curve25519_pick_best_implementation)
        _crypto_scalarmult_curve25519_pick_best_implementation();
    return 0;
}

void ko_wipe(void *p, size_t n)
{
    if (p && n) sodium_memzero(p, n);
}

void ko_free_wiped(void *p, size_t n)
{
    if (!p) return;
    ko_wipe(p, n);
    free(p);
}

void ko_x25519_public_key(uint8_t pub[32], const uint8_t priv[32])
{
    crypto_scalarmult_curve25519_base(pub, priv);
}

void ko_x25519(uint8_t shared[32], const uint8_t priv[32], const uint8_t peer[32])
{
    // libsodium returns -1 for a low-order point and, depending on the processor
    // path, leaves the output unwritten or zero: start from zeros, ignore the
    // result, and let the caller's all-zero check decide (no branch on it).
    memset(shared, 0, 32);
    int rc = crypto_scalarmult_curve25519(shared, priv, peer);
    (void)rc;
}

int ko_ed25519_check(const uint8_t sig[64], const uint8_t pub[32], const uint8_t *msg, size_t n)
{
    return crypto_sign_ed25519_verify_detached(sig, msg, n, pub) == 0 ? 0 : -1;
}

void ko_ed25519_sign(uint8_t sig[64], const uint8_t sec64[64], const uint8_t *msg, size_t n)
{
    crypto_sign_ed25519_detached(sig, nullptr, msg, n, sec64);
}

void ko_ed25519_key_pair(uint8_t sec64[64], uint8_t pub[32], const uint8_t seed[32])
{
    crypto_sign_ed25519_seed_keypair(pub, sec64, seed);
}

void ko_chacha20_djb(uint8_t *out, const uint8_t *in, size_t n, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr)
{
    if (n == 0) return;
    if (!in) {
        memset(out, 0, n);
        in = out;
    }
#if defined(__x86_64__)
    // whole groups of sixteen blocks (AVX-512), then of eight (AVX2)
    struct wide {
        unsigned cap;
        size_t group;
        void (*run)(uint8_t *, const uint8_t *, size_t, const uint8_t *, const uint8_t *, uint64_t);
    };
    static const wide paths[] = {
        {KO_CPU_AVX512, 1024, ko_hw_chacha20_x16},
        {KO_CPU_AVX2, 512, ko_hw_chacha20_x8},
    };
    for (const wide &w : paths) {
        if (n < w.group || !(ko_cpu() & w.cap)) continue;
        size_t whole = n - n % w.group;
        w.run(out, in, whole, key, nonce, ctr);
        ctr += whole / 64;
        out += whole;
        in += whole;
        n -= whole;
    }
    if (n == 0) return;
#endif
    crypto_stream_chacha20_xor_ic(out, in, n, nonce, ctr, key);
}

void ko_poly1305(uint8_t tag[16], const uint8_t *msg, size_t n, const uint8_t key[32])
{
    crypto_onetimeauth_poly1305(tag, msg, n, key);
}

void ko_sha512_init(ko_sha512_ctx *c)
{
    crypto_hash_sha512_init(reinterpret_cast<crypto_hash_sha512_state *>(c->opaque));
}

void ko_sha512_update(ko_sha512_ctx *c, const uint8_t *p, size_t n)
{
    crypto_hash_sha512_update(reinterpret_cast<crypto_hash_sha512_state *>(c->opaque), p, n);
}

void ko_sha512_final(ko_sha512_ctx *c, uint8_t out[64])
{
    crypto_hash_sha512_final(reinterpret_cast<crypto_hash_sha512_state *>(c->opaque), out);
}

void ko_sha512(const uint8_t *p, size_t n, uint8_t out[64])
{
    crypto_hash_sha512(out, p, n);
}
