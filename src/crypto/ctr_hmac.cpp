// AES-CTR beside HMAC-SHA-256 over one packet (aes-ctr with hmac-sha2-256 in
// either order). Where the processor has both paths the two run in one pass
// (ko_hw_ctr_sha256); the layout below keeps each byte's order: hashed before
// the keystream reaches it when mac_first, after it otherwise.
#include "cpu.h"

namespace {

constexpr size_t PRE = 4;               // the prefix (a sequence number)
constexpr size_t FIRST = 64 - PRE;      // bytes of p in the first hashed block

// Both processor paths, and the keystream at a block boundary.
int one_pass(const ko_aesctr_ctx *ctr, const ko_hmac256_ctx *h)
{
#if defined(__x86_64__)
    return ctr->hw && (ko_cpu() & KO_CPU_SHA256) && ctr->stream_pos == 16 && h->inner.fill == PRE;
#else
    (void)ctr, (void)h;
    return 0;
#endif
}

// k passes: SHA-256 blocks from hp into h, the keystream over t in place.
void passes(ko_aesctr_ctx *ctr, ko_hmac256_ctx *h, const uint8_t *hp, uint8_t *t, size_t k)
{
#if defined(__x86_64__)
    ko_hw_ctr_sha256(&ctr->key, ctr->counter, t, h->inner.state, hp, k);
    h->inner.total += 64 * k;
#else
    (void)ctr, (void)h, (void)hp, (void)t, (void)k;
#endif
}

void two_calls(ko_aesctr_ctx *ctr, ko_hmac256_ctx *h, uint8_t *p, size_t n, size_t from, int mac_first)
{
    if (!mac_first) ko_aesctr_xor(ctr, p + from, n - from);
    ko_hmac256_update(h, p, n);
    if (mac_first) ko_aesctr_xor(ctr, p + from, n - from);
}

}   // namespace

void ko_ctr_hmac256(ko_aesctr_ctx *ctr, const ko_hmac256_ctx *mac, const uint8_t pre[4], uint8_t *p,
                    size_t n, size_t from, int mac_first, uint8_t out[32])
{
    ko_hmac256_ctx h = *mac;
    ko_hmac256_update(&h, pre, PRE);
    // The pass hashes block i at p + FIRST + 64i while it runs the keystream
    // over 64 bytes at t + 64i. mac_first: t = p + from trails the hash (from
    // <= FIRST, so what a pass writes was hashed by then or is read in
    // that pass before the write). Otherwise the keystream first runs ahead
    // over lead bytes, so that t >= p + FIRST + 64: each hashed block was
    // written a pass or more before. The lead is three passes more: the hash
    // loads straddle the 16-byte stores (the prefix shifts them by 4 bytes),
    // and a load that meets a store still in flight waits for it to drain.
    if (!one_pass(ctr, &h) || from > FIRST || (n - from) % 16 != 0 || n < 512) {
        two_calls(ctr, &h, p, n, from, mac_first);
        ko_hmac256_final(&h, out);
        return;
    }
    uint8_t *t = p + from;
    size_t tn = n - from;
    if (!mac_first) {
        size_t lead = (FIRST + 4 * 64 - from + 15) / 16 * 16;
        ko_aesctr_xor(ctr, t, lead);
        t += lead;
        tn -= lead;
    }
    ko_hmac256_update(&h, p, FIRST);   // the first block, with the prefix
    const uint8_t *hp = p + FIRST;
    size_t hn = n - FIRST;
    size_t k = hn / 64 < tn / 64 ? hn / 64 : tn / 64;
    passes(ctr, &h, hp, t, k);
    hp += 64 * k;
    hn -= 64 * k;
    t += 64 * k;
    tn -= 64 * k;
    // the rest in the same order: what is still to hash was not yet written
    // when mac_first, and is all written first otherwise
    if (mac_first) ko_hmac256_update(&h, hp, hn);
    ko_aesctr_xor(ctr, t, tn);
    if (!mac_first) ko_hmac256_update(&h, hp, hn);
    ko_hmac256_final(&h, out);
}
