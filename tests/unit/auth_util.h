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
#include "testutil.h"
#include "korvic.h"

using bytes = std::vector<uint8_t>;

// Payload builder in the SSH encodings of RFC 4251 section 5.
struct msg {
    bytes b;
    explicit msg(uint8_t number) { b.push_back(number); }
    msg &u8(uint8_t v) { b.push_back(v); return *this; }
    msg &u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
        return *this;
    }
    msg &str(const std::string &s) { return u32(uint32_t(s.size())).raw(s); }
    msg &str(const bytes &s) { u32(uint32_t(s.size())); b.insert(b.end(), s.begin(), s.end()); return *this; }
    msg &raw(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

// One unprotected packet (RFC 4253 section 6): block size 8, zero padding.
inline bytes frame(const bytes &payload)
{
    size_t pad = 8 - (payload.size() + 5) % 8;
    if (pad < 4) pad += 8;
    uint32_t len = uint32_t(payload.size() + 1 + pad);
    bytes p;
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(len >> s));
    p.push_back(uint8_t(pad));
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), pad, 0);
    return p;
}

// Queues a server message for the next wait to read.
inline void queue_in(const bytes &payload)
{
    bytes p = frame(payload);
    wb_put(&C.inbuf, p.data(), p.size());
}

// Hands a server message to the reader at once; the reader's result.
inline int feed_now(const bytes &payload)
{
    bytes p = frame(payload);
    return conn_feed(C, p.data(), p.size());
}

// The payloads of every packet in C.outbuf, in order.
inline std::vector<bytes> sent_payloads()
{
    std::vector<bytes> out;
    size_t pos = 0;
    const uint8_t *d = C.outbuf.data;
    while (C.outbuf.len - pos >= 5) {
        uint32_t len = uint32_t(d[pos]) << 24 | uint32_t(d[pos + 1]) << 16 | uint32_t(d[pos + 2]) << 8 | d[pos + 3];
        uint8_t pad = d[pos + 4];
        if (len > C.outbuf.len - pos - 4 || pad + 1u > len) {
            ADD_FAILURE() << "outbuf holds a broken packet";
            break;
        }
        out.emplace_back(d + pos + 5, d + pos + 4 + len - pad);
        pos += 4 + len;
    }
    EXPECT_EQ(pos, C.outbuf.len) << "trailing bytes in outbuf";
    return out;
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
