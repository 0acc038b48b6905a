// Processor capabilities, read once: CPUID leaves 1 and 7 on x86-64 (Intel SDM
// volume 2A, CPUID), getauxval(AT_HWCAP) on arm64 (Linux arch/arm64 elf_hwcaps)
// and AT_HWCAP2 on 32-bit Arm (Linux arch/arm/include/uapi/asm/hwcap.h).
#include "cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__) || (defined(__arm__) && defined(KORVIC_ARM32_CRYPTO))
#include <sys/auxv.h>
#endif

static unsigned g_caps;        // bit 31 set once read
static unsigned g_allowed = ~0u;

static unsigned read_caps(void)
{
    unsigned caps = 0;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        // leaf 1 ECX: bit 1 PCLMULQDQ, bit 9 SSSE3, bit 19 SSE4.1, bit 25 AES-NI
        int sse = (c >> 9 & 1) && (c >> 19 & 1);
        if (sse && (c >> 25 & 1)) caps |= KO_CPU_AES;
        if (sse && (c >> 1 & 1)) caps |= KO_CPU_CLMUL;
        // leaf 7 subleaf 0 EBX bit 29: SHA extensions
        // leaf 1 ECX bit 27 OSXSAVE, and XCR0 bits 1 and 2: the system saves
        // the XMM and YMM registers, which AVX2 needs
        // (and bits 5 to 7, the mask registers and all of the ZMM registers,
        // which AVX-512 needs)
        int ymm = 0, zmm = 0;
        if (c >> 27 & 1) {
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            ymm = (lo & 6) == 6;
            zmm = (lo & 0xe6) == 0xe6;
        }
        if (__get_cpuid_max(0, nullptr) >= 7) {
            __cpuid_count(7, 0, a, b, c, d);
            if (sse && (b >> 29 & 1)) caps |= KO_CPU_SHA256;
            if (ymm && (b >> 5 & 1)) caps |= KO_CPU_AVX2;   // leaf 7 EBX bit 5: AVX2
            if (zmm && (b >> 16 & 1)) caps |= KO_CPU_AVX512;   // leaf 7 EBX bit 16: AVX512F
        }
    }
#elif defined(__aarch64__)
    unsigned long hw = getauxval(AT_HWCAP);
    // HWCAP_AES (1 << 3), HWCAP_PMULL (1 << 4), HWCAP_SHA2 (1 << 6)
    if (hw & (1ul << 3)) caps |= KO_CPU_AES;
    if (hw & (1ul << 4)) caps |= KO_CPU_CLMUL;
    if (hw & (1ul << 6)) caps |= KO_CPU_SHA256;
#elif defined(__arm__) && defined(KORVIC_ARM32_CRYPTO)
    unsigned long hw2 = getauxval(AT_HWCAP2);
    // ARMv8 in AArch32: HWCAP2_AES (1 << 0), HWCAP2_PMULL (1 << 1), HWCAP2_SHA2 (1 << 3)
    if (hw2 & (1ul << 0)) caps |= KO_CPU_AES;
    if (hw2 & (1ul << 1)) caps |= KO_CPU_CLMUL;
    if (hw2 & (1ul << 3)) caps |= KO_CPU_SHA256;
#endif
    return caps;
}

static unsigned caps(void)
{
    unsigned v = __atomic_load_n(&g_caps, __ATOMIC_ACQUIRE);
    if (!(v >> 31)) {
        v = read_caps() | 1u << 31;   // the same value whichever thread gets here first
        __atomic_store_n(&g_caps, v, __ATOMIC_RELEASE);
    }
    return v & ~(1u << 31);
}

unsigned ko_cpu(void)
{
    return caps() & __atomic_load_n(&g_allowed, __ATOMIC_RELAXED);
}

unsigned ko_cpu_limit(unsigned allowed)
{
    __atomic_store_n(&g_allowed, allowed, __ATOMIC_RELAXED);
    return caps();
}
