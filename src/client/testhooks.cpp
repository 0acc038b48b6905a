// Test hooks: put the record into the state a completed connection leaves,
// with written packets collected in outbuf and input read unprotected; and
// install chosen keys in both directions. Both refuse to act (and change
// nothing) while the record holds a real socket: on a live connection they
// would switch its protection off.
#include <string.h>

#include "../../include/korvic.h"
#include "../plat.h"
#include "conn.h"

extern "C" {

// Test hooks act on the default session only.
void korvic_test_skip_kex(int authenticated, const char *user)
{
    c_init();
    conn &c = C;
    if (c.sock >= 0) return;
    c.test_mode = 1;
    c.test_plain_input = 1;
    c.version_seen = 1;
    c.kex_count = 1;
    c.last_kex_ms = plat_now_ms();
    c.strict_kex = 1;
    c.kexinit_received = 1;
    c.newkeys_sent = 1;
    c.newkeys_received = 1;
    c.connected = 1;
    c.dead = 0;
    c.disc_reason[0] = 0;
    c.end_kind = END_NONE;
    c.userauth_accepted = 1;
    c.authenticated = authenticated ? 1 : 0;
    if (user && user[0]) {
        size_t n = strnlen(user, sizeof c.user - 1);
        memcpy(c.user, user, n);
        c.user[n] = 0;
    }
    c.kex_kind = 1;
    strcpy(c.hostkey_alg, "ssh-ed25519");
    c.cipher_kind[0] = c.cipher_kind[1] = CIPHER_NONE;
    c.mac_kind[0] = c.mac_kind[1] = MAC_NONE;
    strcpy(c.negotiated, "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none");
}

void korvic_test_set_keys(unsigned int cipher, int mac, const uint8_t key_block[64])
{
    c_init();
    conn &c = C;
    if (c.sock >= 0) return;
    dir_state s;
    memset(&s, 0, sizeof s);
    s.cipher = cipher;
    s.mac = cipher >= CIPHER_CHACHA20_POLY1305 && cipher <= CIPHER_AES256_GCM ? MAC_NONE : uint32_t(mac);
    const uint8_t *iv = key_block + 48;
    switch (cipher) {
    case CIPHER_CHACHA20_POLY1305:
        memcpy(s.main_key, key_block, 32);
        memcpy(s.len_key, key_block + 32, 32);
        break;
    case CIPHER_AES128_GCM:
        ko_gcm_init(&s.gcm, key_block, 128, iv);
        break;
    case CIPHER_AES256_GCM:
        ko_gcm_init(&s.gcm, key_block, 256, iv);
        break;
    case CIPHER_AES128_CTR:
        ko_aesctr_init(&s.ctr, key_block, 128, iv);
        break;
    case CIPHER_AES256_CTR:
        ko_aesctr_init(&s.ctr, key_block, 256, iv);
        break;
    default:
        break;
    }
    if (s.mac != MAC_NONE) ko_hmac256_init(&s.hmac, key_block + 16, 32);
    c.dir_out = s;
    c.dir_in = s;
    c.rx_predecrypted = 0;
    ko_wipe(&s, sizeof s);
}

}   // extern "C"
