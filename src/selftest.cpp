// Known-answer self-test of the primitives: thirteen published vectors, run one
// after the other; a failure never stops the run.
#include <string.h>

#include "../include/korvic.h"
#include "client/conn.h"
#include "crypto/crypto.h"
#include "crypto/kat.h"

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Decodes hex text into out (room for cap bytes); returns the byte count.
static size_t unhex(const char *hex, uint8_t *out, size_t cap)
{
    size_t n = 0;
    while (hex[0] && hex[1] && n < cap) {
        out[n++] = (uint8_t)(hexval(hex[0]) << 4 | hexval(hex[1]));
        hex += 2;
    }
    return n;
}

// 1 when the n bytes at p equal the hex text
static int same(const uint8_t *p, size_t n, const char *hex)
{
    uint8_t want[64];
    if (strlen(hex) != 2 * n || n > sizeof want) return 0;
    unhex(hex, want, sizeof want);
    return memcmp(p, want, n) == 0;
}

void ko_selftest_set_err(const char *msg)
{
    set_err("%s", msg);
}

static int fail(const char *msg)
{
    ko_selftest_set_err(msg);
    return 1;
}

static int kat_sha256(void)
{
    uint8_t d[32];
    const char *m = KAT_SHA256[0].msg;
    ko_sha256((const uint8_t *)m, strlen(m), d);
    return same(d, 32, KAT_SHA256[0].digest);
}

static int kat_sha512(void)
{
    uint8_t d[64];
    const char *m = KAT_SHA512[0].msg;
    ko_sha512((const uint8_t *)m, strlen(m), d);
    return same(d, 64, KAT_SHA512[0].digest);
}

// The one-pass CTR + HMAC of aes-ctr packets against the keystream and the
// MAC taken in turn, in both orders, on a packet long enough for the pass.
static int ctr_hmac_agrees(void)
{
    static const uint8_t key[32] = {1}, iv[16] = {2}, mk[32] = {3}, pre[4] = {0, 0, 0, 7};
    uint8_t a[1040], b[1040], ma[32], mb[32];
    int ok = 1;
    for (int mac_first = 0; mac_first < 2; mac_first++) {
        for (size_t i = 0; i < sizeof a; i++) a[i] = b[i] = (uint8_t)(i * 31 + 7);
        ko_aesctr_ctx ca, cb;
        ko_aesctr_init(&ca, key, 256, iv);
        cb = ca;
        ko_hmac256_ctx h, x;
        ko_hmac256_init(&h, mk, sizeof mk);
        x = h;
        if (!mac_first) ko_aesctr_xor(&ca, a + 16, sizeof a - 16);
        ko_hmac256_update(&x, pre, sizeof pre);
        ko_hmac256_update(&x, a, sizeof a);
        ko_hmac256_final(&x, ma);
        if (mac_first) ko_aesctr_xor(&ca, a + 16, sizeof a - 16);
        ko_ctr_hmac256(&cb, &h, pre, b, sizeof b, 16, mac_first, mb);
        ok &= memcmp(a, b, sizeof a) == 0 && memcmp(ma, mb, sizeof ma) == 0;
        ko_wipe(&ca, sizeof ca);
        ko_wipe(&cb, sizeof cb);
        ko_wipe(&h, sizeof h);
    }
    return ok;
}

static int kat_hmac(void)
{
    const ko_hmac_kat &v = KAT_HMAC256[1];   // RFC 4231 test case 2
    uint8_t key[16], msg[64], mac[32];
    size_t klen = unhex(v.key, key, sizeof key), mlen = unhex(v.msg, msg, sizeof msg);
    ko_hmac256_ctx c;
    ko_hmac256_init(&c, key, klen);
    ko_hmac256_update(&c, msg, mlen);
    ko_hmac256_final(&c, mac);
    if (!ctr_hmac_agrees()) return 0;
    return same(mac, 32, v.mac);
}

static int kat_aes(const ko_aes_kat &v)
{
    uint8_t key[32], pt[16], ct[16];
    size_t klen = unhex(v.key, key, sizeof key);
    unhex(v.pt, pt, sizeof pt);
    ko_aes_key k;
    ko_aes_setkey(&k, key, (int)(8 * klen));
    ko_aes_encrypt(&k, pt, ct);
    ko_wipe(&k, sizeof k);
    return same(ct, 16, v.ct);
}

static int kat_gcm(void)
{
    const ko_gcm_kat &v = KAT_GCM[KAT_GCM_SELFTEST];
    uint8_t key[16], iv[12], data[64], tag[16];
    unhex(v.key, key, sizeof key);
    unhex(v.iv, iv, sizeof iv);
    unhex(v.pt, data, sizeof data);
    ko_gcm_ctx c;
    ko_gcm_init(&c, key, 128, iv);
    ko_gcm_seal(&c, nullptr, 0, data, sizeof data, tag);
    ko_wipe(&c, sizeof c);
    // the ciphertext first, the tag only when it matches
    return same(data, 64, v.ct) && same(tag, 16, v.tag);
}

static int kat_x25519(void)
{
    uint8_t priv[32], peer[32], shared[32];
    unhex(KAT_X25519_ALICE_PRIV, priv, sizeof priv);
    unhex(KAT_X25519_BOB_PUB, peer, sizeof peer);
    ko_x25519(shared, priv, peer);
    return same(shared, 32, KAT_X25519_SHARED);
}

static int kat_ed25519(void)
{
    static const uint8_t empty[1] = {0};   // the message is empty
    uint8_t seed[32], sec[64], pub[32], sig[64];
    unhex(KAT_ED25519_SEED, seed, sizeof seed);
    ko_ed25519_key_pair(sec, pub, seed);
    int ok = same(pub, 32, KAT_ED25519_PUB);
    if (ok) {
        ko_ed25519_sign(sig, sec, empty, 0);
        ok = same(sig, 64, KAT_ED25519_SIG) && ko_ed25519_check(sig, pub, empty, 0) == 0;
    }
    ko_wipe(sec, sizeof sec);
    return ok;
}

// The published block, first of a stream long enough for the wide paths
// (sixteen and eight blocks a pass), whose every block must equal the same
// block made alone.
static int kat_chacha20(void)
{
    uint8_t key[32] = {0}, nonce[8] = {0}, buf[1600] = {0}, one[64];
    ko_chacha20_djb(buf, buf, sizeof buf, key, nonce, 0);
    if (!same(buf, 64, KAT_CHACHA20_STREAM)) return 0;
    for (size_t i = 1; i < sizeof buf / 64; i++) {
        ko_chacha20_djb(one, nullptr, sizeof one, key, nonce, i);
        if (memcmp(one, buf + 64 * i, sizeof one) != 0) return 0;
    }
    return 1;
}

static int kat_poly1305(void)
{
    uint8_t key[32], tag[16];
    unhex(KAT_POLY1305_KEY, key, sizeof key);
    ko_poly1305(tag, (const uint8_t *)KAT_POLY1305_MSG, strlen(KAT_POLY1305_MSG), key);
    return same(tag, 16, KAT_POLY1305_TAG);
}

static int kat_sha3(void)
{
    const ko_sha3_kat &v = KAT_SHA3[1];   // "abc"
    const uint8_t *m = (const uint8_t *)v.msg;
    size_t n = strlen(v.msg);
    uint8_t d[64];
    ko_sha3_256(m, n, d);
    if (!same(d, 32, v.sha3_256)) return 0;
    ko_sha3_512(m, n, d);
    if (!same(d, 64, v.sha3_512)) return 0;
    ko_shake128(m, n, d, 32);
    if (!same(d, 32, v.shake128)) return 0;
    ko_shake256(m, n, d, 64);
    return same(d, 64, v.shake256);
}

// Key generation against the published seeds, then a round trip and an
// implicit rejection with the key made.
static int kat_mlkem768(void)
{
    uint8_t d[32], z[32], h[32], m[32], k1[32], k2[32], kbar[32];
    uint8_t ek[KO_MLKEM768_EK_LEN], dk[KO_MLKEM768_DK_LEN], ct[KO_MLKEM768_CT_LEN];
    ko_keccak j;
    int ok = 0;
    unhex(KAT_MLKEM_D, d, sizeof d);
    unhex(KAT_MLKEM_Z, z, sizeof z);
    memset(m, 0x5a, sizeof m);
    ko_mlkem768_keygen_derand(ek, dk, d, z);
    ko_sha3_256(ek, sizeof ek, h);
    if (!same(h, 32, KAT_MLKEM_H_EK)) goto done;
    ko_sha3_256(dk, sizeof dk, h);
    if (!same(h, 32, KAT_MLKEM_DK_SHA3)) goto done;
    if (ko_mlkem768_encaps_derand(ct, k1, ek, m) != 0 || ko_mlkem768_decaps(k2, ct, dk) != 0 ||
        !ko_ct_eq(k1, k2, sizeof k1))
        goto done;
    ct[0] ^= 1;   // K_bar = J(z || c) for a ciphertext that does not re-encrypt
    ko_shake256_init(&j);
    ko_keccak_absorb(&j, z, sizeof z);
    ko_keccak_absorb(&j, ct, sizeof ct);
    ko_keccak_squeeze(&j, kbar, sizeof kbar);
    ok = ko_mlkem768_decaps(k2, ct, dk) == 0 && ko_ct_eq(k2, kbar, sizeof k2);
done:
    ko_wipe(dk, sizeof dk);
    ko_wipe(k1, sizeof k1);
    ko_wipe(k2, sizeof k2);
    ko_wipe(&j, sizeof j);
    return ok;
}

static int kat_modexp(void)
{
    uint8_t mb[16], out[16];
    ko_bn m, b, e, r;
    unhex(KAT_MODEXP_MOD, mb, sizeof mb);
    if (ko_bn_from_bytes(&m, mb, sizeof mb) != 0) return 0;
    ko_bn_set_u32(&b, 3);
    ko_bn_set_u32(&e, 200);
    if (ko_bn_modexp(&r, &b, &e, &m) != 0) return 0;
    ko_bn_to_bytes(&r, out, sizeof out);
    return same(out, 16, KAT_MODEXP_RESULT);
}

int ko_selftest_kats(void)
{
    int failed = 0;
    if (!kat_sha256()) failed |= fail("selftest: sha256");
    if (!kat_sha512()) failed |= fail("selftest: sha512");
    if (!kat_hmac()) failed |= fail("selftest: hmac");
    if (!kat_aes(KAT_AES[0])) failed |= fail("selftest: aes128");   // FIPS-197 C.1
    if (!kat_aes(KAT_AES[2])) failed |= fail("selftest: aes256");   // FIPS-197 C.3
    if (!kat_gcm()) failed |= fail("selftest: gcm");
    if (!kat_x25519()) failed |= fail("selftest: x25519");
    if (!kat_ed25519()) failed |= fail("selftest: ed25519");
    if (!kat_chacha20()) failed |= fail("selftest: chacha20");
    if (!kat_poly1305()) failed |= fail("selftest: poly1305");
    if (!kat_sha3()) failed |= fail("selftest: sha3");
    if (!kat_mlkem768()) failed |= fail("selftest: mlkem768");
    if (!kat_modexp()) {   // the last test: nothing after it to run
        fail("selftest: modexp");
        return -9;
    }
    return failed ? -9 : 0;
}

extern "C" int korvic_selftest(void)
{
    c_init();
    return ko_selftest_kats();
}
