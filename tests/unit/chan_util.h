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
#include "wire.h"
#include "korvic.h"
#include "testutil.h"

namespace chan_test {

// The payloads of every packet in C.outbuf, in order.
inline std::vector<bytes> sent() { return sent_payloads(); }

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
