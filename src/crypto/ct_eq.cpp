// Constant-time comparison of two byte ranges.
#include "crypto.h"

int ko_ct_eq(const uint8_t *a, const uint8_t *b, size_t n)
{
    // every byte pair is read; the verdict is accumulated, never returned early
    uint32_t d = 0;
    for (size_t i = 0; i < n; i++) d |= (uint32_t)(a[i] ^ b[i]);
    // d is 0..255: (d - 1) >> 8 has its low bit set exactly when d is 0
    return (int)(((d - 1) >> 8) & 1);
}
