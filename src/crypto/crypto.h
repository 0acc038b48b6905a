// Cryptographic primitives: SHA-256, HMAC-SHA-256, the hash selector, AES with
// CTR and GCM, big integers, RSA PKCS#1 v1.5 signatures, and thin wrappers over
// libsodium for X25519, Ed25519, ChaCha20, Poly1305, SHA-512 and wiping.
// Every context belongs to its caller; nothing here keeps global state beyond
// constant tables.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- libsodium wrappers (defined in sodium.cpp, the only user of <sodium.h>) ----

// Picks libsodium's implementations for the processor (its processor check and
// the choosers of the three primitives used from it); once, before any other
// use (c_init runs it under pthread_once, test mains first thing). Returns 0.
int ko_sodium_init(void);

// Overwrites n bytes with zeros in a way the compiler may not remove.
void ko_wipe(void *p, size_t n);
// Wipes n bytes at p, then frees p (from malloc); a null p does nothing.
void ko_free_wiped(void *p, size_t n);

// X25519 public key of a 32-byte private scalar.
void ko_x25519_public_key(uint8_t pub[32], const uint8_t priv[32]);
// X25519 shared secret; all-zero for a low-order peer point (the caller checks).
void ko_x25519(uint8_t shared[32], const uint8_t priv[32], const uint8_t peer[32]);

// Ed25519: 0 when the signature is valid, -1 otherwise.
// Variable time: public inputs only (signature check).
int ko_ed25519_check(const uint8_t sig[64], const uint8_t pub[32], const uint8_t *msg, size_t n);
// Signs with the 64-byte secret (seed then public key, as OpenSSH stores it).
void ko_ed25519_sign(uint8_t sig[64], const uint8_t sec64[64], const uint8_t *msg, size_t n);
// Key pair from a 32-byte seed; sec64 is seed || public key.
void ko_ed25519_key_pair(uint8_t sec64[64], uint8_t pub[32], const uint8_t seed[32]);

// ChaCha20 with a 64-bit nonce and a 64-bit block counter: out = in xor keystream.
// in and out may be the same buffer; in may be null for the plain keystream.
void ko_chacha20_djb(uint8_t *out, const uint8_t *in, size_t n, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr);
// Poly1305 one-time authenticator.
void ko_poly1305(uint8_t tag[16], const uint8_t *msg, size_t n, const uint8_t key[32]);

// SHA-512 (libsodium's state kept opaque here).
struct ko_sha512_ctx {
    alignas(8) uint8_t opaque[256];
};
void ko_sha512_init(ko_sha512_ctx *c);
void ko_sha512_update(ko_sha512_ctx *c, const uint8_t *p, size_t n);
void ko_sha512_final(ko_sha512_ctx *c, uint8_t out[64]);
void ko_sha512(const uint8_t *p, size_t n, uint8_t out[64]);

// ---- SHA-256, HMAC-SHA-256, hash selector, comparison, random ----

struct ko_sha256_ctx {
    uint32_t state[8];
    uint64_t total;     // bytes absorbed so far
    uint8_t block[64];
    uint64_t fill;      // valid bytes in block, 0..63 between calls
};

struct ko_hmac256_ctx {
    ko_sha256_ctx inner;
    ko_sha256_ctx outer;
};

struct ko_hash {
    int use_sha512;
    union {
        ko_sha256_ctx s256;
        ko_sha512_ctx s512;
    } u;
};

void ko_sha256_init(ko_sha256_ctx *c);
void ko_sha256_update(ko_sha256_ctx *c, const uint8_t *p, size_t n);
void ko_sha256_final(ko_sha256_ctx *c, uint8_t out[32]);   // context not cleared
void ko_sha256(const uint8_t *p, size_t n, uint8_t out[32]);
// One SHA-256 compression of a 64-byte block into state; alone in its own file
// so that tests can link a replacement.
void ko_sha256_compress(uint32_t state[8], const uint8_t block[64]);

// HMAC-SHA-256 (RFC 2104). Constant time in the key and the data; the lengths
// are public. init hashes a key longer than 64 bytes first and wipes its key
// and pad blocks; final wipes the context.
void ko_hmac256_init(ko_hmac256_ctx *c, const uint8_t *key, size_t klen);
void ko_hmac256_update(ko_hmac256_ctx *c, const uint8_t *p, size_t n);
void ko_hmac256_final(ko_hmac256_ctx *c, uint8_t out[32]);

void ko_hash_init(ko_hash *h, int use_sha512);
void ko_hash_update(ko_hash *h, const uint8_t *p, size_t n);
void ko_hash_final(ko_hash *h, uint8_t *out);               // 32 or 64 bytes
size_t ko_hash_len(int use_sha512);                          // 64 when non-zero, else 32

// Constant time in the contents of a and b; n is public. 1 when equal, else 0.
int ko_ct_eq(const uint8_t *a, const uint8_t *b, size_t n);
// Fills buf from /dev/urandom (a descriptor of its own, closed before return).
// 0, or -1 on failure; the buffer is then not to be used.
int ko_random(uint8_t *buf, size_t n);

// ---- AES, CTR, GCM ----

struct ko_aes_key {
    uint32_t round_keys[60];
    int rounds;          // 10, 12 or 14
};

struct ko_aesctr_ctx {
    ko_aes_key key;
    uint8_t counter[16]; // next counter block, big-endian 128-bit number
    uint8_t stream[16];  // current keystream block
    int stream_pos;      // next byte of stream to use; 16 = used up
    int hw;              // 1: the processor's AES instructions (chosen at init)
};

struct ko_gcm_ctx {
    ko_aes_key key;
    uint64_t h_hi, h_lo; // hash subkey H = AES_K(0^128)
    uint8_t iv[12];      // fixed field (4) || invocation counter (8), RFC 5647
    int hw;              // 1: the processor's AES and carry-less multiply (chosen at init)
    alignas(16) uint8_t hw_h[8][16]; // hw: H^1..H^8 in the instructions' bit order
};

// Key expansion, FIPS-197 section 5.2; bits is 128, 192 or 256 (not checked).
// Constant time (SubWord is computed, not looked up).
void ko_aes_setkey(ko_aes_key *k, const uint8_t *key, int bits);
// One block, FIPS-197 byte order; in and out may be the same. Constant time:
// the processor's AES instructions where present, else the bitsliced cipher.
void ko_aes_encrypt(const ko_aes_key *k, const uint8_t in[16], uint8_t out[16]);
// The S-box, a constant built at compile time by the construction below.
const uint8_t *ko_aes_sbox(void);
// Runs the same S-box construction at run time (for tests).
void ko_aes_build_sbox(uint8_t out[256]);
// counter = iv, keystream used up.
void ko_aesctr_init(ko_aesctr_ctx *c, const uint8_t *key, int bits, const uint8_t iv[16]);
// XORs the keystream into buf in place; continues where the last call stopped.
void ko_aesctr_xor(ko_aesctr_ctx *c, uint8_t *buf, size_t n);
// An HMAC-SHA-256 of pre[0..4) || p[0..n) under the keyed states in mac (left
// as they are), and the keystream of ctr over p[from..n) in place: with
// mac_first the MAC covers p as given, else p after the keystream. The same
// as the two calls in that order; with both processor paths and a keystream
// at a block boundary, one pass over the packet.
void ko_ctr_hmac256(ko_aesctr_ctx *ctr, const ko_hmac256_ctx *mac, const uint8_t pre[4], uint8_t *p,
                    size_t n, size_t from, int mac_first, uint8_t out[32]);
// Key setup, H = AES_K(0), nonce = the first 12 bytes of iv.
void ko_gcm_init(ko_gcm_ctx *c, const uint8_t *key, int bits, const uint8_t *iv);
// Encrypts data in place, writes the tag, advances the invocation counter.
// GHASH is constant time in the data and H.
void ko_gcm_seal(ko_gcm_ctx *c, const uint8_t *aad, size_t aad_len, uint8_t *data, size_t n,
                 uint8_t tag[16]);
// 0 and the data decrypted in place, or -1 with nothing changed (nonce included).
int ko_gcm_open(ko_gcm_ctx *c, const uint8_t *aad, size_t aad_len, uint8_t *data, size_t n,
                const uint8_t tag[16]);

// ---- Big integers ----

constexpr int KO_BN_LIMBS = 260;
struct ko_bn {
    uint32_t limbs[KO_BN_LIMBS]; // least significant first
    int32_t used;                // significant limbs; 0 for zero
};
static_assert(sizeof(ko_bn) == 1044, "ko_bn layout");

// Big-endian bytes, leading zeros skipped. 0, or -1 (r untouched) when more
// than 1040 significant bytes.
int ko_bn_from_bytes(ko_bn *r, const uint8_t *p, size_t n);
size_t ko_bn_bytes(const ko_bn *a);                          // (bits + 7) / 8; 0 for zero
size_t ko_bn_bits(const ko_bn *a);                           // bit length; 0 for zero
// Exactly n bytes big-endian, left-padded with zeros; only the low n bytes
// when the value is longer.
void ko_bn_to_bytes(const ko_bn *a, uint8_t *out, size_t n);
// Variable time: public inputs only. -1, 0 or 1.
int ko_bn_cmp(const ko_bn *a, const ko_bn *b);
int ko_bn_is_zero(const ko_bn *a);
void ko_bn_set_u32(ko_bn *r, uint32_t v);
// a -= v with borrow, then trimmed (a must be at least v).
void ko_bn_sub_u32(ko_bn *a, uint32_t v);
// r = base^exp mod mod by Montgomery products; r may alias any input. -1 with
// r untouched for a zero or even modulus, base >= mod, or no memory.
// Constant time in the exponent's bits and the result; the exponent's bit
// length and the limb counts of the modulus and the base are public, their
// values are not branched on. Wipes its work area. 64-bit limbs where the
// compiler has 128-bit products, a fixed 4-bit window read by mask.
int ko_bn_modexp(ko_bn *r, const ko_bn *base, const ko_bn *exp, const ko_bn *mod);
// The same over the low bits bits of exp, whatever its length: for a secret
// exponent whose own bit length is not to show. base below mod is the
// caller's to ensure (not checked: the verdict would be a branch on secrets).
int ko_bn_modexp_bits(ko_bn *r, const ko_bn *base, const ko_bn *exp, size_t bits, const ko_bn *mod);

// The helpers of RSA signing by the Chinese remainder theorem. Each is
// constant time in the values; the lengths (used limb counts) are public.
// Operands below the modulus are the caller's to ensure (not checked; a value
// longer than the modulus is refused).
// r = a mod m for a non-zero m: one shift-and-subtract step per bit of a.
// 0, or -1 (r untouched) for a zero modulus or no memory.
int ko_bn_mod(ko_bn *r, const ko_bn *a, const ko_bn *m);
// r = a b mod m for an odd m and a, b < m; 0, or -1 with r untouched (even
// modulus, no memory).
int ko_bn_modmul(ko_bn *r, const ko_bn *a, const ko_bn *b, const ko_bn *m);
// r = a - b mod m for a, b < m; 0, or -1 with r untouched.
int ko_bn_modsub(ko_bn *r, const ko_bn *a, const ko_bn *b, const ko_bn *m);
// r = a + b c, the products over b_limbs and c_limbs limbs whatever the values;
// 0, or -1 (r untouched) when a length does not fit. r may alias a, b or c.
int ko_bn_mul_add(ko_bn *r, const ko_bn *a, const ko_bn *b, size_t b_limbs, const ko_bn *c,
                  size_t c_limbs);

// ---- RSA PKCS#1 v1.5 ----

// Variable time: public inputs only (signature check). 0 valid, -1 otherwise.
int ko_rsa_verify(const uint8_t *n, size_t nlen, const uint8_t *e, size_t elen, int hash_sel,
                  const uint8_t *msg, size_t msglen, const uint8_t *sig, size_t siglen);
// RSASSA-PKCS1-v1_5 (RFC 8017 section 8.2); hash_sel 512 is SHA-512, anything
// else SHA-256. Writes k bytes into out (at least 1024 bytes) only on success;
// returns k, or -1. d is secret; its work area is wiped.
int ko_rsa_sign(const uint8_t *n, size_t nlen, const uint8_t *d, size_t dlen, int hash_sel,
                const uint8_t *msg, size_t msglen, uint8_t *out);
// A private key as OpenSSH stores it, big-endian without leading zeros.
// p, q and iqmp (q^-1 mod p) may be null: then the signature comes from d.
struct ko_rsa_private {
    const uint8_t *n, *e, *d, *p, *q, *iqmp;
    size_t n_len, e_len, d_len, p_len, q_len, iqmp_len;
};
// As ko_rsa_sign, by the Chinese remainder theorem (Garner's formula,
// RFC 8017 section 5.1.2 with the exponents reduced mod p - 1 and q - 1).
// Every signature is checked with e before it is written: one that fails (a
// fault, or primes that do not match n) is made again from d and checked
// again; -1 when that fails too.
int ko_rsa_sign_key(const ko_rsa_private *k, int hash_sel, const uint8_t *msg, size_t msglen,
                    uint8_t *out);
// EMSA-PKCS1-v1_5 encoding (RFC 8017 section 9.2) of msg into k bytes; k >= 256.
void emsa_pkcs1(int hash_sel, const uint8_t *msg, size_t msglen, uint8_t *out, size_t k);

// ---- SHA-3 and SHAKE (sha3.cpp, FIPS 202) ----

constexpr size_t KO_SHA3_256_RATE = 136;
constexpr size_t KO_SHA3_512_RATE = 72;
constexpr size_t KO_SHAKE128_RATE = 168;
constexpr size_t KO_SHAKE256_RATE = 136;

// A Keccak sponge: absorb any number of times, then squeeze any number of
// times. Constant time in the data; lengths are public. The caller wipes it.
struct ko_keccak {
    uint64_t s[25];
    size_t rate;        // bytes per block
    size_t pos;         // byte position within the block
    uint8_t suffix;     // domain bits with the first padding bit
    uint8_t squeezing;
};

// Keccak-f[1600] on the 25 lanes (FIPS 202 section 3.3).
void ko_keccak_f1600(uint64_t s[25]);
void ko_sha3_256(const uint8_t *p, size_t n, uint8_t out[32]);
void ko_sha3_512(const uint8_t *p, size_t n, uint8_t out[64]);
void ko_shake128(const uint8_t *p, size_t n, uint8_t *out, size_t outlen);
void ko_shake256(const uint8_t *p, size_t n, uint8_t *out, size_t outlen);
// Incremental forms: SHA3 with a 32- or 64-byte digest, the two SHAKEs.
void ko_sha3_init(ko_keccak *k, size_t outlen);
void ko_shake128_init(ko_keccak *k);
void ko_shake256_init(ko_keccak *k);
// Absorbing after the first squeeze is ignored.
void ko_keccak_absorb(ko_keccak *k, const uint8_t *p, size_t n);
// The first squeeze pads; a SHA3 digest is its first 32 or 64 bytes.
void ko_keccak_squeeze(ko_keccak *k, uint8_t *out, size_t n);

// ---- ML-KEM-768 (mlkem768.cpp, FIPS 203) ----

constexpr size_t KO_MLKEM768_EK_LEN = 1184;   // encapsulation key
constexpr size_t KO_MLKEM768_DK_LEN = 2400;   // decapsulation key
constexpr size_t KO_MLKEM768_CT_LEN = 1088;   // ciphertext
constexpr size_t KO_MLKEM768_SS_LEN = 32;     // shared secret

// ML-KEM.KeyGen_internal (FIPS 203 algorithm 16) from the seeds d and z.
// Constant time in d and z; the caller wipes dk.
void ko_mlkem768_keygen_derand(uint8_t ek[1184], uint8_t dk[2400], const uint8_t d[32],
                               const uint8_t z[32]);
// ML-KEM.KeyGen (algorithm 19): fresh seeds from ko_random. 0, or -1 when the
// random source fails (nothing written then).
int ko_mlkem768_keygen(uint8_t ek[1184], uint8_t dk[2400]);
// ML-KEM.Encaps_internal (algorithm 17) with the message m. -1 when ek fails
// the modulus check of section 7.2 (nothing written), else 0. Constant time in m.
int ko_mlkem768_encaps_derand(uint8_t ct[1088], uint8_t ss[32], const uint8_t ek[1184],
                              const uint8_t m[32]);
// ML-KEM.Decaps_internal (algorithm 18): the shared secret, or on a ciphertext
// that does not re-encrypt the implicit-rejection secret J(z || c). Constant
// time in dk and in whether the ciphertext was accepted. -1 when dk fails the
// hash check of section 7.3 (ss then zero), else 0.
int ko_mlkem768_decaps(uint8_t ss[32], const uint8_t ct[1088], const uint8_t dk[2400]);

// ---- Known-answer self-test (selftest.cpp) ----

// Runs the thirteen known-answer tests: 0 when all pass, -9 when any fails (the
// last failure's message is left in the last-error text).
int ko_selftest_kats(void);
// Writes msg into the last-error text, cut to 511 bytes.
void ko_selftest_set_err(const char *msg);
