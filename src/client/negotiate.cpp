// Algorithm negotiation, RFC 4253 section 7.1: the client's KEXINIT, the
// server's KEXINIT and the picks, and the close of an exchange.
#include <stdio.h>
#include <string.h>

#include "../plat.h"
#include "conn.h"
#include "msg.h"

namespace {

constexpr size_t NAME_LIST_MAX = 4096;
constexpr size_t KEXINIT_COOKIE_LEN = 16;

// The key exchange methods proper; the two markers behind them in the offer
// (RFC 8308 ext-info-c, the strict key exchange marker) are never picked.
constexpr char KEX_METHODS[] =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group14-sha256,diffie-hellman-group16-sha512";
constexpr char KEX_OFFER[] =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group14-sha256,diffie-hellman-group16-sha512,kex-strict-c-v00@openssh.com,"
    "ext-info-c";
constexpr char HOSTKEY_OFFER[] = "ssh-ed25519,rsa-sha2-512,rsa-sha2-256";
constexpr char CIPHER_OFFER[] =
    "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,"
    "aes256-ctr";
constexpr char MAC_OFFER[] = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
constexpr char STRICT_KEX_SERVER[] = "kex-strict-s-v00@openssh.com";

// Indexed by cipher code.
const char *const kCipherNames[] = {
    "none", "chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
    "aes128-ctr", "aes256-ctr",
};

struct name_list {
    const char *p;
    size_t n;
};

uint32_t cipher_code(const char *name)
{
    for (uint32_t i = 1; i < sizeof kCipherNames / sizeof kCipherNames[0]; i++)
        if (strcmp(name, kCipherNames[i]) == 0) return i;
    return 0;
}

// The first element of a name-list, RFC 4253 section 7.1's guessed algorithm.
int first_is(const name_list &l, const char *name)
{
    const char *comma = static_cast<const char *>(memchr(l.p, ',', l.n));
    size_t first_len = comma ? static_cast<size_t>(comma - l.p) : l.n;
    return first_len == strlen(name) && memcmp(l.p, name, first_len) == 0;
}

// One direction's cipher, MAC and compression; 0, or -1 after closing.
int pick_direction(conn &c, int dir, const name_list &enc, const name_list &mac,
                   const name_list &comp)
{
    char pick[40];
    if (nl_pick(CIPHER_OFFER, sizeof CIPHER_OFFER - 1, enc.p, enc.n, pick, sizeof pick) != 0) {
        conn_disconnect(c, 3, "no common cipher");
        return -1;
    }
    c.cipher_kind[dir] = cipher_code(pick);
    c.mac_kind[dir] = MAC_NONE;
    // AEAD ciphers carry their own tag; the MAC list is not looked at.
    if (c.cipher_kind[dir] == CIPHER_AES128_CTR || c.cipher_kind[dir] == CIPHER_AES256_CTR) {
        if (nl_pick(MAC_OFFER, sizeof MAC_OFFER - 1, mac.p, mac.n, pick, sizeof pick) != 0) {
            conn_disconnect(c, 3, "no common MAC");
            return -1;
        }
        c.mac_kind[dir] =
            strcmp(pick, "hmac-sha2-256-etm@openssh.com") == 0 ? MAC_HMAC_SHA256_ETM : MAC_HMAC_SHA256;
    }
    if (!nl_contains(comp.p, comp.n, "none")) {
        conn_disconnect(c, 3, "no common compression (only none)");
        return -1;
    }
    return 0;
}

}  // namespace

void send_kexinit(conn &c)
{
    uint8_t cookie[KEXINIT_COOKIE_LEN];
    wbuf m;
    if (ko_random(cookie, sizeof cookie) != 0) {
        conn_disconnect(c, 2, "random source failed");
        return;
    }
    // SSH_MSG_KEXINIT, RFC 4253 section 7.1
    wb_init(&m, 0);
    wb_u8(&m, MSG_KEXINIT);
    wb_put(&m, cookie, sizeof cookie);                  // cookie
    wb_cstr(&m, KEX_OFFER);                             // kex_algorithms
    wb_cstr(&m, HOSTKEY_OFFER);                         // server_host_key_algorithms
    wb_cstr(&m, CIPHER_OFFER);                          // encryption_algorithms_client_to_server
    wb_cstr(&m, CIPHER_OFFER);                          // encryption_algorithms_server_to_client
    wb_cstr(&m, MAC_OFFER);                             // mac_algorithms_client_to_server
    wb_cstr(&m, MAC_OFFER);                             // mac_algorithms_server_to_client
    wb_cstr(&m, "none");                                // compression_algorithms_client_to_server
    wb_cstr(&m, "none");                                // compression_algorithms_server_to_client
    wb_cstr(&m, "");                                    // languages_client_to_server
    wb_cstr(&m, "");                                    // languages_server_to_client
    wb_u8(&m, 0);                                       // first_kex_packet_follows
    wb_u32(&m, 0);                                      // reserved
    wb_reset(&c.kexinit_ours);
    wb_put(&c.kexinit_ours, m.data, m.len);
    if (m.err || c.kexinit_ours.err) {
        wb_free(&m);
        conn_lost(c, "out of memory");
        return;
    }
    send_raw_packet(c, m.data, m.len);
    wb_free(&m);
    // A new exchange: the server's KEXINIT for it is still to come.
    c.kex_in_progress = 1;
    c.kexinit_received = 0;
    c.newkeys_sent = 0;
    c.newkeys_received = 0;
    c.kex_reply_done = 0;
}

int handle_kexinit(conn &c, const uint8_t *payload, size_t n)
{
    // SSH_MSG_KEXINIT, RFC 4253 section 7.1
    rbuf r;
    name_list l[10];
    rb_init(&r, payload, n);
    rb_u8(&r);                                          // message number
    rb_raw(&r, KEXINIT_COOKIE_LEN);                     // cookie
    int too_long = 0;
    for (name_list &e : l) {                            // kex .. languages_server_to_client
        e.p = reinterpret_cast<const char *>(rb_str(&r, &e.n));
        if (r.err) break;
        if (e.n > NAME_LIST_MAX) too_long = 1;
    }
    int guess_follows = rb_bool(&r);                    // first_kex_packet_follows
    if (!guess_follows) rb_u32(&r);                     // reserved
    if (r.err || too_long) {
        conn_disconnect(c, 2, "bad KEXINIT");
        return -1;
    }
    const name_list &kex = l[0], &hostkey = l[1];
    // Strict key exchange (OpenSSH PROTOCOL): a server that offers it sends
    // KEXINIT as its very first packet; anything before it could have been
    // injected into the unprotected start of the stream.
    if (c.kex_count == 0 && c.pre_kexinit_packets != 0 && nl_contains(kex.p, kex.n, STRICT_KEX_SERVER)) {
        conn_disconnect(c, 2, "strict KEX: KEXINIT was not the first packet");
        return -1;
    }

    // RFC 4253 section 9: a KEXINIT outside an exchange starts a re-exchange
    // by the server; the client answers with its own before going on.
    if (!c.kex_in_progress) {
        c.kexinit_received = 0;
        send_kexinit(c);
        if (c.dead) return -1;
    }
    if (c.kexinit_received) {
        conn_disconnect(c, 2, "duplicate KEXINIT");
        return -1;
    }
    // Strict key exchange (OpenSSH PROTOCOL, "strict key exchange extension"):
    // the markers count only in the initial KEXINIT, and the mode then holds
    // for the whole connection.
    if (c.kex_count == 0) c.strict_kex = nl_contains(kex.p, kex.n, STRICT_KEX_SERVER) ? 1 : 0;
    wb_reset(&c.kexinit_theirs);
    wb_put(&c.kexinit_theirs, payload, n);
    if (c.kexinit_theirs.err) {
        conn_lost(c, "out of memory");
        return -1;
    }
    c.kexinit_received = 1;

    char pick[40];
    if (nl_pick(KEX_METHODS, sizeof KEX_METHODS - 1, kex.p, kex.n, pick, sizeof pick) != 0) {
        conn_disconnect(c, 3, "no common kex algorithm");
        return -1;
    }
    if (strcmp(pick, "mlkem768x25519-sha256") == 0)
        c.kex_kind = KEX_MLKEM768X25519;
    else if (strncmp(pick, "curve25519", 10) == 0)
        c.kex_kind = 1;
    else if (strcmp(pick, "diffie-hellman-group14-sha256") == 0)
        c.kex_kind = 2;
    else
        c.kex_kind = 3;
    if (nl_pick(HOSTKEY_OFFER, sizeof HOSTKEY_OFFER - 1, hostkey.p, hostkey.n, c.hostkey_alg,
                sizeof c.hostkey_alg) != 0) {
        conn_disconnect(c, 1, "no common host key algorithm");
        return -1;
    }
    if (pick_direction(c, 0, l[2], l[4], l[6]) != 0) return -1;
    if (pick_direction(c, 1, l[3], l[5], l[7]) != 0) return -1;

    // RFC 4253 section 7: a guessed packet that follows a wrong guess is
    // ignored. The guess is the server's first method and host-key algorithm.
    c.kex_ignore_next = 0;
    if (guess_follows && (!first_is(kex, pick) || !first_is(hostkey, c.hostkey_alg)))
        c.kex_ignore_next = 1;

    send_kex_init(c);
    return 0;
}

void kex_done(conn &c)
{
    static const char *const kKexNames[] = {
        "none", "curve25519-sha256", "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
        "mlkem768x25519-sha256",
    };
    c.kex_count++;
    c.last_kex_ms = plat_now_ms();
    c.kex_in_progress = 0;
    c.kexinit_received = 0;
    c.newkeys_sent = 0;
    c.newkeys_received = 0;
    c.kex_reply_done = 0;
    uint32_t k = c.kex_kind <= KEX_MLKEM768X25519 ? c.kex_kind : 0;
    uint32_t c2s = c.cipher_kind[0] <= 5 ? c.cipher_kind[0] : 0;
    uint32_t s2c = c.cipher_kind[1] <= 5 ? c.cipher_kind[1] : 0;
    snprintf(c.negotiated, sizeof c.negotiated, "kex=%s,hostkey=%s,c2s=%s,s2c=%s", kKexNames[k],
             c.hostkey_alg, kCipherNames[c2s], kCipherNames[s2c]);
}
