// AES in counter mode, NIST SP 800-38A section 6.5, with a 128-bit big-endian
// counter. The keystream position carries over between calls.
#include <string.h>

#include "crypto.h"

void ko_aesctr_init(ko_aesctr_ctx *c, const uint8_t *key, int bits, const uint8_t iv[16])
{
    ko_aes_setkey(&c->key, key, bits);
    memcpy(c->counter, iv, 16);
    memset(c->stream, 0, 16);
    c->stream_pos = 16;
}

void ko_aesctr_xor(ko_aesctr_ctx *c, uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (c->stream_pos == 16) {
            ko_aes_encrypt(&c->key, c->counter, c->stream);
            c->stream_pos = 0;
            unsigned carry = 1;   // all ones wraps to zero
            for (int j = 15; j >= 0; j--) {
                carry += c->counter[j];
                c->counter[j] = (uint8_t)carry;
                carry >>= 8;
            }
        }
        buf[i] ^= c->stream[c->stream_pos++];
    }
}
