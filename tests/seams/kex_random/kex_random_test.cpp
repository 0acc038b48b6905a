// A failing random source while the key exchange draws its cookie, its
// X25519 key or its Diffie-Hellman exponent: the connection ends with
// "random source failed" and no key is made from unset bytes.
#include "../../unit/kex_fixture.h"

namespace {

int g_calls_until_failure = -1;   // -1: never fail

}  // namespace

// Replaces the library's /dev/urandom reader for this program.
int ko_random(uint8_t *buf, size_t n)
{
    if (g_calls_until_failure == 0) return -1;
    if (g_calls_until_failure > 0) g_calls_until_failure--;
    for (size_t i = 0; i < n; i++) buf[i] = static_cast<uint8_t>(0x61 + i);
    return 0;
}

namespace {

using kex::bytes;

TEST(KexRandom, FailureWhileDrawingEndsTheConnection)
{
    static const struct { const char *what; const char *kex; int good_draws; } kCases[] = {
        {"cookie", "curve25519-sha256", 0},
        {"x25519 private key", "curve25519-sha256", 1},
        {"group14 exponent", "diffie-hellman-group14-sha256", 1},
        {"group16 exponent", "diffie-hellman-group16-sha512", 1},
    };
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.what);
        kex::fresh_record();
        g_calls_until_failure = tc.good_draws;
        send_kexinit(C);
        size_t pos = 0;
        if (tc.good_draws == 0) {
            EXPECT_EQ(C.kexinit_ours.len, 0u);
        } else {
            ASSERT_EQ(C.dead, 0u);
            ASSERT_EQ(kex::sent_plain(&pos).size(), 1u);   // our KEXINIT
            kex::server_lists l;
            l.kex = tc.kex;
            bytes ki = kex::server_kexinit(l);
            handle_kexinit(C, ki.data(), ki.size());
        }
        g_calls_until_failure = -1;
        EXPECT_EQ(C.dead, 1u);
        EXPECT_STREQ(C.disc_reason, "random source failed");
        std::vector<bytes> out = kex::sent_plain(&pos);
        ASSERT_EQ(out.size(), 1u);   // the DISCONNECT only: no KEXINIT, no request
        EXPECT_EQ(kex::disconnect_of(out[0]), std::make_pair(2u, std::string("random source failed")));
        EXPECT_EQ(to_hex(C.x25519_private, 32), std::string(64, '0'));
        EXPECT_TRUE(ko_bn_is_zero(&C.dh_private));
        EXPECT_EQ(C.dh_public.len, 0u);
    }
}

}  // namespace
