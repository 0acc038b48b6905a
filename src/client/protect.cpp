// Packet protection of one direction: chacha20-poly1305@openssh.com (OpenSSH
// PROTOCOL.chacha20poly1305), aes128-gcm@openssh.com and aes256-gcm@openssh.com
// (RFC 5647), aes128-ctr and aes256-ctr (RFC 4344) with hmac-sha2-256
// (RFC 6668, encrypt-and-MAC as RFC 4253 section 6.4) or its encrypt-then-MAC
// form hmac-sha2-256-etm@openssh.com (OpenSSH PROTOCOL section 1.7).
// A packet is the 4-byte packet_length followed by packet_length bytes.
#include <string.h>

#include "conn.h"

namespace {

constexpr size_t LEN_FIELD = 4;
constexpr size_t AEAD_TAG_LEN = 16;     // Poly1305 and GCM
constexpr size_t HMAC_LEN = 32;
constexpr size_t CTR_HEAD = 16;         // decrypted first to learn packet_length

uint32_t cipher_of(const dir_state *d)
{
    return d ? d->cipher : CIPHER_NONE;
}

int is_gcm(uint32_t c)
{
    return c == CIPHER_AES128_GCM || c == CIPHER_AES256_GCM;
}

int is_ctr(uint32_t c)
{
    return c == CIPHER_AES128_CTR || c == CIPHER_AES256_CTR;
}

// aes-ctr with the length field encrypted: hmac-sha2-256 (or no MAC at all).
int is_ctr_encrypted_len(const dir_state *d)
{
    return d && is_ctr(d->cipher) && d->mac != MAC_HMAC_SHA256_ETM;
}

uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void store32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// chacha20-poly1305@openssh.com: the sequence number as a 64-bit big-endian nonce.
void chacha_nonce(uint8_t nonce[8], uint32_t seq)
{
    store32(nonce, 0);
    store32(nonce + 4, seq);
}

// Poly1305 tag of p[0..n) under the one-time key from main_key's block 0.
void chacha_tag(const dir_state *d, const uint8_t nonce[8], const uint8_t *p, size_t n,
                uint8_t tag[AEAD_TAG_LEN])
{
    uint8_t poly_key[32];
    ko_chacha20_djb(poly_key, nullptr, sizeof poly_key, d->main_key, nonce, 0);
    ko_poly1305(tag, p, n, poly_key);
    ko_wipe(poly_key, sizeof poly_key);
}

// HMAC-SHA-256 of the sequence number followed by p[0..n), and the keystream
// over p[from..n): the MAC first (covering p as given) or after. The keyed
// states are copied per packet, so no pad is hashed per packet.
void ctr_mac(dir_state *d, uint32_t seq, uint8_t *p, size_t n, size_t from, int mac_first,
             uint8_t out[HMAC_LEN])
{
    uint8_t s[4];
    store32(s, seq);
    ko_ctr_hmac256(&d->ctr, &d->hmac, s, p, n, from, mac_first, out);
}

}   // namespace

size_t protect_block_size(const dir_state *d)
{
    uint32_t c = cipher_of(d);
    return is_gcm(c) || is_ctr(c) ? 16 : 8;
}

int protect_counts_len(const dir_state *d)
{
    uint32_t c = cipher_of(d);
    if (c == CIPHER_CHACHA20_POLY1305 || is_gcm(c)) return 0;
    return !d || d->mac != MAC_HMAC_SHA256_ETM;
}

size_t protect_tag_len(const dir_state *d)
{
    uint32_t c = cipher_of(d);
    if (c == CIPHER_CHACHA20_POLY1305 || is_gcm(c)) return AEAD_TAG_LEN;
    if (is_ctr(c) && d->mac != MAC_NONE) return HMAC_LEN;
    return 0;
}

int protect_seal(dir_state *d, uint32_t seq, wbuf *pkt, size_t start)
{
    uint32_t c = cipher_of(d);
    size_t t = protect_tag_len(d);
    if (t == 0 && !is_ctr(c)) return 0;
    if (wb_reserve(pkt, t) != 0) return -1;   // the tag goes in without moving the packet
    uint8_t *p = pkt->data + start;
    size_t n = pkt->len - start;
    uint8_t tag[HMAC_LEN];
    if (c == CIPHER_CHACHA20_POLY1305) {
        uint8_t nonce[8];
        chacha_nonce(nonce, seq);
        ko_chacha20_djb(p, p, LEN_FIELD, d->len_key, nonce, 0);
        ko_chacha20_djb(p + LEN_FIELD, p + LEN_FIELD, n - LEN_FIELD, d->main_key, nonce, 1);
        chacha_tag(d, nonce, p, n, tag);
    } else if (is_gcm(c)) {
        // The length field is associated data: authenticated, not encrypted.
        ko_gcm_seal(&d->gcm, p, LEN_FIELD, p + LEN_FIELD, n - LEN_FIELD, tag);
    } else if (d->mac == MAC_HMAC_SHA256_ETM) {
        ctr_mac(d, seq, p, n, LEN_FIELD, 0, tag);
    } else if (d->mac != MAC_NONE) {
        // Encrypt-and-MAC: the MAC covers the packet in the clear.
        ctr_mac(d, seq, p, n, 0, 1, tag);
    } else {
        ko_aesctr_xor(&d->ctr, p, n);
    }
    wb_put(pkt, tag, t);
    ko_wipe(tag, sizeof tag);
    return 0;
}

int protect_read_len(dir_state *d, uint32_t seq, uint8_t *p, size_t avail, uint64_t *predecrypted,
                     uint32_t *len)
{
    uint32_t c = cipher_of(d);
    if (is_ctr_encrypted_len(d)) {
        if (*predecrypted == 0) {
            if (avail < CTR_HEAD) return 0;
            ko_aesctr_xor(&d->ctr, p, CTR_HEAD);   // once: the keystream runs on
            *predecrypted = CTR_HEAD;
        }
        *len = load32(p);
        return 1;
    }
    if (avail < LEN_FIELD) return 0;
    if (c == CIPHER_CHACHA20_POLY1305) {
        // A copy: the bytes in inbuf stay as received until the tag is checked.
        uint8_t nonce[8], clear[LEN_FIELD];
        chacha_nonce(nonce, seq);
        ko_chacha20_djb(clear, p, LEN_FIELD, d->len_key, nonce, 0);
        *len = load32(clear);
        return 1;
    }
    *len = load32(p);
    return 1;
}

int protect_open(dir_state *d, uint32_t seq, uint8_t *p, uint32_t len, uint64_t predecrypted)
{
    uint32_t c = cipher_of(d);
    size_t n = LEN_FIELD + size_t(len);
    const uint8_t *received = p + n;   // the MAC or tag
    uint8_t tag[HMAC_LEN];
    int rc = 0;
    if (c == CIPHER_CHACHA20_POLY1305) {
        uint8_t nonce[8];
        chacha_nonce(nonce, seq);
        chacha_tag(d, nonce, p, n, tag);
        if (!ko_ct_eq(tag, received, AEAD_TAG_LEN)) {
            rc = -1;
            goto done;
        }
        ko_chacha20_djb(p, p, LEN_FIELD, d->len_key, nonce, 0);
        ko_chacha20_djb(p + LEN_FIELD, p + LEN_FIELD, len, d->main_key, nonce, 1);
    } else if (is_gcm(c)) {
        rc = ko_gcm_open(&d->gcm, p, LEN_FIELD, p + LEN_FIELD, len, received) == 0 ? 0 : -1;
    } else if (is_ctr(c) && d->mac == MAC_HMAC_SHA256_ETM) {
        // Encrypt-then-MAC: verified as received, then decrypted.
        ctr_mac(d, seq, p, n, n, 1, tag);   // the MAC alone: the keystream over no bytes
        if (!ko_ct_eq(tag, received, HMAC_LEN)) {
            rc = -1;
            goto done;
        }
        ko_aesctr_xor(&d->ctr, p + LEN_FIELD, len);
    } else if (is_ctr(c) && d->mac != MAC_NONE) {
        // Encrypt-and-MAC: the MAC covers the clear text, so the rest is
        // decrypted (its head was, to learn the length) in the same pass.
        ctr_mac(d, seq, p, n, predecrypted < n ? size_t(predecrypted) : n, 0, tag);
        if (!ko_ct_eq(tag, received, HMAC_LEN)) rc = -1;
    } else if (is_ctr(c)) {
        // The head was decrypted to learn the length; the rest continues the keystream.
        size_t head = predecrypted < n ? size_t(predecrypted) : n;
        ko_aesctr_xor(&d->ctr, p + head, n - head);
    }
done:
    ko_wipe(tag, sizeof tag);
    return rc;
}
