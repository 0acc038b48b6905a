// Helpers of the user-authentication tests: payload builders, unprotected
// framing for C.inbuf, and a reader of the packets the library wrote to
// C.outbuf in test mode.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/conn.h"
#include "wire.h"
#include "testutil.h"
#include "korvic.h"

// Hands a server message to the reader at once; the reader's result.
inline int feed_now(const bytes &payload)
{
    bytes p = frame(payload);
    return conn_feed(C, p.data(), p.size());
}

inline std::vector<uint8_t> sent_numbers()
{
    std::vector<uint8_t> n;
    for (const bytes &p : sent_payloads()) n.push_back(p.empty() ? 0 : p[0]);
    return n;
}

inline void clear_out() { wb_reset(&C.outbuf); }

// The connection ended with a protocol error (reason 2) and this text, and the
// last packet written is that DISCONNECT.
inline void expect_protocol_disconnect(const std::string &text)
{
    EXPECT_EQ(C.dead, 1u);
    EXPECT_STREQ(C.disc_reason, text.c_str());
    std::vector<bytes> out = sent_payloads();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), msg(1).u32(2).str(text).str("").b);
}

// A record in the state a finished key exchange leaves, in test mode, with
// short waits. Every test starts from a fresh connection.
class AuthHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_init();
        conn_clear_session(C);
        // Credentials survive connections: start each test without them.
        C.auth_method = 0;
        C.secret[0] = 0;
        C.key_passphrase[0] = 0;
        free(C.key_text);
        C.key_text = nullptr;
        korvic_test_skip_kex(0, "alice");
        korvic_set_timeouts(0, 300, 0);
        korvic_keepalive(0);
    }
    void TearDown() override
    {
        conn_clear_session(C);
        korvic_set_timeouts(0, 30000, 0);
        korvic_keepalive(0);
    }
};

inline bytes keepalive_payload()
{
    return msg(80).str("keepalive@openssh.com").u8(0).b;
}

inline bool sent_keepalive()
{
    for (const bytes &p : sent_payloads())
        if (p == keepalive_payload()) return true;
    return false;
}
