// Stream channels through the test hooks, byte for byte: the messages the
// three opens, EOF and window changes send; where a stream's data, stderr and
// exit requests land; and what a server's odd input does to a stream slot
// (other extended types, data after EOF, repeated and unknown exit requests,
// CLOSE before the reader is done).
#include "chan_util.h"

using namespace chan_test;

namespace {

class Stream : public ChanHooks {
protected:
    // Slot i as a confirmed stream of the given kind, server number remote.
    void take_stream(int i, uint32_t remote, uint32_t kind = CHAN_KIND_SESSION_STREAM)
    {
        take(i, remote);
        wb_free(&C.chans[i].rx_err);
        wb_init(&C.chans[i].rx_err, 0);
        C.chans[i].kind = kind;
    }
    int feed(const std::vector<bytes> &msgs)
    {
        bytes in;
        for (const bytes &m : msgs) {
            bytes f = frame(m);
            in.insert(in.end(), f.begin(), f.end());
        }
        return conn_feed(C, in.data(), in.size());
    }
};

const bytes kModesEnd = {0};   // TTY_OP_END alone: the server's default modes

TEST_F(Stream, OpensSendTheirChannelAndRequests)
{
    const struct {
        const char *what;
        int (*open)();
        std::vector<bytes> want;
    } kCases[] = {
        {"exec_open",
         [] { return korvic_exec_open("ls -l"); },
         {msg(90).str("session").u32(0).u32(CHAN_WINDOW).u32(CHAN_MAXPKT),
          msg(98).u32(0).str("exec").u8(1).str("ls -l")}},
        {"shell_open with a pty",
         [] { return korvic_shell_open("xterm-256color", 132, 43); },
         {msg(90).str("session").u32(0).u32(CHAN_WINDOW).u32(CHAN_MAXPKT),
          msg(98).u32(0).str("pty-req").u8(1).str("xterm-256color").u32(132).u32(43).u32(0).u32(0).str(kModesEnd),
          msg(98).u32(0).str("shell").u8(1)}},
        {"shell_open without a pty",
         [] { return korvic_shell_open("", 80, 24); },
         {msg(90).str("session").u32(0).u32(CHAN_WINDOW).u32(CHAN_MAXPKT), msg(98).u32(0).str("shell").u8(1)}},
        {"tcpip_open",
         [] { return korvic_tcpip_open("db.internal", 5432); },
         {msg(90).str("direct-tcpip").u32(0).u32(CHAN_WINDOW).u32(CHAN_MAXPKT).str("db.internal").u32(5432)
              .str("127.0.0.1").u32(0)}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        EXPECT_EQ(c.open(), 0) << korvic_last_error();
        EXPECT_EQ(hex(sent()), hex(c.want));
        EXPECT_TRUE(chan_is_stream(C.chans[0].kind));
    }
}

const std::string k4097(4097, 'x'), k64(64, 't'), k256(256, 'h');

TEST_F(Stream, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
    const struct {
        int (*call)();
        const char *err;
    } kCases[] = {
        {[] { return korvic_exec_open(nullptr); }, "exec_open: bad command"},
        {[] { return korvic_exec_open(""); }, "exec_open: bad command"},
        {[] { return korvic_exec_open(k4097.c_str()); }, "exec_open: bad command"},
        {[] { return korvic_shell_open(k64.c_str(), 80, 24); }, "shell_open: bad terminal name"},
        {[] { return korvic_shell_open("vt100", -1, 24); }, "shell_open: bad size"},
        {[] { return korvic_shell_open("vt100", 80, 65536); }, "shell_open: bad size"},
        {[] { return korvic_tcpip_open(nullptr, 80); }, "tcpip_open: bad host"},
        {[] { return korvic_tcpip_open(k256.c_str(), 80); }, "tcpip_open: bad host"},
        {[] { return korvic_tcpip_open("h", 0); }, "tcpip_open: bad port"},
        {[] { return korvic_tcpip_open("h", 65536); }, "tcpip_open: bad port"},
        {[] { return korvic_channel_read_stderr(8, nullptr, 0, 0); }, "channel_read_stderr: bad channel"},
        {[] { return korvic_channel_read_stderr(0, nullptr, 0, 0); }, "channel_read_stderr: bad channel"},
        {[] { return korvic_channel_send_eof(8); }, "channel_send_eof: bad channel"},
        {[] { return korvic_channel_send_eof(0); }, "channel_send_eof: bad channel"},   // a free slot
        {[] { return korvic_channel_exit_status(8); }, "exit_status: bad channel"},
        {[] { return korvic_channel_exit_status(0); }, "exit_status: bad channel"},
        {[] { return korvic_channel_window_change(8, 80, 24); }, "window_change: bad channel"},
        {[] { return korvic_channel_window_change(0, 80, 24); }, "window_change: bad channel"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(c.call(), KORVIC_ERR_ARG);
        EXPECT_STREQ(korvic_last_error(), c.err);
    }
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(Stream, NotConnectedAndTableFull)
{
    conn_clear_session(C);   // no connection
    EXPECT_EQ(korvic_exec_open("true"), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exec_open: not connected");
    EXPECT_EQ(korvic_shell_open(nullptr, 0, 0), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "shell_open: not connected");
    EXPECT_EQ(korvic_tcpip_open("h", 1), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "tcpip_open: not connected");

    korvic_test_skip_kex(1, "alice");
    for (int i = 0; i < CHAN_MAX; i++) ASSERT_EQ(korvic_exec_open("true"), i);
    clear_out();
    EXPECT_EQ(korvic_exec_open("true"), KORVIC_ERR_CHAN_FULL);
    EXPECT_STREQ(korvic_last_error(), "exec_open: table full (8)");
    EXPECT_EQ(korvic_shell_open(nullptr, 0, 0), KORVIC_ERR_CHAN_FULL);
    EXPECT_STREQ(korvic_last_error(), "shell_open: table full (8)");
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(Stream, EofOnceThenWritesRefused)
{
    take_stream(2, 0x302);
    EXPECT_EQ(korvic_channel_send_eof(2), 0);
    EXPECT_EQ(korvic_channel_send_eof(2), 0);
    EXPECT_EQ(hex(sent()), hex({msg(96).u32(0x302)}));
    clear_out();
    uint8_t b = 'x';
    EXPECT_EQ(korvic_channel_write(2, &b, 1), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_write: eof sent");
    EXPECT_EQ(C.outbuf.len, 0u);

    // Any confirmed session slot takes it, a plain one too; an unconfirmed one does not.
    take(3, 0x303);
    EXPECT_EQ(korvic_channel_send_eof(3), 0);
    take(4, 0x304, 0);
    EXPECT_EQ(korvic_channel_send_eof(4), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_send_eof: channel not open");
    EXPECT_EQ(hex(sent()), hex({msg(96).u32(0x303)}));
}

TEST_F(Stream, WindowChangeOnASessionStreamOnly)
{
    take_stream(1, 0x201);
    EXPECT_EQ(korvic_channel_window_change(1, 200, 50), 0);
    EXPECT_EQ(hex(sent()), hex({msg(98).u32(0x201).str("window-change").u8(0).u32(200).u32(50).u32(0).u32(0)}));
    clear_out();
    take_stream(2, 0x202, CHAN_KIND_TCPIP_STREAM);
    take(3, 0x203);
    EXPECT_EQ(korvic_channel_window_change(2, 80, 24), KORVIC_ERR_STATE);
    EXPECT_EQ(korvic_channel_window_change(3, 80, 24), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "window_change: not a stream session channel");
    EXPECT_EQ(korvic_channel_window_change(1, 80, -2), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "window_change: bad size");
    EXPECT_EQ(C.outbuf.len, 0u);
}

// What a server's messages do to stream slot 0 (server number 0x100); slot 1
// is a plain session channel, 2 a direct-tcpip stream.
struct stream_case {
    const char *what;
    std::vector<bytes> in;
    std::string out, err;            // rx and rx_err afterwards
    uint32_t window_used;            // CHAN_WINDOW - local_window
    int exit_status;                 // korvic_channel_exit_status(0) afterwards
};

TEST_F(Stream, ServerInputToAStreamSlot)
{
    const std::string big(40000, 'b');
    const stream_case kCases[] = {
        {"stdout and stderr apart, in order",
         {msg(94).u32(0).str("o1"), msg(95).u32(0).u32(1).str("e1"), msg(94).u32(0).str("o2")},
         "o1o2", "e1", 6, KORVIC_ERR_STATE},
        {"extended data of another type: counted, dropped",
         {msg(95).u32(0).u32(2).str(big), msg(95).u32(0).u32(0xFFFFFFFF).str("zz"), msg(94).u32(0).str("x")},
         "x", "", 40003, KORVIC_ERR_STATE},
        {"data after the server's EOF: counted, dropped",
         {msg(94).u32(0).str("a"), msg(96).u32(0), msg(94).u32(0).str("late"), msg(95).u32(0).u32(1).str("e")},
         "a", "", 6, KORVIC_ERR_STATE},
        {"exit-status twice: the first wins",
         {msg(98).u32(0).str("exit-status").u8(0).u32(3), msg(98).u32(0).str("exit-status").u8(0).u32(4)},
         "", "", 0, 3},
        {"exit-status above 255 is clamped",
         {msg(98).u32(0).str("exit-status").u8(0).u32(0xFFFFFFFE)}, "", "", 0, 255},
        {"exit-signal TERM is 128 + 15",
         {msg(98).u32(0).str("exit-signal").u8(0).str("TERM").u8(0).str("").str("")}, "", "", 0, 143},
        {"exit-signal HUP, then an exit-status",
         {msg(98).u32(0).str("exit-signal").u8(0).str("HUP").u8(1).str("").str(""),
          msg(98).u32(0).str("exit-status").u8(0).u32(0)},
         "", "", 0, 129},
        {"exit-signal with an unknown name is 255",
         {msg(98).u32(0).str("exit-signal").u8(0).str("SIGFOO@example.com").u8(0).str("").str("")}, "", "", 0, 255},
        {"exit-signal whose name is cut short is 255",
         {msg(98).u32(0).str("exit-signal").u8(0).u32(50).raw("TE")}, "", "", 0, 255},
    };
    for (const stream_case &c : kCases) {
        SCOPED_TRACE(c.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take_stream(0, 0x100);
        take(1, 0x101);
        EXPECT_EQ(feed(c.in), 0);
        EXPECT_EQ(C.dead, 0u);
        EXPECT_EQ(text(C.chans[0].rx), c.out);
        EXPECT_EQ(text(C.chans[0].rx_err), c.err);
        EXPECT_EQ(CHAN_WINDOW - C.chans[0].local_window, c.window_used);
        EXPECT_EQ(korvic_channel_exit_status(0), c.exit_status);
        EXPECT_EQ(C.chans[1].rx.len, 0u);
        EXPECT_EQ(C.outbuf.len, 0u);   // none of these is answered
    }
}

TEST_F(Stream, AfterTheServersCloseTheSlotStaysUntilClosedHere)
{
    take_stream(0, 0x100);
    ASSERT_EQ(feed({msg(94).u32(0).str("out"), msg(95).u32(0).u32(1).str("err"),
                    msg(98).u32(0).str("exit-status").u8(0).u32(7), msg(96).u32(0), msg(97).u32(0)}),
              0);
    EXPECT_EQ(hex(sent()), hex({msg(97).u32(0x100)}));   // our CLOSE in answer
    clear_out();
    EXPECT_EQ(C.chans[0].in_use, 1u);
    uint8_t buf[16];
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 50), 3);
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 50), 0);
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 50), 0);
    EXPECT_EQ(korvic_channel_read_stderr(0, buf, 2, 50), 2);
    EXPECT_EQ(korvic_channel_read_stderr(0, buf, sizeof buf, 50), 1);
    EXPECT_EQ(korvic_channel_read_stderr(0, buf, sizeof buf, 50), 0);
    EXPECT_EQ(korvic_channel_exit_status(0), 7);
    EXPECT_EQ(korvic_channel_send_eof(0), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_send_eof: channel closed");
    // A late message for the closed number changes nothing.
    ASSERT_EQ(feed({msg(94).u32(0).str("ghost"), msg(98).u32(0).str("exit-status").u8(0).u32(9)}), -1);
    EXPECT_STREQ(C.disc_reason, "bad CHANNEL_REQUEST");   // a request for a channel the server closed
    EXPECT_EQ(C.chans[0].rx.len, 0u);
    korvic_channel_close(0);
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 50), KORVIC_ERR_ARG);
}

TEST_F(Stream, ClosedWithoutAnExitStatus)
{
    take_stream(0, 0x100);
    ASSERT_EQ(feed({msg(97).u32(0)}), 0);
    EXPECT_EQ(korvic_channel_exit_status(0), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: channel closed without one");
    take_stream(1, 0x101);
    EXPECT_EQ(korvic_channel_exit_status(1), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: not yet known");
    take_stream(2, 0x102, CHAN_KIND_TCPIP_STREAM);
    EXPECT_EQ(korvic_channel_exit_status(2), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "exit_status: not a session channel");
    C.dead = 1;
    EXPECT_EQ(korvic_channel_exit_status(1), KORVIC_ERR_CONN);
    EXPECT_STREQ(korvic_last_error(), "exit_status: connection lost");
}

TEST_F(Stream, StderrReadOnAPlainSlotIsRefused)
{
    take(5, 0x105);
    uint8_t buf[4];
    EXPECT_EQ(korvic_channel_read_stderr(5, buf, sizeof buf, 10), KORVIC_ERR_STATE);
    EXPECT_STREQ(korvic_last_error(), "channel_read_stderr: not a stream channel");
    EXPECT_EQ(korvic_channel_read_stderr(5, nullptr, 4, 10), KORVIC_ERR_ARG);
    EXPECT_STREQ(korvic_last_error(), "channel_read_stderr: bad buffer");
}

TEST_F(Stream, RefillCountsUnreadStderr)
{
    take_stream(0, 0x100);
    // 1.5 MiB of stderr arrives and stays unread; stdout is read.
    const std::string chunk(32768, 'e');
    std::vector<bytes> in;
    for (int i = 0; i < 48; i++) in.push_back(msg(95).u32(0).u32(1).str(chunk));
    in.push_back(msg(94).u32(0).str("o"));
    ASSERT_EQ(feed(in), 0);
    uint8_t buf[4];
    ASSERT_EQ(korvic_channel_read(0, buf, sizeof buf, 10), 1);
    EXPECT_EQ(C.outbuf.len, 0u);   // the unread stderr still holds the grant
    // Reading 1 MiB of it makes the top-up half a window.
    std::vector<uint8_t> big(0x100000);
    ASSERT_EQ(korvic_channel_read_stderr(0, big.data(), int(big.size()), 10), int(big.size()));
    EXPECT_EQ(hex(sent()), hex({msg(93).u32(0x100).u32(0x100001)}));
    EXPECT_EQ(uint64_t(C.chans[0].local_window) + C.chans[0].rx_err.len, uint64_t(CHAN_WINDOW));
}

TEST_F(Stream, OpenFailureDescriptionIsKeptPrintable)
{
    take(3, 0, 0);   // an open in flight
    ASSERT_EQ(feed({msg(92).u32(3).u32(2).str("connect failed: \x1b[31mrefused\r\n").str("")}), 0);
    EXPECT_EQ(C.chans[3].in_use, 0u);
    EXPECT_STREQ(C.chans[3].open_fail, "connect failed: ?[31mrefused??");
}

}   // namespace
