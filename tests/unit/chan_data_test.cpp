// Channel data and flow control (RFC 4254 section 5.2) through the test
// hooks: the chunks written within the server's window, the waits for more
// window, reads out of rx and the window the client grants back.
#include "chan_util.h"

using namespace chan_test;

namespace {

class ChanData : public ChanHooks {};

bytes pattern(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + (i >> 8));
    return b;
}

// The data messages in outbuf for server channel remote, checked in order
// against data; returns their chunk sizes.
std::vector<size_t> data_chunks(uint32_t remote, const bytes &data)
{
    std::vector<size_t> sizes;
    size_t off = 0;
    for (const bytes &p : sent()) {
        if (p[0] != 94) continue;
        bytes head = msg(94).u32(remote);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
        size_t n = size_t(p[5]) << 24 | size_t(p[6]) << 16 | size_t(p[7]) << 8 | p[8];
        EXPECT_EQ(p.size(), 9 + n);
        EXPECT_LE(off + n, data.size());
        if (off + n <= data.size()) EXPECT_TRUE(std::equal(p.begin() + 9, p.end(), data.begin() + off));
        off += n;
        sizes.push_back(n);
    }
    return sizes;
}

TEST_F(ChanData, WriteCutsChunksOf32704)
{
    take(0, 0x77);
    bytes d = pattern(100000);
    EXPECT_EQ(korvic_channel_write(0, d.data(), int(d.size())), 100000);
    EXPECT_EQ(data_chunks(0x77, d), (std::vector<size_t>{32704, 32704, 32704, 1888}));
    EXPECT_EQ(C.chans[0].remote_window, CHAN_WINDOW - 100000);
}

TEST_F(ChanData, WriteWaitsForWindowAdjust)
{
    take(0, 0x77);
    C.chans[0].remote_window = 4;
    queue_in(msg(93).u32(0).u32(100));
    const uint8_t d[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(korvic_channel_write(0, d, 10), 10);
    EXPECT_EQ(data_chunks(0x77, bytes(d, d + 10)), (std::vector<size_t>{4, 6}));
    EXPECT_EQ(C.chans[0].remote_window, 94u);
}

TEST_F(ChanData, WriteWithinExactWindowDoesNotWait)
{
    take(0, 0x77);
    C.chans[0].remote_window = 32705;
    bytes d = pattern(32705);
    EXPECT_EQ(korvic_channel_write(0, d.data(), int(d.size())), 32705);
    EXPECT_EQ(data_chunks(0x77, d), (std::vector<size_t>{32704, 1}));
    EXPECT_EQ(C.chans[0].remote_window, 0u);
}

TEST_F(ChanData, WriteWindowWaitEnds)
{
    // With a window of 3 the first 3 bytes are queued before the wait: the
    // deadline then gives that count (a short write), and a failed
    // connection -3 whatever was queued. With no window nothing is queued.
    bytes closes_unread = frame(msg(94).u32(0).str("unread"));
    bytes close = frame(msg(97).u32(0));
    closes_unread.insert(closes_unread.end(), close.begin(), close.end());
    struct {
        const char *what;
        uint32_t window;
        bytes in;   // what the server sends while the writer waits
        int rc;
        const char *err;
    } cases[] = {
        {"no adjust in time", 3, {}, 3, nullptr},
        {"no adjust in time, nothing queued", 0, {}, -10, "channel_write: window timed out"},
        {"server closes the channel", 3, close, 3, nullptr},
        {"server closes the channel, nothing queued", 0, close, -2, "channel_write: channel closed"},
        {"server closes the channel with data unread", 0, closes_unread, -2, "channel_write: channel closed"},
        {"server disconnects", 3, frame(msg(1).u32(11).str("bye").str("")), -3, "channel_write: server disconnected"},
        {"server disconnects, nothing queued", 0, frame(msg(1).u32(11).str("bye").str("")), -3,
         "channel_write: server disconnected"},
        {"malformed message", 3, frame(msg(93).u32(0)), -6, "channel_write: bad WINDOW_ADJUST"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x77);
        C.chans[0].remote_window = tc.window;
        wb_put(&C.inbuf, tc.in.data(), tc.in.size());
        const uint8_t d[5] = {1, 2, 3, 4, 5};
        set_err("none");
        EXPECT_EQ(korvic_channel_write(0, d, 5), tc.rc);
        EXPECT_STREQ(korvic_last_error(), tc.err ? tc.err : "none");
        std::vector<size_t> chunks;
        if (tc.window) chunks.push_back(tc.window);
        EXPECT_EQ(data_chunks(0x77, bytes(d, d + 5)), chunks);
    }
}

TEST_F(ChanData, WriteRefusals)
{
    take(0, 0x77);
    take(1, 0x78);
    C.chans[1].eof_sent = 1;
    C.chans[1].close_sent = 1;   // a command ran and finished on it
    const uint8_t d[3] = {1, 2, 3};
    struct {
        const char *what;
        unsigned ch;
        const uint8_t *data;
        int len;
        int rc;
        const char *err;
    } cases[] = {
        {"index 8", 8, d, 3, -1, "channel_write: bad channel"},
        {"free slot", 2, d, 3, -1, "channel_write: bad channel"},
        {"negative length", 0, d, -1, -1, "channel_write: bad buffer"},
        {"null data with length", 0, nullptr, 3, -1, "channel_write: bad buffer"},
        {"close already sent", 1, d, 3, -2, "channel_write: channel closed"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        set_err("none");
        EXPECT_EQ(korvic_channel_write(tc.ch, tc.data, tc.len), tc.rc);
        EXPECT_STREQ(korvic_last_error(), tc.err);
    }
    set_err("none");
    EXPECT_EQ(korvic_channel_write(0, d, 0), 0);
    EXPECT_EQ(korvic_channel_write(0, nullptr, 0), 0);
    EXPECT_STREQ(korvic_last_error(), "none");
    EXPECT_EQ(C.outbuf.len, 0u);

    korvic_channel_close(0);
    clear_out();
    EXPECT_EQ(korvic_channel_write(0, d, 3), -1);
    EXPECT_STREQ(korvic_last_error(), "channel_write: bad channel");

    C.dead = 1;
    EXPECT_EQ(korvic_channel_write(1, d, 3), -2);
    EXPECT_STREQ(korvic_last_error(), "channel_write: not connected");
    EXPECT_EQ(C.outbuf.len, 0u);
}

// The grant comes back to the window minus what is still unread, once that
// top-up is at least half the window.
TEST_F(ChanData, ReadCopiesInPiecesAndRefillsAtHalfWindow)
{
    take(0, 0x77);
    C.chans[0].local_window = 0xFFFFA;
    wb_put(&C.chans[0].rx, "abcdefghijkl", 12);
    uint8_t buf[16];
    EXPECT_EQ(korvic_channel_read(0, buf, 0, 0), 0);
    EXPECT_EQ(korvic_channel_read(0, buf, 5, 0), 5);
    EXPECT_EQ(std::string((char *)buf, 5), "abcde");
    EXPECT_EQ(C.outbuf.len, 0u) << "0xFFFFA left and 7 unread: a top-up under half the window";
    C.chans[0].local_window = 0xFFFFD;
    EXPECT_EQ(korvic_channel_read(0, buf, 5, 0), 5);
    EXPECT_EQ(std::string((char *)buf, 5), "fghij");
    EXPECT_EQ(hex(sent()), hex({msg(93).u32(0x77).u32(0x100001)}));
    EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW - 2) << "2 bytes are still unread";
    clear_out();
    EXPECT_EQ(korvic_channel_read(0, buf, 5, 0), 2);
    EXPECT_EQ(std::string((char *)buf, 2), "kl");
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(ChanData, ReadWaitsForDataAndCountsTheWindow)
{
    take(0, 0x77);
    bytes big = pattern(0x100001);
    for (size_t off = 0; off < big.size(); off += 32768) {
        size_t n = std::min<size_t>(32768, big.size() - off);
        queue_in(msg(94).u32(0).str(std::string(big.begin() + off, big.begin() + off + n)));
    }
    bytes got(big.size());
    EXPECT_EQ(korvic_channel_read(0, got.data(), int(got.size()), 0), int(big.size()));
    EXPECT_EQ(got, big);
    EXPECT_EQ(hex(sent()), hex({msg(93).u32(0x77).u32(0x100001)}));
    EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW);
}

TEST_F(ChanData, ReadAtEndOfData)
{
    uint8_t buf[8];
    // After the server's EOF buffered data is still returned, then 0.
    take(0, 0x77);
    queue_in(msg(94).u32(0).str("xyz"));
    queue_in(msg(96).u32(0));
    EXPECT_EQ(korvic_channel_read(0, buf, 8, 0), 3);
    EXPECT_EQ(korvic_channel_read(0, buf, 8, 0), 0);

    // A read already waiting when the CLOSE arrives returns 0; afterwards the
    // slot is free.
    take(1, 0x78);
    queue_in(msg(97).u32(1));
    EXPECT_EQ(korvic_channel_read(1, buf, 8, 0), 0);
    EXPECT_EQ(korvic_channel_read(1, buf, 8, 0), -1);
    EXPECT_STREQ(korvic_last_error(), "channel_read: bad channel");
}

// Data the server sent before its CLOSE, often in the same read, is not lost:
// the slot stays taken until it is read to its end, then it is free.
TEST_F(ChanData, DataBeforeTheServersCloseIsStillRead)
{
    take(0, 0x77);
    C.chans[0].local_window = 0x10;   // low, but nothing may follow the CLOSE
    for (const bytes &m : {bytes(msg(94).u32(0).str("last bytes")), bytes(msg(96).u32(0)), bytes(msg(97).u32(0))})
        queue_in(m);
    uint8_t buf[8];
    EXPECT_EQ(korvic_channel_read(0, buf, 4, 0), 4);
    EXPECT_EQ(std::string((char *)buf, 4), "last");
    EXPECT_EQ(hex(sent()), hex({msg(97).u32(0x77)})) << "the CLOSE answered, no window adjust";
    const uint8_t d[1] = {'x'};
    EXPECT_EQ(korvic_channel_write(0, d, 1), -2);
    EXPECT_STREQ(korvic_last_error(), "channel_write: channel closed");
    EXPECT_EQ(korvic_channel_read(0, buf, 8, 0), 6);
    EXPECT_EQ(std::string((char *)buf, 6), " bytes");
    EXPECT_EQ(korvic_channel_read(0, buf, 8, 0), 0);
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(korvic_channel_read(0, buf, 8, 0), -1);
    EXPECT_STREQ(korvic_last_error(), "channel_read: bad channel");
    EXPECT_EQ(hex(sent()), hex({msg(97).u32(0x77)}));
    EXPECT_EQ(chan_owes(C.chans[0]), 0);
}

TEST_F(ChanData, ReadFailures)
{
    uint8_t buf[8];
    struct {
        const char *what;
        unsigned ch;
        uint8_t *buf;
        int cap;
        bytes in;
        int dead;
        int rc;
        const char *err;
    } cases[] = {
        {"index 8", 8, buf, 8, {}, 0, -1, "channel_read: bad channel"},
        {"free slot", 3, buf, 8, {}, 0, -1, "channel_read: bad channel"},
        {"negative capacity", 0, buf, -1, {}, 0, -1, "channel_read: bad buffer"},
        {"null buffer with capacity", 0, nullptr, 8, {}, 0, -1, "channel_read: bad buffer"},
        {"nothing arrives", 0, buf, 8, {}, 0, -10, "channel_read: timed out"},
        {"connection dead", 0, buf, 8, {}, 1, -3, "channel_read: connection lost"},
        {"malformed message", 0, buf, 8, frame(msg(96)), 0, -6, "channel_read: bad CHANNEL_EOF"},
        {"server disconnects", 0, buf, 8, frame(msg(1).u32(2).str("x").str("")), 0, -3,
         "channel_read: server disconnected"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x77);
        C.dead = uint32_t(tc.dead);
        wb_put(&C.inbuf, tc.in.data(), tc.in.size());
        EXPECT_EQ(korvic_channel_read(tc.ch, tc.buf, tc.cap, 100), tc.rc);
        EXPECT_STREQ(korvic_last_error(), tc.err);
    }
}

}   // namespace
