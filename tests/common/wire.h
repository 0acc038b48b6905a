// SSH wire helpers shared by the hook-driven tests: a payload builder, the
// unprotected framing of server messages for C.inbuf, and a reader of the
// packets the library wrote to C.outbuf in test mode.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/conn.h"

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
    msg &raw(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    msg &str(const std::string &s) { return u32(uint32_t(s.size())).raw(s); }
    msg &str(const bytes &s) { u32(uint32_t(s.size())); b.insert(b.end(), s.begin(), s.end()); return *this; }
    operator bytes() const { return b; }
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

// The payloads of every packet in C.outbuf, in order; a broken frame or
// trailing bytes fail the test.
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
