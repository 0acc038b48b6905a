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

// GF(2^8) doubling of the four bytes of a word at once, by mask rather than
// branch (FIPS-197 section 4.2.1, xtime)
static inline uint32_t xtime4(uint32_t w)
{
    return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1b);
}

static inline uint32_t rotl32(uint32_t w, int n)
{
    return (w << n) | (w >> (32 - n));
}

void ko_aes_encrypt(const ko_aes_key *k, const uint8_t in[16], uint8_t out[16])
{
    // s[c] is column c, row 0 in the top byte, as the round-key words are
    // (FIPS-197 sections 3.4 and 5.1)
    const uint8_t *S = SBOX.v;
    const uint32_t *rk = k->round_keys;
    uint32_t st[8];   // state and its next value, one wipe for both
    uint32_t *s = st, *t = st + 4;
    for (int c = 0; c < 4; c++)
        s[c] = ((uint32_t)in[4 * c] << 24 | (uint32_t)in[4 * c + 1] << 16 |
                (uint32_t)in[4 * c + 2] << 8 | in[4 * c + 3]) ^ rk[c];
    for (int round = 1; round <= k->rounds; round++) {
        // SubBytes and ShiftRows: row r of column c comes from column c + r
        for (int c = 0; c < 4; c++)
            t[c] = (uint32_t)S[s[c] >> 24] << 24 | (uint32_t)S[(s[(c + 1) & 3] >> 16) & 0xff] << 16 |
                   (uint32_t)S[(s[(c + 2) & 3] >> 8) & 0xff] << 8 | S[s[(c + 3) & 3] & 0xff];
        const uint32_t *w = rk + 4 * round;
        if (round != k->rounds) {
            // MixColumns, FIPS-197 section 5.1.3: b0 = 2(a0 ^ a1) ^ a1 ^ a2 ^ a3, and so on
            for (int c = 0; c < 4; c++) {
                uint32_t a = t[c], x = a ^ rotl32(a, 8);
                s[c] = xtime4(x) ^ rotl32(x, 8) ^ rotl32(a, 24) ^ w[c];
            }
        } else {
            for (int c = 0; c < 4; c++) s[c] = t[c] ^ w[c];
        }
    }
    for (int c = 0; c < 4; c++) {
        out[4 * c] = (uint8_t)(s[c] >> 24);
        out[4 * c + 1] = (uint8_t)(s[c] >> 16);
        out[4 * c + 2] = (uint8_t)(s[c] >> 8);
        out[4 * c + 3] = (uint8_t)s[c];
    }
    ko_wipe(st, sizeof st);   // t with the last round key would give the key
}
