// SHA-256 compression with the ARMv8 Cryptography Extensions (Arm Architecture
// Reference Manual: SHA256H, SHA256H2, SHA256SU0, SHA256SU1): four rounds per
// SHA256H/SHA256H2 pair on the state halves ABCD and EFGH.
#if defined(__aarch64__) || (defined(__arm__) && defined(KORVIC_ARM32_CRYPTO))
#include <arm_neon.h>

#include "cpu.h"

void ko_hw_sha256(uint32_t state[8], const uint8_t *p, size_t blocks)
{
    uint32x4_t abcd = vld1q_u32(state), efgh = vld1q_u32(state + 4);
    for (; blocks > 0; blocks--, p += 64) {
        uint32x4_t save0 = abcd, save1 = efgh, m[4];
        for (int i = 0; i < 4; i++) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
        for (int i = 0; i < 16; i++) {
            uint32x4_t wk = vaddq_u32(m[i & 3], vld1q_u32(KO_SHA256_K + 4 * i));
            if (i < 12)   // the words of group i + 4 from groups i .. i + 3
                m[i & 3] = vsha256su1q_u32(vsha256su0q_u32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3],
                                           m[(i + 3) & 3]);
            uint32x4_t prev = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, prev, wk);
        }
        abcd = vaddq_u32(abcd, save0);
        efgh = vaddq_u32(efgh, save1);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}
#endif
