// mlkem768x25519-sha256: ML-KEM-768 (FIPS 203) combined with X25519 (RFC 7748)
// as RFC 10042 (draft-ietf-sshm-mlkem-hybrid-kex) defines it for SSH. The
// client sends its encapsulation key and X25519 public key; the server answers
// with a ciphertext and its X25519 public key; K = SHA-256(K_PQ || K_CL)
// enters the exchange hash and the key derivation as a string.
#include <string.h>

#include "conn.h"
#include "msg.h"

namespace {

constexpr size_t X25519_LEN = 32;
constexpr size_t C_INIT_LEN = KO_MLKEM768_EK_LEN + X25519_LEN;
constexpr size_t S_REPLY_LEN = KO_MLKEM768_CT_LEN + X25519_LEN;

}  // namespace

void send_hybrid_init(conn &c)
{
    uint8_t priv[X25519_LEN];
    wbuf m;
    wb_init(&m, 0);
    if (ko_random(priv, sizeof priv) != 0 || ko_mlkem768_keygen(c.mlkem_ek, c.mlkem_dk) != 0) {
        conn_disconnect(c, 2, "random source failed");
        goto done;
    }
    memcpy(c.x25519_private, priv, sizeof priv);
    ko_x25519_public_key(c.x25519_public, c.x25519_private);
    // SSH_MSG_KEX_HYBRID_INIT, RFC 10042
    wb_u8(&m, MSG_KEX_INIT);
    wb_u32(&m, C_INIT_LEN);                             // C_INIT = C_PK2 || C_PK1
    wb_put(&m, c.mlkem_ek, sizeof c.mlkem_ek);          // ML-KEM-768 encapsulation key
    wb_put(&m, c.x25519_public, X25519_LEN);            // X25519 public key
    if (m.err)
        conn_lost(c, "out of memory");
    else
        send_raw_packet(c, m.data, m.len);
done:
    wb_free(&m);   // public: the two public keys
    ko_wipe(priv, sizeof priv);
}

void hash_hybrid_init(conn &c, ko_hash *h)
{
    static const uint8_t len[4] = {0, 0, C_INIT_LEN >> 8, C_INIT_LEN & 0xff};
    ko_hash_update(h, len, sizeof len);                 // string C_INIT
    ko_hash_update(h, c.mlkem_ek, sizeof c.mlkem_ek);
    ko_hash_update(h, c.x25519_public, X25519_LEN);
}

int agree_hybrid(conn &c, const uint8_t *reply, size_t n)
{
    static const uint8_t zero[X25519_LEN] = {};
    uint8_t secrets[KO_MLKEM768_SS_LEN + X25519_LEN];   // K_PQ || K_CL
    uint8_t k[32];
    int rc = -1;
    // S_REPLY = S_CT2 || S_PK1
    if (n != S_REPLY_LEN) {
        conn_disconnect(c, 3, "bad server mlkem768x25519 reply");
        goto done;
    }
    if (ko_mlkem768_decaps(secrets, reply, c.mlkem_dk) != 0) {
        conn_disconnect(c, 3, "mlkem768 decapsulation failed");
        goto done;
    }
    ko_x25519(secrets + KO_MLKEM768_SS_LEN, c.x25519_private, reply + KO_MLKEM768_CT_LEN);
    if (ko_ct_eq(secrets + KO_MLKEM768_SS_LEN, zero, X25519_LEN)) {
        conn_disconnect(c, 3, "curve25519 shared secret is zero");
        goto done;
    }
    ko_sha256(secrets, sizeof secrets, k);
    // RFC 10042: K is encoded as a string, not an mpint.
    wb_free(&c.shared_secret);
    wb_reset(&c.shared_secret);
    wb_str(&c.shared_secret, k, sizeof k);
    if (c.shared_secret.err) {
        conn_disconnect(c, 2, "oom");
        goto done;
    }
    rc = 0;
done:
    // The decapsulation key serves one exchange.
    ko_wipe(c.mlkem_dk, sizeof c.mlkem_dk);
    ko_wipe(secrets, sizeof secrets);
    ko_wipe(k, sizeof k);
    return rc;
}
