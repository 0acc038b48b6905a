// Signatures with the user's private key (RFC 8709 section 6, RFC 8332
// section 3) and the release of a parsed key.
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "keyfile.h"

int key_sign(const user_key *k, const char *alg, const uint8_t *data, size_t data_len, wbuf *out)
{
    if (!k || !alg || !out || (!data && data_len > 0)) return -1;
    if (k->type == KEY_TYPE_RSA) {
        int hash_sel;
        if (strcmp(alg, "rsa-sha2-256") == 0)
            hash_sel = 256;
        else if (strcmp(alg, "rsa-sha2-512") == 0)
            hash_sel = 512;
        else
            return -1;
        if (!k->rsa_n || !k->rsa_d) return -1;
        uint8_t sig[1024];   // public once made: the signature
        ko_rsa_private priv = {k->rsa_n, k->rsa_e, k->rsa_d, k->rsa_p, k->rsa_q, k->rsa_iqmp,
                               k->rsa_n_len, k->rsa_e_len, k->rsa_d_len, k->rsa_p_len, k->rsa_q_len,
                               k->rsa_iqmp_len};
        int n = ko_rsa_sign_key(&priv, hash_sel, data, data_len, sig);
        if (n <= 0) return -1;
        wb_cstr(out, alg);                  // signature format identifier
        wb_str(out, sig, size_t(n));        // RSASSA-PKCS1-v1_5 signature, k bytes
        return 0;
    }
    if (k->type == KEY_TYPE_ED25519) {
        if (strcmp(alg, "ssh-ed25519") != 0) return -1;
        uint8_t sig[64];
        ko_ed25519_sign(sig, k->ed_sec, data, data_len);
        wb_cstr(out, "ssh-ed25519");        // signature format identifier
        wb_str(out, sig, sizeof sig);       // R || S
        return 0;
    }
    return -1;
}

void key_free(user_key *k)
{
    if (!k) return;
    if (k->type == KEY_TYPE_RSA) {
        ko_free_wiped(k->rsa_n, k->rsa_n_len);
        ko_free_wiped(k->rsa_d, k->rsa_d_len);
        free(k->rsa_e);   // public exponent: nothing to wipe
        ko_free_wiped(k->rsa_p, k->rsa_p_len);
        ko_free_wiped(k->rsa_q, k->rsa_q_len);
        ko_free_wiped(k->rsa_iqmp, k->rsa_iqmp_len);
    }
    ko_wipe(k, sizeof *k);
}
