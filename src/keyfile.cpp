// OpenSSH private key reader (the openssh-key-v1 container of OpenSSH's
// PROTOCOL.key), base64 (RFC 4648 section 4), signature checks over SSH
// public-key blobs (RFC 4253 section 6.6, RFC 8332, RFC 8709) and host-key
// fingerprints.
#include "keyfile.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bcrypt.h"
#include "crypto/crypto.h"

namespace {

constexpr char KEY_BEGIN[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char KEY_END[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr size_t KEY_BEGIN_LEN = sizeof KEY_BEGIN - 1;
static_assert(KEY_BEGIN_LEN == 35 && sizeof KEY_END - 1 == 33, "armour markers");
constexpr uint8_t KEY_MAGIC[15] = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                   'k', 'e', 'y', '-', 'v', '1', 0};
constexpr size_t KDF_KEY_LEN = 48;      // AES-256 key, then the initial counter block
constexpr size_t BCRYPT_SALT_MAX = 64;
constexpr uint32_t BCRYPT_ROUNDS_MAX = 4096;
constexpr size_t RSA_N_MIN = 256;       // 2048 bits
constexpr size_t RSA_N_MAX = 1024;      // 8192 bits

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

__attribute__((format(printf, 3, 4))) int set_msg(char *msg, size_t msg_size, const char *fmt, ...)
{
    if (msg && msg_size > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, msg_size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Value 0..63 of a base64 character, or -1. The text of an unencrypted key is
// secret, so no table is indexed by the character; the callers branch only on
// skipped and invalid characters, whose places are public layout.
int b64_value(uint8_t c)
{
    int ch = c;
    int v = -1;
    v += (((64 - ch) & (ch - 91)) >> 8) & (ch - 64);   // 'A'..'Z' -> 0..25
    v += (((96 - ch) & (ch - 123)) >> 8) & (ch - 70);  // 'a'..'z' -> 26..51
    v += (((47 - ch) & (ch - 58)) >> 8) & (ch + 5);    // '0'..'9' -> 52..61
    v += (((42 - ch) & (ch - 44)) >> 8) & 63;          // '+' -> 62
    v += (((46 - ch) & (ch - 48)) >> 8) & 64;          // '/' -> 63
    return v;
}

bool bytes_are(const uint8_t *p, size_t n, const char *text)
{
    size_t tl = strlen(text);
    return n == tl && memcmp(p, text, n) == 0;
}

}  // namespace

int b64_decode(const char *in, size_t in_len, uint8_t *out, size_t out_size)
{
    if (out_size > size_t(INT_MAX)) out_size = size_t(INT_MAX);
    uint32_t acc = 0;
    unsigned bits = 0;
    size_t n = 0;
    int rc = -1;
    for (size_t i = 0; i < in_len; i++) {
        uint8_t c = uint8_t(in[i]);
        if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        int v = b64_value(c);
        if (v < 0) goto done;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= out_size) goto done;
            out[n++] = uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    rc = int(n);
done:
    ko_wipe(&acc, sizeof acc);
    return rc;
}

int b64_encode(const uint8_t *in, size_t in_len, char *out, size_t out_size)
{
    if (out_size == 0 || in_len > size_t(INT_MAX) / 4 * 3) return -1;
    size_t w = 0, i = 0;
    for (; in_len - i >= 3; i += 3) {
        if (w + 4 >= out_size) return -1;
        uint32_t g = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out[w++] = B64[(g >> 18) & 63];
        out[w++] = B64[(g >> 12) & 63];
        out[w++] = B64[(g >> 6) & 63];
        out[w++] = B64[g & 63];
    }
    size_t rest = in_len - i;
    if (rest > 0) {
        if (w + 4 >= out_size) return -1;
        uint32_t g = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        out[w++] = B64[(g >> 18) & 63];
        out[w++] = B64[(g >> 12) & 63];
        out[w++] = rest == 2 ? B64[(g >> 6) & 63] : '=';
        out[w++] = '=';
    }
    out[w] = 0;
    return int(w);
}

void key_fingerprint(const uint8_t *blob, size_t blob_len, char *out, size_t out_size)
{
    // public: host key blob and its digest
    uint8_t digest[32];
    char text[64];
    ko_sha256(blob, blob_len, digest);
    int n = b64_encode(digest, sizeof digest, text, sizeof text);
    if (n < 0) n = 0;
    while (n > 0 && text[n - 1] == '=') text[--n] = 0;
    if (out && out_size > 0) snprintf(out, out_size, "SHA256:%s", text);
}

int key_verify(const uint8_t *key_blob, size_t key_len, const char *expected_alg,
               const uint8_t *sig_blob, size_t sig_len, const uint8_t *data, size_t data_len)
{
    if (!key_blob || !expected_alg || !sig_blob || (!data && data_len > 0)) return -1;
    rbuf kr, sr;
    rb_init(&kr, key_blob, key_len);
    rb_init(&sr, sig_blob, sig_len);
    char key_type[32], sig_alg[32];
    size_t sig_n = 0;
    if (rb_cstr(&kr, key_type, sizeof key_type) != 0) return -1;   // key type
    if (rb_cstr(&sr, sig_alg, sizeof sig_alg) != 0) return -1;     // signature algorithm
    if (strcmp(sig_alg, expected_alg) != 0) return -1;
    const uint8_t *sig = rb_str(&sr, &sig_n);                      // signature bytes
    if (!sig || rb_left(&sr) != 0) return -1;

    // RFC 8709 section 6: string "ssh-ed25519", string 32-byte key; 64-byte signature.
    if (strcmp(key_type, "ssh-ed25519") == 0 && strcmp(expected_alg, "ssh-ed25519") == 0) {
        size_t pub_n = 0;
        const uint8_t *pub = rb_str(&kr, &pub_n);                  // public key
        if (!pub || pub_n != 32 || sig_n != 64) return -1;
        return ko_ed25519_check(sig, pub, data, data_len) == 0 ? 0 : -1;
    }
    // RFC 8332 section 3: an "ssh-rsa" key under rsa-sha2-256 or rsa-sha2-512 only.
    int hash_sel;
    if (strcmp(expected_alg, "rsa-sha2-256") == 0)
        hash_sel = 256;
    else if (strcmp(expected_alg, "rsa-sha2-512") == 0)
        hash_sel = 512;
    else
        return -1;
    if (strcmp(key_type, "ssh-rsa") != 0) return -1;
    size_t e_n = 0, n_n = 0;
    const uint8_t *e = rb_mpint(&kr, &e_n);                        // e
    const uint8_t *n = rb_mpint(&kr, &n_n);                        // n
    if (kr.err || !e || !n) return -1;
    // RFC 8017 section 3.1: e is odd and at least 3. e = 1 would make the
    // encoded message its own signature. Public data.
    while (e_n > 0 && e[0] == 0) e++, e_n--;
    if (e_n == 0 || (e[e_n - 1] & 1) == 0 || (e_n == 1 && e[0] < 3)) return -1;
    return ko_rsa_verify(n, n_n, e, e_n, hash_sel, data, data_len, sig, sig_n) == 0 ? 0 : -1;
}

int decrypt_priv(const uint8_t *kdf, size_t kdf_len, const uint8_t *kdf_opts, size_t kdf_opts_len,
                 uint8_t *priv, size_t priv_len, const char *passphrase, char *msg,
                 size_t msg_size)
{
    uint8_t dk[KDF_KEY_LEN];
    ko_aesctr_ctx ctr;
    int rc = -1;

    if (bytes_are(kdf, kdf_len, "bcrypt")) {
        // PROTOCOL.key: KDF options are string salt, uint32 rounds
        rbuf o;
        rb_init(&o, kdf_opts, kdf_opts_len);
        size_t salt_len = 0;
        const uint8_t *salt = rb_str(&o, &salt_len);               // salt
        uint32_t rounds = rb_u32(&o);                              // rounds
        if (o.err || !salt || salt_len == 0 || salt_len > BCRYPT_SALT_MAX)
            return set_msg(msg, msg_size, "bad bcrypt KDF params");
        if (rounds < 1 || rounds > BCRYPT_ROUNDS_MAX)
            return set_msg(msg, msg_size, "bad bcrypt rounds");
        if (!passphrase || passphrase[0] == 0)
            return set_msg(msg, msg_size, "key is encrypted: passphrase required");
        if (bcrypt_pbkdf(passphrase, strlen(passphrase), salt, salt_len, dk, sizeof dk, rounds) != 0) {
            set_msg(msg, msg_size, "bcrypt_pbkdf failed");
            goto done;
        }
        ko_aesctr_init(&ctr, dk, 256, dk + 32);
        ko_aesctr_xor(&ctr, priv, priv_len);
        rc = 0;
        goto done;
    }
    if (bytes_are(kdf, kdf_len, "none")) return 0;
    return set_msg(msg, msg_size, "unsupported KDF (only none/bcrypt)");
done:
    ko_wipe(dk, sizeof dk);
    ko_wipe(&ctr, sizeof ctr);
    return rc;
}

int key_parse_private(const char *text, const char *want_type, const char *passphrase, user_key *k,
                      char *msg, size_t msg_size)
{
    uint8_t *work = nullptr;   // decoded file: holds the plain private section of an unencrypted key
    size_t work_len = 0;
    uint8_t *priv = nullptr;   // private-section copy, decrypted in place
    size_t priv_len = 0;
    wbuf blob;
    const char *want = want_type ? want_type : "";
    int rc = -1;

    wb_init(&blob, 0);
    if (!k) {
        set_msg(msg, msg_size, "oom");
        return -1;
    }
    memset(k, 0, sizeof *k);
    work = static_cast<uint8_t *>(malloc(KEY_TEXT_DECODED_MAX));
    if (!work) {
        set_msg(msg, msg_size, "oom");
        goto done;
    }

    {
        // Armour: everything before the begin marker and after the end marker is ignored.
        const char *begin = text ? strstr(text, KEY_BEGIN) : nullptr;
        const char *body = begin ? begin + KEY_BEGIN_LEN : nullptr;
        const char *end = body ? strstr(body, KEY_END) : nullptr;
        int n = end && end > body ? b64_decode(body, size_t(end - body), work, KEY_TEXT_DECODED_MAX)
                                  : -1;
        if (n <= 0) {
            if (n < 0) ko_wipe(work, KEY_TEXT_DECODED_MAX);   // a failed decode may have written any amount
            set_msg(msg, msg_size, "not an OPENSSH PRIVATE KEY block");
            goto done;
        }
        work_len = size_t(n);
    }

    {
        // openssh-key-v1 container (OpenSSH PROTOCOL.key)
        rbuf r;
        rb_init(&r, work, work_len);
        const uint8_t *magic = rb_raw(&r, sizeof KEY_MAGIC);       // "openssh-key-v1\0"
        if (!magic || memcmp(magic, KEY_MAGIC, sizeof KEY_MAGIC) != 0) {
            set_msg(msg, msg_size, "not an openssh-key-v1 file");
            goto done;
        }
        size_t cipher_len = 0, kdf_len = 0, opts_len = 0, pub_len = 0, sec_len = 0;
        const uint8_t *cipher = rb_str(&r, &cipher_len);           // string ciphername
        const uint8_t *kdf = rb_str(&r, &kdf_len);                 // string kdfname
        const uint8_t *opts = rb_str(&r, &opts_len);               // string kdfoptions
        if (r.err || cipher_len > 31 || kdf_len > 32) {
            set_msg(msg, msg_size, "truncated key header");
            goto done;
        }
        if (!bytes_are(cipher, cipher_len, "none") && !bytes_are(cipher, cipher_len, "aes256-ctr")) {
            char name[32];
            memcpy(name, cipher, cipher_len);
            name[cipher_len] = 0;
            set_msg(msg, msg_size, "unsupported cipher '%s' (only none/aes256-ctr)", name);
            goto done;
        }
        uint32_t nkeys = rb_u32(&r);                               // uint32 number of keys
        if (r.err || nkeys != 1) {
            set_msg(msg, msg_size, "exactly one key expected");
            goto done;
        }
        rb_str(&r, &pub_len);                                      // string publickey1 (unused)
        const uint8_t *sec = rb_str(&r, &sec_len);                 // string private section
        if (r.err) {
            set_msg(msg, msg_size, "truncated key file");
            goto done;
        }
        priv_len = sec_len;
        priv = static_cast<uint8_t *>(malloc(sec_len ? sec_len : 1));
        if (!priv) {
            priv_len = 0;
            set_msg(msg, msg_size, "oom");
            goto done;
        }
        memcpy(priv, sec, sec_len);
        // The KDF name alone drives decryption; the cipher name only admits the file.
        if (decrypt_priv(kdf, kdf_len, opts, opts_len, priv, priv_len, passphrase, msg, msg_size) != 0)
            goto done;
    }

    {
        // Private section: uint32 check1, uint32 check2, then one key (OpenSSH PROTOCOL.key)
        rbuf p;
        rb_init(&p, priv, priv_len);
        // A section too short for both reads them as 0 and fails at the key type.
        uint32_t check1 = 0, check2 = 0;
        if (rb_left(&p) >= 8) {
            check1 = rb_u32(&p);                                   // checkint
            check2 = rb_u32(&p);                                   // checkint
        } else {
            p.err = 1;
        }
        if (check1 != check2) {
            set_msg(msg, msg_size, "check ints differ (wrong passphrase or corrupt)");
            goto done;
        }
        char key_type[64];
        int got = rb_cstr(&p, key_type, sizeof key_type) == 0;
        if (got && !want_type && (strcmp(key_type, "ssh-ed25519") == 0 || strcmp(key_type, "ssh-rsa") == 0))
            want = key_type;   // either type: the file's own
        else if (!want_type)
            want = "ssh-rsa";  // the message names the last type tried, as before
        if (!got || strcmp(key_type, want) != 0 ||
            (strcmp(want, "ssh-ed25519") != 0 && strcmp(want, "ssh-rsa") != 0)) {
            set_msg(msg, msg_size, "key type is not %s", want);
            goto done;
        }
        if (strcmp(want, "ssh-ed25519") == 0) {
            size_t pub_n = 0, sec_n = 0;
            const uint8_t *pub = rb_str(&p, &pub_n);               // string ENC(A)
            if (!pub || pub_n != 32) {
                set_msg(msg, msg_size, "bad ed25519 public");
                goto done;
            }
            const uint8_t *secret = rb_str(&p, &sec_n);            // string k || ENC(A)
            if (!secret || sec_n != 64) {
                set_msg(msg, msg_size, "bad ed25519 secret");
                goto done;
            }
            k->type = KEY_TYPE_ED25519;
            memcpy(k->ed_pub, pub, 32);
            memcpy(k->ed_sec, secret, 64);
            // The public key must be the seed's own (RFC 8032 section 5.1.5):
            // derived here and compared with both stored copies, which are public.
            uint8_t derived_sec[64], derived_pub[32];
            ko_ed25519_key_pair(derived_sec, derived_pub, secret);
            int pub_ok = memcmp(secret + 32, pub, 32) == 0 && memcmp(derived_pub, pub, 32) == 0;
            ko_wipe(derived_sec, sizeof derived_sec);
            if (!pub_ok) {
                set_msg(msg, msg_size, "ed25519 secret/public mismatch");
                goto done;
            }
            wb_cstr(&blob, "ssh-ed25519");                         // key type
            wb_str(&blob, pub, 32);                                // public key
        } else {
            size_t n_n = 0, e_n = 0, d_n = 0;
            const uint8_t *n = rb_mpint(&p, &n_n);                 // mpint n
            const uint8_t *e = rb_mpint(&p, &e_n);                 // mpint e
            const uint8_t *d = rb_mpint(&p, &d_n);                 // mpint d
            size_t iqmp_n = 0, p_n = 0, q_n = 0;
            const uint8_t *iqmp = rb_mpint(&p, &iqmp_n);           // mpint iqmp
            const uint8_t *pp = rb_mpint(&p, &p_n);                // mpint p
            const uint8_t *qq = rb_mpint(&p, &q_n);                // mpint q
            if (p.err || !n || !e || !d || !iqmp || !pp || !qq) {
                set_msg(msg, msg_size, "bad rsa key");
                goto done;
            }
            if (n_n < RSA_N_MIN || n_n > RSA_N_MAX) {
                set_msg(msg, msg_size, "rsa key must be 2048..8192 bits");
                goto done;
            }
            k->type = KEY_TYPE_RSA;
            k->rsa_n = static_cast<uint8_t *>(malloc(n_n));
            if (!k->rsa_n) {
                set_msg(msg, msg_size, "oom");
                goto done;
            }
            memcpy(k->rsa_n, n, n_n);
            k->rsa_n_len = n_n;
            k->rsa_e = static_cast<uint8_t *>(malloc(e_n ? e_n : 1));
            if (!k->rsa_e) {
                set_msg(msg, msg_size, "oom");
                goto done;
            }
            memcpy(k->rsa_e, e, e_n);
            k->rsa_e_len = e_n;
            k->rsa_d = static_cast<uint8_t *>(malloc(d_n ? d_n : 1));
            if (!k->rsa_d) {
                set_msg(msg, msg_size, "oom");
                goto done;
            }
            memcpy(k->rsa_d, d, d_n);
            k->rsa_d_len = d_n;
            k->rsa_p = static_cast<uint8_t *>(malloc(p_n ? p_n : 1));
            k->rsa_q = static_cast<uint8_t *>(malloc(q_n ? q_n : 1));
            k->rsa_iqmp = static_cast<uint8_t *>(malloc(iqmp_n ? iqmp_n : 1));
            if (!k->rsa_p || !k->rsa_q || !k->rsa_iqmp) {
                set_msg(msg, msg_size, "oom");
                goto done;
            }
            memcpy(k->rsa_p, pp, p_n);
            k->rsa_p_len = p_n;
            memcpy(k->rsa_q, qq, q_n);
            k->rsa_q_len = q_n;
            memcpy(k->rsa_iqmp, iqmp, iqmp_n);
            k->rsa_iqmp_len = iqmp_n;
            wb_cstr(&blob, "ssh-rsa");                             // key type
            wb_mpint(&blob, e, e_n);                               // e
            wb_mpint(&blob, n, n_n);                               // n
        }
    }

    if (blob.err) {
        set_msg(msg, msg_size, "oom");
        goto done;
    }
    if (blob.len > KEY_BLOB_MAX) {
        set_msg(msg, msg_size, k->type == KEY_TYPE_ED25519 ? "blob too large" : "rsa key too large");
        goto done;
    }
    memcpy(k->pub_blob, blob.data, blob.len);
    k->pub_blob_len = blob.len;
    rc = 0;

done:
    wb_free(&blob);
    ko_free_wiped(priv, priv_len);
    ko_free_wiped(work, work_len);
    if (rc != 0 && k) key_free(k);   // no half-parsed secret outlives the call
    return rc;
}
