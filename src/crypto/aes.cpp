// AES encryption, FIPS-197: key expansion and the forward cipher. No decryption
// (CTR and GCM need none) and no lookup tables beyond the S-box.
#include "crypto.h"

struct aes_sbox {
    uint8_t v[256];
};

static constexpr uint8_t rotl8(uint8_t x, int s)
{
    return (uint8_t)((x << s) | (x >> (8 - s)));
}

// p runs through the multiplicative group as powers of 3, q through the
// matching powers of 1/3 = the inverse of p; the affine map of FIPS-197
// section 5.1.1 turns the inverse into the S-box entry.
static constexpr aes_sbox build_sbox()
{
    aes_sbox t{};
    uint8_t p = 1, q = 1;
    do {
        p = (uint8_t)(p ^ (uint8_t)(p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q = (uint8_t)(q ^ (q << 1));
        q = (uint8_t)(q ^ (q << 2));
        q = (uint8_t)(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        t.v[p] = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    t.v[0] = 0x63;   // 0 has no inverse
    return t;
}

static constexpr aes_sbox SBOX = build_sbox();
static_assert(SBOX.v[0] == 0x63 && SBOX.v[1] == 0x7c && SBOX.v[2] == 0x77 && SBOX.v[3] == 0x7b &&
                  SBOX.v[254] == 0xbb && SBOX.v[255] == 0x16,
              "AES S-box");

const uint8_t *ko_aes_sbox(void)
{
    return SBOX.v;
}

void ko_aes_build_sbox(uint8_t out[256])
{
    aes_sbox t = build_sbox();
    for (int i = 0; i < 256; i++) out[i] = t.v[i];
}

static inline uint32_t sub_word(uint32_t w)
{
    return (uint32_t)SBOX.v[w >> 24] << 24 | (uint32_t)SBOX.v[(w >> 16) & 0xff] << 16 |
           (uint32_t)SBOX.v[(w >> 8) & 0xff] << 8 | SBOX.v[w & 0xff];
}

void ko_aes_setkey(ko_aes_key *k, const uint8_t *key, int bits)
{
    // FIPS-197 section 5.2
    int nk = bits / 32;
    int nr = nk + 6;
    k->rounds = nr;
    for (int i = 0; i < nk; i++)
        k->round_keys[i] = (uint32_t)key[4 * i] << 24 | (uint32_t)key[4 * i + 1] << 16 |
                           (uint32_t)key[4 * i + 2] << 8 | key[4 * i + 3];
    uint32_t rcon = 1;
    for (int i = nk; i < 4 * (nr + 1); i++) {
        uint32_t t = k->round_keys[i - 1];
        if (i % nk == 0) {
            t = sub_word(t << 8 | t >> 24) ^ (rcon << 24);
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        k->round_keys[i] = k->round_keys[i - nk] ^ t;
    }
}

// GF(2^8) doubling, by mask rather than branch
static inline uint8_t xtime(uint8_t x)
{
    return (uint8_t)((x << 1) ^ (0x1b & (uint8_t)-(x >> 7)));
}

void ko_aes_encrypt(const ko_aes_key *k, const uint8_t in[16], uint8_t out[16])
{
    // state s[r + 4c], FIPS-197 section 3.4; round key word c holds column c
    uint8_t s[16], t[16];
    const uint32_t *rk = k->round_keys;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) s[4 * c + r] = in[4 * c + r] ^ (uint8_t)(rk[c] >> (24 - 8 * r));
    for (int round = 1; round <= k->rounds; round++) {
        // SubBytes and ShiftRows: row r moves left by r columns
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) t[4 * c + r] = SBOX.v[s[4 * ((c + r) & 3) + r]];
        if (round != k->rounds) {
            // MixColumns, FIPS-197 section 5.1.3
            for (int c = 0; c < 4; c++) {
                uint8_t *col = t + 4 * c;
                uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                uint8_t all = a0 ^ a1 ^ a2 ^ a3;
                col[0] = a0 ^ all ^ xtime(a0 ^ a1);
                col[1] = a1 ^ all ^ xtime(a1 ^ a2);
                col[2] = a2 ^ all ^ xtime(a2 ^ a3);
                col[3] = a3 ^ all ^ xtime(a3 ^ a0);
            }
        }
        const uint32_t *w = rk + 4 * round;
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) s[4 * c + r] = t[4 * c + r] ^ (uint8_t)(w[c] >> (24 - 8 * r));
    }
    for (int i = 0; i < 16; i++) out[i] = s[i];
    ko_wipe(s, sizeof s);
    ko_wipe(t, sizeof t);
}
