// Helpers of the connection-protocol tests: payload builders, unprotected
// framing for C.inbuf, the packets the library wrote to C.outbuf, and slot
// set-up in the channel table.
#pragma once
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/conn.h"
#include "korvic.h"
#include "testutil.h"

namespace chan_test {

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

// The payloads of every packet in C.outbuf, in order.
inline std::vector<bytes> sent()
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

inline void clear_out() { wb_reset(&C.outbuf); }

inline std::string hex(const std::vector<bytes> &v)
{
    std::string s;
    for (const bytes &b : v) s += to_hex(b) + "\n";
    return s;
}

// Takes slot i as an open channel whose server number is remote.
inline void take(int i, uint32_t remote, uint32_t confirmed = 1)
{
    chan &ch = C.chans[i];
    wb_free(&ch.rx);
    memset(&ch, 0, sizeof ch);
    wb_init(&ch.rx, 0);
    ch.in_use = 1;
    ch.local_id = uint32_t(i);
    ch.remote_id = remote;
    ch.local_window = CHAN_WINDOW;
    ch.remote_window = CHAN_WINDOW;
    ch.confirmed = confirmed;
}

inline std::string text(const wbuf &b) { return std::string(reinterpret_cast<const char *>(b.data), b.len); }

// A record in the state a finished key exchange and authentication leave, in
// test mode, with short waits. Every test starts from a fresh connection.
class ChanHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        c_init();
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        korvic_set_timeouts(0, 300, 0);
    }
    void TearDown() override
    {
        conn_clear_session(C);
        korvic_set_timeouts(0, 30000, 0);
    }
};

// Outside test mode, over a socket pair standing in for the TCP connection:
// the client's packets go out unprotected and the peer end plays the server.
class ChanWire : public ChanHooks {
protected:
    int peer = -1;
    void SetUp() override
    {
        ChanHooks::SetUp();
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        C.sock = fd[0];
        peer = fd[1];
        C.test_mode = 0;   // packets go to the socket, unprotected
    }
    void TearDown() override
    {
        if (C.sock >= 0) close(C.sock);
        C.sock = -1;
        if (peer >= 0) close(peer);
        ChanHooks::TearDown();
    }
    // The payloads the client wrote to the socket since the last call.
    std::vector<bytes> written()
    {
        bytes all;
        uint8_t buf[65536];
        for (;;) {
            long n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            all.insert(all.end(), buf, buf + n);
        }
        std::vector<bytes> out;
        size_t pos = 0;
        while (all.size() - pos >= 5) {
            uint32_t len = uint32_t(all[pos]) << 24 | uint32_t(all[pos + 1]) << 16 | uint32_t(all[pos + 2]) << 8 |
                           all[pos + 3];
            uint8_t pad = all[pos + 4];
            if (len > all.size() - pos - 4 || pad + 1u > len) break;
            out.emplace_back(all.begin() + long(pos) + 5, all.begin() + long(pos + 4 + len - pad));
            pos += 4 + len;
        }
        EXPECT_EQ(pos, all.size());
        return out;
    }
    void server_sends(const bytes &payload)
    {
        bytes f = frame(payload);
        ASSERT_EQ(send(peer, f.data(), f.size(), 0), long(f.size()));
    }
};

}   // namespace chan_test
