// Key agreement and host authentication: curve25519-sha256 (RFC 8731) and
// diffie-hellman-group14-sha256 / group16-sha512 (RFC 8268 over the RFC 3526
// groups), the exchange hash of RFC 4253 section 8, the host key's signature,
// the client's NEWKEYS and the release of held messages.
#include <stdlib.h>
#include <string.h>

#include "../keyfile.h"
#include "conn.h"
#include "msg.h"

namespace {

constexpr char CLIENT_VERSION[] = "SSH-2.0-korvic_1.0";
constexpr size_t X25519_LEN = 32;
constexpr size_t HELD_RECORD_MAX = 262080;

// Generator 2 for both groups.
constexpr char kGroup14Hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
constexpr char kGroup16Hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";
static_assert(sizeof kGroup14Hex == 513 && sizeof kGroup16Hex == 1025, "RFC 3526 prime lengths");

ko_bn s_dh_p;   // the prime of the exchange in progress; the connection's thread only

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Replaces the contents of b with the mpint of the big-endian magnitude p,
// wiping the old contents first. 0, or -1 when b cannot grow.
int replace_mpint(wbuf *b, const uint8_t *p, size_t n)
{
    wb_free(b);
    wb_reset(b);
    wb_mpint(b, p, n);
    return b->err ? -1 : 0;
}

// Minimal big-endian bytes of a as an mpint into b. 0, or -1 for want of memory.
int bn_to_mpint(wbuf *b, const ko_bn *a)
{
    size_t len = ko_bn_bytes(a);
    uint8_t *tmp = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!tmp) return -1;
    ko_bn_to_bytes(a, tmp, len);
    int rc = replace_mpint(b, tmp, len);
    ko_wipe(tmp, len ? len : 1);
    free(tmp);
    return rc;
}

void send_x25519_init(conn &c)
{
    uint8_t priv[X25519_LEN];
    wbuf m;
    if (ko_random(priv, sizeof priv) != 0) {
        conn_disconnect(c, 2, "random source failed");
        goto done;
    }
    memcpy(c.x25519_private, priv, sizeof priv);
    ko_x25519_public_key(c.x25519_public, c.x25519_private);
    // SSH_MSG_KEX_ECDH_INIT, RFC 8731 section 3
    wb_init(&m, 0);
    wb_u8(&m, MSG_KEX_INIT);
    wb_str(&m, c.x25519_public, X25519_LEN);            // Q_C
    if (m.err)
        conn_lost(c, "out of memory");
    else
        send_raw_packet(c, m.data, m.len);
    wb_free(&m);
done:
    ko_wipe(priv, sizeof priv);
}

void send_dh_init(conn &c)
{
    uint8_t draw[64];
    size_t xlen = c.kex_kind == 3 ? 64 : 32;
    ko_bn two, e;
    wbuf m;
    const ko_bn *p = dh_modulus(c);
    wb_init(&m, 0);
    if (ko_random(draw, xlen) != 0) {
        conn_disconnect(c, 2, "random source failed");
        goto done;
    }
    draw[0] |= 1;   // the most significant byte is never zero
    ko_bn_from_bytes(&c.dh_private, draw, xlen);
    ko_bn_set_u32(&two, 2);
    if (ko_bn_modexp(&e, &two, &c.dh_private, p) != 0) {
        conn_disconnect(c, 3, "DH modexp failed");
        goto done;
    }
    if (bn_to_mpint(&c.dh_public, &e) != 0) {
        conn_disconnect(c, 2, "oom");
        goto done;
    }
    // SSH_MSG_KEXDH_INIT, RFC 4253 section 8
    wb_u8(&m, MSG_KEX_INIT);
    wb_put(&m, c.dh_public.data, c.dh_public.len);      // e
    if (m.err)
        conn_lost(c, "out of memory");
    else
        send_raw_packet(c, m.data, m.len);
done:
    wb_free(&m);
    ko_wipe(draw, sizeof draw);
    ko_wipe(&two, sizeof two);
    ko_wipe(&e, sizeof e);
}

// K = X25519(x, Q_S) into shared_secret. 0, or -1 after closing.
int agree_x25519(conn &c, const uint8_t *q_s, size_t q_s_len)
{
    static const uint8_t z[X25519_LEN] = {};
    uint8_t k[X25519_LEN];
    int rc = -1;
    if (q_s_len != X25519_LEN) {
        conn_disconnect(c, 3, "bad server curve25519 public key");
        goto done;
    }
    ko_x25519(k, c.x25519_private, q_s);
    if (ko_ct_eq(k, z, sizeof k)) {
        conn_disconnect(c, 3, "curve25519 shared secret is zero");
        goto done;
    }
    // RFC 8731 section 3.1: the 32 bytes as a big-endian unsigned number
    if (replace_mpint(&c.shared_secret, k, sizeof k) != 0) {
        conn_disconnect(c, 2, "oom");
        goto done;
    }
    rc = 0;
done:
    ko_wipe(k, sizeof k);
    return rc;
}

// K = f^x mod p into shared_secret. 0, or -1 after closing.
int agree_dh(conn &c, const uint8_t *f_bytes, size_t f_len)
{
    ko_bn f, k, one, p_minus_1;
    int rc = -1;
    const ko_bn *p = dh_modulus(c);
    ko_bn_set_u32(&one, 1);
    p_minus_1 = *p;
    if (!ko_bn_is_zero(&p_minus_1)) ko_bn_sub_u32(&p_minus_1, 1);   // a zero modulus refuses every f
    // RFC 4253 section 8 asks for f in [1, p-1]; 1 < f < p-1 is required
    // here, as RFC 8268 section 4 and NIST SP 800-56A section 5.6.2.3.1 do:
    // f = 1 or p-1 makes K 1 or +-1, which an observer knows. A set top bit
    // is a negative mpint (RFC 4251 section 5).
    if ((f_len > 0 && (f_bytes[0] & 0x80)) || ko_bn_from_bytes(&f, f_bytes, f_len) != 0 ||
        ko_bn_cmp(&f, &one) <= 0 || ko_bn_cmp(&f, &p_minus_1) >= 0) {
        conn_disconnect(c, 3, "bad DH f");
        goto done;
    }
    if (ko_bn_modexp(&k, &f, &c.dh_private, p) != 0) {
        conn_disconnect(c, 3, "DH modexp failed");
        goto done;
    }
    if (bn_to_mpint(&c.shared_secret, &k) != 0) {
        conn_disconnect(c, 2, "oom");
        goto done;
    }
    rc = 0;
done:
    ko_wipe(&f, sizeof f);
    ko_wipe(&k, sizeof k);
    // one and p_minus_1: public
    return rc;
}

}  // namespace

const ko_bn *dh_modulus(conn &c)
{
    const char *hex = c.kex_kind == 3 ? kGroup16Hex : kGroup14Hex;
    size_t digits = c.kex_kind == 3 ? sizeof kGroup16Hex - 1 : sizeof kGroup14Hex - 1;
    uint8_t bytes[512];
    memset(&s_dh_p, 0, sizeof s_dh_p);
    for (size_t i = 0; i < digits / 2; i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return &s_dh_p;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (ko_bn_from_bytes(&s_dh_p, bytes, digits / 2) != 0) memset(&s_dh_p, 0, sizeof s_dh_p);
    return &s_dh_p;
}

void hash_str(ko_hash *h, const uint8_t *p, size_t n)
{
    uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    ko_hash_update(h, len, sizeof len);
    ko_hash_update(h, p, n);
}

void send_kex_init(conn &c)
{
    if (c.kex_kind == 1)
        send_x25519_init(c);
    else if (c.kex_kind == KEX_MLKEM768X25519)
        send_hybrid_init(c);
    else
        send_dh_init(c);
}

int handle_kex_reply(conn &c, rbuf *r)
{
    if (!c.kex_in_progress || !c.kexinit_received || c.kex_reply_done) {
        conn_disconnect(c, 2, "unexpected KEX_REPLY");
        return -1;
    }
    // SSH_MSG_KEX_ECDH_REPLY (RFC 8731 section 3) / SSH_MSG_KEXDH_REPLY (RFC 4253 section 8)
    size_t ks_len = 0, val_len = 0, sig_len = 0;
    const uint8_t *ks = rb_str(r, &ks_len);             // K_S, server public host key
    const uint8_t *val = rb_str(r, &val_len);           // Q_S or f
    const uint8_t *sig = rb_str(r, &sig_len);           // signature of H
    if (r->err) {
        conn_disconnect(c, 2, "bad KEX_REPLY");
        return -1;
    }
    uint8_t ks_sha[32];   // public: digest of the host key blob
    ko_sha256(ks, ks_len, ks_sha);
    if (c.session_id_len != 0 && memcmp(ks_sha, c.first_hostkey_sha, sizeof ks_sha) != 0) {
        conn_disconnect(c, 1, "host key changed during re-exchange");
        return -1;
    }
    int rc = c.kex_kind == 1                    ? agree_x25519(c, val, val_len)
             : c.kex_kind == KEX_MLKEM768X25519 ? agree_hybrid(c, val, val_len)
                                                : agree_dh(c, val, val_len);
    if (rc != 0) return -1;

    // Exchange hash H, RFC 4253 section 8 and RFC 8731 section 3.1
    int use_sha512 = c.kex_kind == 3;
    ko_hash h;
    ko_hash_init(&h, use_sha512);
    hash_str(&h, reinterpret_cast<const uint8_t *>(CLIENT_VERSION), sizeof CLIENT_VERSION - 1);
    hash_str(&h, reinterpret_cast<const uint8_t *>(c.server_version), strlen(c.server_version));
    hash_str(&h, c.kexinit_ours.data, c.kexinit_ours.len);     // I_C
    hash_str(&h, c.kexinit_theirs.data, c.kexinit_theirs.len); // I_S
    hash_str(&h, ks, ks_len);                                  // K_S
    if (c.kex_kind == 1) {
        hash_str(&h, c.x25519_public, X25519_LEN);             // Q_C
        hash_str(&h, val, val_len);                            // Q_S
    } else if (c.kex_kind == KEX_MLKEM768X25519) {
        hash_hybrid_init(c, &h);                               // C_INIT
        hash_str(&h, val, val_len);                            // S_REPLY
    } else {
        ko_hash_update(&h, c.dh_public.data, c.dh_public.len); // e, already an mpint
        hash_str(&h, val, val_len);                            // f as the server encoded it
    }
    ko_hash_update(&h, c.shared_secret.data, c.shared_secret.len);  // K, already encoded
    ko_hash_final(&h, c.exchange_hash);
    ko_wipe(&h, sizeof h);
    c.exchange_hash_len = ko_hash_len(use_sha512);

    if (key_verify(ks, ks_len, c.hostkey_alg, sig, sig_len, c.exchange_hash, c.exchange_hash_len) !=
        0) {
        conn_disconnect(c, 1, "host key signature invalid");
        return -1;
    }
    key_fingerprint(ks, ks_len, c.host_fp, sizeof c.host_fp);
    if (c.session_id_len == 0) {
        memcpy(c.session_id, c.exchange_hash, c.exchange_hash_len);
        c.session_id_len = c.exchange_hash_len;
        memcpy(c.first_hostkey_sha, ks_sha, sizeof ks_sha);
    }
    c.kex_reply_done = 1;
    static const uint8_t newkeys[1] = {MSG_NEWKEYS};   // SSH_MSG_NEWKEYS, RFC 4253 section 7.3
    send_raw_packet(c, newkeys, sizeof newkeys);
    c.newkeys_sent = 1;
    setup_dir(c, c.dir_out_next, 0);
    setup_dir(c, c.dir_in_next, 1);
    c.dir_out = c.dir_out_next;
    // The keys are derived and the send side installed: the ephemeral
    // secrets, K and the spare copy of the send state have no use left.
    // dir_in_next waits for the server's NEWKEYS.
    wb_free(&c.shared_secret);
    wb_reset(&c.shared_secret);
    ko_wipe(c.x25519_private, sizeof c.x25519_private);
    ko_wipe(&c.dh_private, sizeof c.dh_private);
    ko_wipe(&c.dir_out_next, sizeof c.dir_out_next);
    if (c.strict_kex) c.tx_seq = 0;
    c.tx_bytes_since_kex = 0;
    c.tx_packets_since_kex = 0;
    flush_held(c);
    return 0;
}

void flush_held(conn &c)
{
    if (c.held.len == 0) return;
    rbuf r;
    rb_init(&r, c.held.data, c.held.len);
    for (;;) {
        uint32_t len = rb_u32(&r);
        if (r.err || len == 0 || len > HELD_RECORD_MAX) break;   // never an empty payload
        const uint8_t *p = rb_raw(&r, len);
        if (r.err) break;
        send_raw_packet(c, p, len);
        if (rb_left(&r) == 0) break;
    }
    wb_free(&c.held);
    wb_reset(&c.held);
    for (uint32_t i = 0; i < chan_slots(c); i++)   // the slots whose last packet was held are in the queue now
        if (chan_at(c, i).out_mark == OUT_MARK_HELD) chan_at(c, i).out_mark = c.outq_appended;
}
