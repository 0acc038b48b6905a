// The channel table through the test hooks: opening session channels,
// closing from the client side, the numbers that may not be reused before
// their CLOSE or confirmation is in (RFC 4254 section 5.3), and subsystems.
#include "chan_util.h"

using namespace chan_test;

namespace {

class ChanTable : public ChanHooks {};

bytes open_msg(uint32_t slot)
{
    return msg(90).str("session").u32(slot).u32(0x200000).u32(0x8000);
}

TEST_F(ChanTable, OpenInTestModeIsConfirmedAtOnce)
{
    EXPECT_EQ(korvic_channel_open(), 0);
    EXPECT_EQ(hex(sent()), hex({open_msg(0)}));
    EXPECT_EQ(C.chans[0].in_use, 1u);
    EXPECT_EQ(C.chans[0].confirmed, 1u);
    EXPECT_EQ(C.chans[0].remote_id, 0u);
    EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW);
    EXPECT_EQ(korvic_channel_open(), 1);
    EXPECT_EQ(C.chans[1].remote_id, 1u);
}

TEST_F(ChanTable, FullTableAndReuseOfAFreedIndex)
{
    for (int i = 0; i < CHAN_MAX; i++) EXPECT_EQ(korvic_channel_open(), i);
    clear_out();
    EXPECT_EQ(korvic_channel_open(), -7);
    EXPECT_STREQ(korvic_last_error(), "channel: table full (8)");
    EXPECT_EQ(C.outbuf.len, 0u);
    korvic_channel_close(3);
    clear_out();
    EXPECT_EQ(korvic_channel_open(), 3);
    EXPECT_EQ(hex(sent()), hex({open_msg(3)}));
}

TEST_F(ChanTable, OpenResetsTheSlot)
{
    take(0, 0x55);
    C.chans[0].kind = 2;
    C.chans[0].eof_received = 1;
    C.chans[0].close_sent = 1;
    wb_put(&C.chans[0].rx, "old", 3);
    korvic_channel_close(0);
    EXPECT_EQ(korvic_channel_open(), 0);
    const chan &ch = C.chans[0];
    EXPECT_EQ(ch.kind, 0u);
    EXPECT_EQ(ch.eof_received + ch.eof_sent + ch.close_sent, 0u);
    EXPECT_EQ(ch.rx.len, 0u);
}

// A subsystem that answers, writes and ends in one read: its output is kept.
TEST_F(ChanTable, SubsystemThatEndsAtOnceKeepsItsOutput)
{
    for (const bytes &m : {bytes(msg(99).u32(0)), bytes(msg(94).u32(0).str("hello")), bytes(msg(96).u32(0)),
                           bytes(msg(97).u32(0))})
        queue_in(m);
    EXPECT_EQ(korvic_subsystem_open("hello"), 0);
    uint8_t buf[16];
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string((char *)buf, 5), "hello");
    EXPECT_EQ(korvic_channel_read(0, buf, sizeof buf, 0), 0);
    EXPECT_EQ(C.chans[0].in_use, 0u);
}

TEST_F(ChanTable, NotConnected)
{
    C.dead = 1;
    EXPECT_EQ(korvic_channel_open(), -2);
    EXPECT_STREQ(korvic_last_error(), "channel_open: not connected");
    EXPECT_EQ(korvic_subsystem_open("sftp"), -2);
    EXPECT_STREQ(korvic_last_error(), "subsystem_open: not connected");
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(ChanTable, CloseSendsWhatIsStillOwed)
{
    take(0, 0x50);                    // open
    take(1, 0x51);
    C.chans[1].eof_received = 1;      // server sent EOF, not CLOSE
    take(2, 0x52);
    C.chans[2].eof_sent = 1;          // client sent EOF already
    take(3, 0x53);
    C.chans[3].eof_sent = 1;
    C.chans[3].close_sent = 1;        // a finished command
    take(4, 0x54, 0);                 // open not yet confirmed
    struct {
        unsigned ch;
        std::vector<bytes> out;
    } cases[] = {
        {0, {msg(96).u32(0x50), msg(97).u32(0x50)}},
        {1, {msg(96).u32(0x51), msg(97).u32(0x51)}},
        {2, {msg(97).u32(0x52)}},
        {3, {}},
        {4, {}},   // no server number yet: nothing can be addressed
        {5, {}},   // free
        {8, {}},
        {0xFFFFFFFF, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ch);
        clear_out();
        korvic_channel_close(tc.ch);
        EXPECT_EQ(hex(sent()), hex(tc.out));
        if (tc.ch < 8) {
            EXPECT_EQ(C.chans[tc.ch].in_use, 0u);
            EXPECT_EQ(C.chans[tc.ch].rx.len, 0u);
            EXPECT_EQ(chan_owes(C.chans[tc.ch]), 0) << "test mode records no debt";
        }
    }
}

TEST_F(ChanTable, OpenSkipsNumbersThatOweSomething)
{
    take(0, 0x50);
    C.chans[1].close_owed = 1;
    C.chans[2].confirm_owed = 1;
    EXPECT_EQ(korvic_channel_open(), 3);
    EXPECT_EQ(hex(sent()), hex({open_msg(3)}));
}

// Every free number owes something: the open feeds the connection until a
// debt clears, within its own deadline.
TEST_F(ChanTable, OpenWaitsForADebtToClear)
{
    struct {
        const char *what;
        std::vector<bytes> in;
        int rc;
        const char *err;
    } cases[] = {
        {"owed CLOSE of 6 arrives", {msg(94).u32(6).str("late"), msg(97).u32(6)}, 6, nullptr},
        {"owed confirmation of 7 arrives, answered by CLOSE",
         {msg(91).u32(7).u32(0x99).u32(0x200000).u32(0x8000), msg(97).u32(7)}, 7, nullptr},
        {"owed confirmation of 7 ends in an open failure", {msg(92).u32(7).u32(2)}, 7, nullptr},
        {"a taken channel closed by the server", {msg(97).u32(2)}, 2, nullptr},
        {"nothing arrives", {}, -10, "channel open: timed out"},
        {"server disconnects", {msg(1).u32(2).str("x").str("")}, -3, "channel open: server disconnected"},
        {"malformed message", {msg(97)}, -6, "channel open: bad CHANNEL_CLOSE"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        for (int i = 0; i < 6; i++) take(i, 0x40 + uint32_t(i));
        C.chans[6].close_owed = 1;
        C.chans[7].confirm_owed = 1;
        for (const bytes &m : tc.in) queue_in(m);
        set_err("none");
        EXPECT_EQ(korvic_channel_open(), tc.rc);
        std::vector<bytes> out = sent();
        if (tc.rc >= 0) {
            EXPECT_STREQ(korvic_last_error(), "none");
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(to_hex(out.back()), to_hex(open_msg(uint32_t(tc.rc))));
            EXPECT_EQ(C.chans[tc.rc].rx.len, 0u);
        } else {
            EXPECT_STREQ(korvic_last_error(), tc.err);
            for (const bytes &p : out) EXPECT_NE(p[0], 90) << "no open was sent";
        }
    }
}

TEST_F(ChanTable, OpenWaitFailsOnADeadConnection)
{
    for (int i = 0; i < 7; i++) take(i, 0x40);
    C.chans[7].close_owed = 1;
    C.dead = 1;
    strcpy(C.disc_reason, "MAC error");
    EXPECT_EQ(chan_open_session(C, deadline_after(300)), -3);
    EXPECT_STREQ(korvic_last_error(), "channel open: MAC error");
}

TEST_F(ChanTable, SubsystemNames)
{
    const std::string n60(60, 's'), n61(61, 's');
    queue_in(msg(99).u32(0));
    EXPECT_EQ(korvic_subsystem_open(n60.c_str()), 0);
    EXPECT_EQ(hex(sent()), hex({open_msg(0), msg(98).u32(0).str("subsystem").u8(1).str(n60)}));
    clear_out();
    for (const char *bad : {(const char *)nullptr, "", n61.c_str()}) {
        EXPECT_EQ(korvic_subsystem_open(bad), -1);
        EXPECT_STREQ(korvic_last_error(), "subsystem_open: bad name");
    }
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(ChanTable, SubsystemAnswers)
{
    struct {
        const char *what;
        std::vector<bytes> in;
        int rc;
        const char *err;
        std::vector<bytes> out;   // after the open and the request
    } cases[] = {
        {"success", {msg(99).u32(0)}, 0, nullptr, {}},
        {"success after an unrelated answer", {msg(100).u32(5), msg(99).u32(0)}, 0, nullptr, {}},
        {"refused", {msg(100).u32(0)}, -2, "subsystem: refused", {msg(96).u32(0), msg(97).u32(0)}},
        {"closed by the server: its CLOSE is answered", {msg(96).u32(0), msg(97).u32(0)}, -2,
         "subsystem: refused", {msg(97).u32(0)}},
        {"output and CLOSE without an answer", {msg(94).u32(0).str("usage"), msg(97).u32(0)}, -2,
         "subsystem: refused", {msg(97).u32(0)}},
        {"no answer", {}, -10, "subsystem: timed out", {msg(96).u32(0), msg(97).u32(0)}},
        {"malformed message", {msg(99).u32(0).u8(0), msg(96)}, -6, "subsystem: bad CHANNEL_EOF",
         {msg(1).u32(2).str("bad CHANNEL_EOF").str("")}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        for (const bytes &m : tc.in) queue_in(m);
        set_err("none");
        int rc = korvic_subsystem_open("sftp");
        EXPECT_EQ(rc, tc.rc);
        std::vector<bytes> want = {open_msg(0), msg(98).u32(0).str("subsystem").u8(1).str("sftp")};
        want.insert(want.end(), tc.out.begin(), tc.out.end());
        EXPECT_EQ(hex(sent()), hex(want));
        if (rc >= 0) {
            EXPECT_STREQ(korvic_last_error(), "none");
            EXPECT_EQ(C.chans[0].in_use, 1u);
        } else {
            EXPECT_STREQ(korvic_last_error(), tc.err);
            EXPECT_EQ(C.chans[0].in_use, 0u);
        }
        EXPECT_EQ(C.chans[0].req_pending, 0u);
    }
}

}   // namespace

// ---- Outside test mode: the debts korvic_channel_close records ----

namespace {

TEST_F(ChanWire, CloseOfAnOpenChannelOwesTheServersClose)
{
    take(0, 0x50);
    take(1, 0x51);
    korvic_channel_close(0);
    EXPECT_EQ(hex(written()), hex({msg(96).u32(0x50), msg(97).u32(0x50)}));
    EXPECT_EQ(C.chans[0].close_owed, 1u);
    EXPECT_EQ(C.chans[0].in_use, 0u);

    // The next open passes over 0; the late data and CLOSE of the old
    // channel 0 then reach nobody.
    server_sends(msg(91).u32(2).u32(0x52).u32(0x1000).u32(0x8000));
    EXPECT_EQ(korvic_channel_open(), 2);
    EXPECT_EQ(hex(written()), hex({open_msg(2)}));
    server_sends(msg(94).u32(0).str("late"));
    server_sends(msg(97).u32(0));
    server_sends(msg(94).u32(1).str("mine"));
    uint8_t buf[16];
    EXPECT_EQ(korvic_channel_read(1, buf, sizeof buf, 1000), 4);
    EXPECT_EQ(std::string((char *)buf, 4), "mine");
    EXPECT_EQ(chan_owes(C.chans[0]), 0);
    EXPECT_EQ(C.chans[0].rx.len, 0u);
}

TEST_F(ChanWire, CloseOfAFinishedCommandOwesTheServersClose)
{
    take(0, 0x50);
    C.chans[0].eof_sent = 1;
    C.chans[0].close_sent = 1;
    korvic_channel_close(0);
    EXPECT_EQ(hex(written()), "");
    EXPECT_EQ(C.chans[0].close_owed, 1u);
}

TEST_F(ChanWire, CloseOfAnUnconfirmedOpenOwesItsConfirmation)
{
    take(0, 0, 0);
    korvic_channel_close(0);
    EXPECT_EQ(hex(written()), "") << "no server number to address yet";
    EXPECT_EQ(C.chans[0].confirm_owed, 1u);

    // The confirmation arrives while another open waits: the client closes
    // the server's channel it names, then owes that CLOSE.
    server_sends(msg(91).u32(0).u32(0x70).u32(0x1000).u32(0x8000));
    server_sends(msg(91).u32(1).u32(0x71).u32(0x1000).u32(0x8000));
    EXPECT_EQ(korvic_channel_open(), 1);
    EXPECT_EQ(hex(written()), hex({open_msg(1), msg(97).u32(0x70)}));
    EXPECT_EQ(C.chans[0].confirm_owed, 0u);
    EXPECT_EQ(C.chans[0].close_owed, 1u);
}

// The caller of an open that timed out never got its index: the slot is
// freed at once and owes its confirmation, which is answered with a CLOSE.
TEST_F(ChanWire, OpenThatTimedOutFreesItsSlot)
{
    korvic_set_timeouts(0, 150, 0);
    EXPECT_EQ(korvic_channel_open(), -10);
    EXPECT_STREQ(korvic_last_error(), "channel open: timed out");
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(C.chans[0].confirm_owed, 1u);
    server_sends(msg(91).u32(0).u32(0x60).u32(0x1000).u32(0x8000));
    server_sends(msg(91).u32(1).u32(0x61).u32(0x1000).u32(0x8000));
    EXPECT_EQ(korvic_channel_open(), 1);
    EXPECT_EQ(C.chans[0].confirm_owed, 0u);
    EXPECT_EQ(C.chans[0].close_owed, 1u);
    EXPECT_EQ(hex(written()), hex({open_msg(0), open_msg(1), msg(97).u32(0x60)}));
}

TEST_F(ChanWire, RefusedOpen)
{
    server_sends(msg(92).u32(0).u32(1).str("prohibited").str(""));
    EXPECT_EQ(korvic_channel_open(), -2);
    EXPECT_STREQ(korvic_last_error(), "channel open refused");
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(chan_owes(C.chans[0]), 0);
}

TEST_F(ChanWire, OpenAnsweredByDataAndCloseIsRefused)
{
    server_sends(msg(94).u32(0).str("junk"));
    server_sends(msg(97).u32(0));
    EXPECT_EQ(korvic_channel_open(), -2);
    EXPECT_STREQ(korvic_last_error(), "channel open refused");
    EXPECT_EQ(C.chans[0].in_use, 0u);
    EXPECT_EQ(C.chans[0].rx.len, 0u);
    EXPECT_EQ(hex(written()), hex({open_msg(0)})) << "no server number to answer to";
}

TEST_F(ChanWire, CloseAfterTheServersCloseSendsNothingAndOwesNothing)
{
    take(0, 0x50);
    server_sends(msg(94).u32(0).str("left"));
    server_sends(msg(97).u32(0));
    uint8_t buf[2];
    EXPECT_EQ(korvic_channel_read(0, buf, 2, 1000), 2);
    EXPECT_EQ(hex(written()), hex({msg(97).u32(0x50)}));
    korvic_channel_close(0);
    EXPECT_EQ(hex(written()), "");
    EXPECT_EQ(chan_owes(C.chans[0]), 0);
    EXPECT_EQ(C.chans[0].in_use, 0u);
}

TEST_F(ChanWire, PeerGoneDuringOpen)
{
    shutdown(peer, SHUT_WR);   // the peer still takes the open, then ends its side
    EXPECT_EQ(korvic_channel_open(), -3);
    EXPECT_STREQ(korvic_last_error(), "channel open: connection closed by peer");
    EXPECT_EQ(C.chans[0].in_use, 0u) << "the caller got no index: the slot is free again";
    EXPECT_EQ(korvic_is_connected(), 0) << "the closed connection is reported";
    EXPECT_EQ(korvic_channel_open(), -2);
    EXPECT_STREQ(korvic_last_error(), "channel_open: not connected");
}

}   // namespace

namespace {

TEST_F(ChanWire, TimedOutCommandThenCloseThenOpenTakesTheNextNumber)
{
    take(0, 0x50);
    EXPECT_EQ(korvic_exec(0, "sleep 100", 100, 0), 124);
    korvic_channel_close(0);
    EXPECT_EQ(C.chans[0].close_owed, 1u);
    written();
    server_sends(msg(91).u32(1).u32(0x51).u32(0x1000).u32(0x8000));
    EXPECT_EQ(korvic_channel_open(), 1);
    EXPECT_EQ(hex(written()), hex({open_msg(1)}));
    // The old command ends now: its status, output and CLOSE reach nobody,
    // and the number is free again.
    server_sends(msg(94).u32(0).str("late"));
    server_sends(msg(98).u32(0).str("exit-status").u8(0).u32(7));
    server_sends(msg(97).u32(0));
    server_sends(msg(98).u32(1).str("exit-status").u8(0).u32(3));
    server_sends(msg(96).u32(1));
    EXPECT_EQ(korvic_exec(1, "true", 2000, 0), 3);
    EXPECT_EQ(C.exec_out.len, 0u);
    EXPECT_EQ(chan_owes(C.chans[0]), 0);
    server_sends(msg(91).u32(0).u32(0x52).u32(0x1000).u32(0x8000));
    EXPECT_EQ(korvic_channel_open(), 0);
    EXPECT_EQ(C.chans[0].remote_id, 0x52u);
}

}   // namespace
