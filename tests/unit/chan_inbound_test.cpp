// The connection-protocol messages a server sends (RFC 4254), through the
// test hooks: one table of cases over one channel table, byte for byte.
#include "chan_util.h"

using namespace chan_test;

namespace {

// The channel table every case starts from.
//   0  open, server number 0x100, plain session
//   1  open, server number 0x101, the running command (exec_chan)
//   2  free, owes the server's CLOSE
//   3  free, owes the confirmation of an open it gave up
//   4  taken, open not yet confirmed
//   5  open, server number 0x105, ran an earlier command (close sent)
//   6  open, server number 0x106, subsystem request awaiting its answer,
//      4 bytes of receive window left
//   7  free, owes nothing
void table_setup()
{
    take(0, 0x100);
    take(1, 0x101);
    C.chans[1].kind = 2;
    C.exec_chan = 1;
    C.exec_result = 124;
    C.chans[2].close_owed = 1;
    C.chans[2].remote_id = 0x102;
    C.chans[3].confirm_owed = 1;
    take(4, 0, 0);
    take(5, 0x105);
    C.chans[5].kind = 2;
    C.chans[5].eof_sent = 1;
    C.chans[5].close_sent = 1;
    take(6, 0x106);
    C.chans[6].req_pending = 1;
    C.chans[6].local_window = 4;
    set_err("earlier error");
}

struct inbound_case {
    const char *what;
    std::vector<bytes> in;    // server messages, read in one feed
    std::vector<bytes> out;   // what the client writes in answer, in order
    const char *disc;         // text of the protocol error that ends the connection, or null
    void (*check)();          // the table afterwards
};

const std::string k127(127, 'g'), k128(128, 'g'), k63(63, 't'), k64(64, 't');

void unchanged_0()
{
    EXPECT_EQ(C.chans[0].in_use, 1u);
    EXPECT_EQ(C.chans[0].remote_window, CHAN_WINDOW);
    EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW);
    EXPECT_EQ(C.chans[0].rx.len, 0u);
}

// Slot 2 still owes its CLOSE and nothing reached slot 0, 1 or the exec fields.
void debt_2_untouched()
{
    EXPECT_EQ(C.chans[2].close_owed, 1u);
    EXPECT_EQ(C.chans[2].in_use, 0u);
    EXPECT_EQ(C.exec_status_seen, 0u);
    EXPECT_EQ(C.exec_result, 124);
    EXPECT_EQ(C.exec_out.len + C.exec_err.len, 0u);
    unchanged_0();
}

const std::vector<inbound_case> &cases()
{
    static const std::vector<inbound_case> v = {
        // ---- Global requests (RFC 4254 section 4) ----
        {"global request with reply wanted is declined", {msg(80).str("keepalive@openssh.com").u8(1)},
         {msg(82)}, nullptr, nullptr},
        {"global request without reply", {msg(80).str("keepalive@openssh.com").u8(0)}, {}, nullptr, nullptr},
        {"global request name of 127 bytes", {msg(80).str(k127).u8(1)}, {msg(82)}, nullptr, nullptr},
        {"global request name of 128 bytes", {msg(80).str(k128).u8(1)}, {}, "bad GLOBAL_REQUEST", nullptr},
        {"global request name with NUL", {msg(80).str(std::string("a\0b", 3)).u8(1)}, {}, "bad GLOBAL_REQUEST",
         nullptr},
        {"global request cut short", {msg(80).u32(9).raw("keep")}, {}, "bad GLOBAL_REQUEST", nullptr},
        {"request success and failure change nothing", {msg(81), msg(82)}, {}, nullptr, unchanged_0},

        // ---- Channel opens by the server are refused ----
        {"server channel open", {msg(90).str("x11").u32(7).u32(0x200000).u32(0x8000)},
         {msg(92).u32(7).u32(1).str("administratively prohibited").str("")}, nullptr, nullptr},
        {"server channel open, type of 63 bytes", {msg(90).str(k63).u32(0xabcdef01).u32(0).u32(0)},
         {msg(92).u32(0xabcdef01).u32(1).str("administratively prohibited").str("")}, nullptr, nullptr},
        {"server channel open, type of 64 bytes", {msg(90).str(k64).u32(7).u32(0).u32(0)}, {}, "bad CHANNEL_OPEN",
         nullptr},
        {"server channel open cut short", {msg(90).str("forwarded-tcpip").u32(7).u32(0)}, {}, "bad CHANNEL_OPEN",
         nullptr},

        // ---- Answers to the client's opens (RFC 4254 section 5.1) ----
        {"confirmation completes the opening slot", {msg(91).u32(4).u32(0x44).u32(0x1234).u32(0x8000)}, {},
         nullptr,
         [] {
             EXPECT_EQ(C.chans[4].confirmed, 1u);
             EXPECT_EQ(C.chans[4].remote_id, 0x44u);
             EXPECT_EQ(C.chans[4].remote_window, 0x1234u);
         }},
        {"confirmation for channel 9", {msg(91).u32(9).u32(1).u32(1).u32(1)}, {}, "bad CHANNEL_OPEN_CONFIRMATION",
         nullptr},
        {"confirmation for a free slot", {msg(91).u32(7).u32(1).u32(1).u32(1)}, {},
         "bad CHANNEL_OPEN_CONFIRMATION", nullptr},
        {"confirmation for a slot owing its CLOSE", {msg(91).u32(2).u32(1).u32(1).u32(1)}, {},
         "bad CHANNEL_OPEN_CONFIRMATION", nullptr},
        {"confirmation cut short", {msg(91).u32(4).u32(0x44).u32(0x1234)}, {}, "bad CHANNEL_OPEN_CONFIRMATION",
         nullptr},
        {"late confirmation of a given-up open is closed at once",
         {msg(91).u32(3).u32(0x33).u32(0x200000).u32(0x8000)}, {msg(97).u32(0x33)}, nullptr,
         [] {
             EXPECT_EQ(C.chans[3].in_use, 0u);
             EXPECT_EQ(C.chans[3].confirm_owed, 0u);
             EXPECT_EQ(C.chans[3].close_owed, 1u);
         }},
        {"late confirmation, then the server's CLOSE settles the number",
         {msg(91).u32(3).u32(0x33).u32(0x200000).u32(0x8000), msg(97).u32(3)}, {msg(97).u32(0x33)}, nullptr,
         [] {
             EXPECT_EQ(C.chans[3].in_use, 0u);
             EXPECT_EQ(chan_owes(C.chans[3]), 0);
         }},
        {"open failure frees the opening slot", {msg(92).u32(4).u32(2).str("no").str("")}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[4].in_use, 0u);
             EXPECT_STREQ(korvic_last_error(), "channel open failed: reason 2");
         }},
        {"open failure without description", {msg(92).u32(4).u32(4)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[4].in_use, 0u);
             EXPECT_STREQ(korvic_last_error(), "channel open failed: reason 4");
         }},
        // Nobody waits for these: the last error of whatever call ran before stays.
        {"open failure for channel 9 is ignored", {msg(92).u32(9).u32(1)}, {}, nullptr,
         [] { EXPECT_STREQ(korvic_last_error(), "earlier error"); }},
        {"open failure for a confirmed channel is ignored", {msg(92).u32(0).u32(2).str("no").str("")}, {}, nullptr,
         [] {
             unchanged_0();
             EXPECT_EQ(C.chans[0].remote_id, 0x100u);
             EXPECT_STREQ(korvic_last_error(), "earlier error");
         }},
        {"open failure for a free slot is ignored", {msg(92).u32(7).u32(2)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[7].in_use, 0u);
             EXPECT_STREQ(korvic_last_error(), "earlier error");
         }},
        {"second confirmation of a confirmed channel is ignored",
         {msg(91).u32(0).u32(0x99).u32(0).u32(0x8000)}, {}, nullptr,
         [] {
             unchanged_0();
             EXPECT_EQ(C.chans[0].remote_id, 0x100u);
             EXPECT_EQ(C.chans[0].remote_window, CHAN_WINDOW) << "the granted window stays";
         }},
        {"open failure of a given-up open ends the debt quietly", {msg(92).u32(3).u32(2).str("").str("")}, {},
         nullptr,
         [] {
             EXPECT_EQ(C.chans[3].confirm_owed, 0u);
             EXPECT_EQ(chan_owes(C.chans[3]), 0);
             EXPECT_STREQ(korvic_last_error(), "earlier error");
         }},
        {"open failure cut short", {msg(92).u32(4)}, {}, "bad CHANNEL_OPEN_FAILURE",
         [] { EXPECT_EQ(C.chans[4].in_use, 1u); }},

        // ---- Window adjustments ----
        {"window adjust adds", {msg(93).u32(0).u32(0x100)}, {}, nullptr,
         [] { EXPECT_EQ(C.chans[0].remote_window, CHAN_WINDOW + 0x100); }},
        {"window adjust saturates", {msg(93).u32(0).u32(0xFFFFFFFF), msg(93).u32(0).u32(0x10)}, {}, nullptr,
         [] { EXPECT_EQ(C.chans[0].remote_window, 0xFFFFFFFFu); }},
        {"window adjust for a free slot or channel 9", {msg(93).u32(7).u32(5), msg(93).u32(9).u32(5)}, {},
         nullptr, [] { EXPECT_EQ(C.chans[7].remote_window, 0u); }},
        {"window adjust cut short", {msg(93).u32(0).u8(1)}, {}, "bad WINDOW_ADJUST", nullptr},

        // ---- Data ----
        {"data on a session lands in rx and lowers the window", {msg(94).u32(0).str("hello")}, {}, nullptr,
         [] {
             EXPECT_EQ(text(C.chans[0].rx), "hello");
             EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW - 5);
         }},
        {"extended data on a session is merged in order of arrival",
         {msg(94).u32(0).str("out1 "), msg(95).u32(0).u32(1).str("err "), msg(94).u32(0).str("out2")}, {},
         nullptr,
         [] {
             EXPECT_EQ(text(C.chans[0].rx), "out1 err out2");
             EXPECT_EQ(C.chans[0].local_window, CHAN_WINDOW - 13);
         }},
        {"data of the running command goes to stdout and stderr",
         {msg(94).u32(1).str("out"), msg(95).u32(1).u32(1).str("err"), msg(94).u32(1).str("!")}, {}, nullptr,
         [] {
             EXPECT_EQ(text(C.exec_out), "out!");
             EXPECT_EQ(text(C.exec_err), "err");
             EXPECT_EQ(C.chans[1].rx.len, 0u);
             EXPECT_EQ(C.chans[1].local_window, CHAN_WINDOW - 7);
         }},
        {"data of the running command after its exit status still goes to stdout and stderr",
         {msg(98).u32(1).str("exit-status").u8(0).u32(0), msg(94).u32(1).str("late"),
          msg(95).u32(1).u32(1).str("later")},
         {}, nullptr,
         [] {
             EXPECT_EQ(C.exec_status_seen, 1u);
             EXPECT_EQ(text(C.exec_out), "late");
             EXPECT_EQ(text(C.exec_err), "later");
             EXPECT_EQ(C.chans[1].rx.len, 0u);
         }},
        {"data, EOF and CLOSE of the running command in one feed are all kept",
         {msg(98).u32(1).str("exit-status").u8(0).u32(3), msg(94).u32(1).str("tail"), msg(96).u32(1),
          msg(97).u32(1)},
         {msg(97).u32(0x101)}, nullptr,
         [] {
             EXPECT_EQ(C.exec_result, 3);
             EXPECT_EQ(text(C.exec_out), "tail");
             EXPECT_EQ(C.chans[1].in_use, 0u);
         }},
        {"data of an earlier command's channel stays in its rx",
         {msg(94).u32(5).str("old"), msg(95).u32(5).u32(1).str("er")}, {}, nullptr,
         [] {
             EXPECT_EQ(text(C.chans[5].rx), "older");
             EXPECT_EQ(C.exec_out.len + C.exec_err.len, 0u);
         }},
        {"data for a free slot or channel 9 is ignored", {msg(94).u32(7).str("x"), msg(94).u32(9).str("y")}, {},
         nullptr, [] { EXPECT_EQ(C.chans[7].rx.len, 0u); }},
        {"data past the window within a tenth of it is taken, the window stays 0",
         {msg(94).u32(6).str(std::string(10, 'w'))}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[6].local_window, 0u);
             EXPECT_EQ(C.chans[6].window_excess, 6u);
             EXPECT_EQ(C.chans[6].rx.len, 10u);
         }},
        {"data past the window by more than a tenth of it ends the connection",
         {msg(94).u32(6).str(std::string(4 + CHAN_WINDOW / 10 + 1, 'w'))}, {}, "channel window exceeded",
         nullptr},
        {"excess adds up over messages",
         {msg(94).u32(6).str(std::string(4 + CHAN_WINDOW / 20, 'w')),
          msg(94).u32(6).str(std::string(CHAN_WINDOW / 10 - CHAN_WINDOW / 20 + 1, 'w'))},
         {}, "channel window exceeded", nullptr},
        {"data without its string", {msg(94).u32(0)}, {}, "bad CHANNEL_DATA", nullptr},
        {"data longer than the message", {msg(94).u32(0).u32(6).raw("abc")}, {}, "bad CHANNEL_DATA", nullptr},
        {"extended data without a type code", {msg(95).u32(0).u8(0)}, {}, "bad CHANNEL_DATA", nullptr},
        {"data with a length near 2^32", {msg(94).u32(0).u32(0xFFFFFFFF).raw("ab")}, {}, "bad CHANNEL_DATA",
         nullptr},

        // ---- EOF and CLOSE (RFC 4254 section 5.3) ----
        {"EOF marks the slot, data stays", {msg(94).u32(0).str("ab"), msg(96).u32(0)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[0].eof_received, 1u);
             EXPECT_EQ(C.chans[0].in_use, 1u);
             EXPECT_EQ(text(C.chans[0].rx), "ab");
         }},
        {"EOF for a free slot or channel 9", {msg(96).u32(7), msg(96).u32(9)}, {}, nullptr,
         [] { EXPECT_EQ(C.chans[7].eof_received, 0u); }},
        {"EOF cut short", {msg(96).u8(0).u8(0)}, {}, "bad CHANNEL_EOF", nullptr},
        {"CLOSE on a session is answered and frees the slot", {msg(96).u32(0), msg(97).u32(0)},
         {msg(97).u32(0x100)}, nullptr,
         [] {
             EXPECT_EQ(C.chans[0].in_use, 0u);
             EXPECT_EQ(C.chans[0].confirmed, 0u);
             EXPECT_EQ(C.chans[0].eof_received, 1u);
             EXPECT_EQ(C.chans[0].close_sent, 1u);
             EXPECT_EQ(chan_owes(C.chans[0]), 0);
         }},
        {"data, EOF and CLOSE in one feed: the data stays readable, the slot taken until it is read",
         {msg(94).u32(0).str("kept"), msg(96).u32(0), msg(97).u32(0)}, {msg(97).u32(0x100)}, nullptr,
         [] {
             EXPECT_EQ(C.chans[0].in_use, 1u);
             EXPECT_EQ(C.chans[0].close_received, 1u);
             EXPECT_EQ(C.chans[0].confirmed, 0u);
             EXPECT_EQ(text(C.chans[0].rx), "kept");
         }},
        {"after a CLOSE the server's number is gone, whatever is left unread",
         {msg(94).u32(0).str("kept"), msg(97).u32(0), msg(94).u32(0).str("more"), msg(93).u32(0).u32(5),
          msg(97).u32(0)},
         {msg(97).u32(0x100)}, nullptr,
         [] {
             EXPECT_EQ(text(C.chans[0].rx), "kept");
             EXPECT_EQ(C.chans[0].remote_window, CHAN_WINDOW);
         }},
        {"request after a CLOSE with data left", {msg(94).u32(0).str("kept"), msg(97).u32(0),
                                                   msg(98).u32(0).str("exit-status").u8(0).u32(1)},
         {msg(97).u32(0x100)}, "bad CHANNEL_REQUEST", nullptr},
        {"CLOSE of an open not yet confirmed frees it, with nothing to answer", {msg(97).u32(4)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[4].in_use, 0u);
             EXPECT_EQ(C.chans[4].close_sent, 0u);
         }},
        {"confirmation after a CLOSE with data left", {msg(94).u32(4).str("early"), msg(97).u32(4),
                                                        msg(91).u32(4).u32(1).u32(1).u32(1)},
         {}, "bad CHANNEL_OPEN_CONFIRMATION", nullptr},
        {"CLOSE of a channel the client closed already is not answered", {msg(97).u32(5)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[5].in_use, 0u);
             EXPECT_EQ(chan_owes(C.chans[5]), 0);
         }},
        {"CLOSE of a finished command's channel frees it with what came after the command",
         {msg(94).u32(5).str("late"), msg(95).u32(5).u32(1).str("late"), msg(97).u32(5)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[5].in_use, 0u);
             EXPECT_EQ(C.chans[5].rx.len, 0u);
             EXPECT_EQ(chan_owes(C.chans[5]), 0);
         }},
        {"CLOSE for a free slot or channel 9", {msg(97).u32(7), msg(97).u32(9)}, {}, nullptr,
         [] { EXPECT_EQ(chan_owes(C.chans[7]), 0); }},
        {"CLOSE cut short", {msg(97)}, {}, "bad CHANNEL_CLOSE", nullptr},

        // ---- A freed number that owes a CLOSE or a confirmation ----
        {"owed CLOSE is consumed and nothing else moves", {msg(97).u32(2)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[2].close_owed, 0u);
             EXPECT_EQ(C.chans[2].in_use, 0u);
             EXPECT_EQ(C.chans[2].eof_received, 0u);
             unchanged_0();
         }},
        {"late traffic of a number owing its CLOSE is dropped",
         {msg(93).u32(2).u32(0x1000), msg(94).u32(2).str("stale"), msg(95).u32(2).u32(1).str("stale"),
          msg(96).u32(2), msg(98).u32(2).str("exit-status").u8(0).u32(7), msg(98).u32(2).str("exit-signal").u8(0),
          msg(98).u32(2).str("keepalive@openssh.com").u8(1), msg(99).u32(2), msg(100).u32(2)},
         {}, nullptr,
         [] {
             debt_2_untouched();
             EXPECT_EQ(C.chans[2].remote_window, 0u);
             EXPECT_EQ(C.chans[2].rx.len, 0u);
             EXPECT_EQ(C.chans[2].eof_received, 0u);
         }},
        {"late traffic, then the owed CLOSE: the number is free again",
         {msg(94).u32(2).str("stale"), msg(98).u32(2).str("exit-status").u8(0).u32(7), msg(97).u32(2)}, {}, nullptr,
         [] {
             EXPECT_EQ(chan_owes(C.chans[2]), 0);
             EXPECT_EQ(C.exec_result, 124);
             EXPECT_EQ(C.exec_out.len, 0u);
         }},
        {"traffic of a number owing its confirmation is dropped",
         {msg(94).u32(3).str("x"), msg(97).u32(3), msg(98).u32(3).str("exit-status").u8(0).u32(1)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[3].confirm_owed, 1u);
             EXPECT_EQ(C.exec_result, 124);
         }},

        // ---- Channel requests (RFC 4254 sections 5.4, 6.10) ----
        {"exit status of the running command", {msg(98).u32(1).str("exit-status").u8(0).u32(42)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.exec_status_seen, 1u);
             EXPECT_EQ(C.exec_result, 42);
         }},
        // RFC 4254 section 6.10 carries a uint32; a process status is 0..255.
        {"exit status 255 stays", {msg(98).u32(1).str("exit-status").u8(0).u32(255)}, {}, nullptr,
         [] { EXPECT_EQ(C.exec_result, 255); }},
        {"exit status 256 is clamped to 255", {msg(98).u32(1).str("exit-status").u8(0).u32(256)}, {}, nullptr,
         [] { EXPECT_EQ(C.exec_result, 255); }},
        {"exit status 0xfffffffe is clamped to 255", {msg(98).u32(1).str("exit-status").u8(0).u32(0xfffffffe)}, {},
         nullptr, [] {
             EXPECT_EQ(C.exec_status_seen, 1u);
             EXPECT_EQ(C.exec_result, 255);
         }},
        {"exit signal of the running command",
         {msg(98).u32(1).str("exit-signal").u8(0).str("KILL").u8(0).str("").str("")}, {}, nullptr,
         [] {
             EXPECT_EQ(C.exec_result, 127);
             EXPECT_EQ(C.exec_status_seen, 0u);
         }},
        {"exit status of another channel changes nothing and gets no reply",
         {msg(98).u32(5).str("exit-status").u8(1).u32(9), msg(98).u32(0).str("exit-signal").u8(1).str("TERM")}, {},
         nullptr,
         [] {
             EXPECT_EQ(C.exec_status_seen, 0u);
             EXPECT_EQ(C.exec_result, 124);
         }},
        {"exit status on a free slot", {msg(98).u32(7).str("exit-status").u8(0).u32(0)}, {}, "bad CHANNEL_REQUEST",
         nullptr},
        {"request for channel 9", {msg(98).u32(9).str("keepalive@openssh.com").u8(1)}, {}, "bad CHANNEL_REQUEST",
         nullptr},
        {"other request with reply wanted is declined to the server's number",
         {msg(98).u32(0).str("keepalive@openssh.com").u8(1)}, {msg(100).u32(0x100)}, nullptr, nullptr},
        {"other request without reply", {msg(98).u32(0).str("xon-xoff").u8(0).u8(1)}, {}, nullptr, nullptr},
        {"request type of 63 bytes is read", {msg(98).u32(0).str(k63).u8(1)}, {msg(100).u32(0x100)}, nullptr,
         nullptr},
        {"request type of 64 bytes", {msg(98).u32(0).str(k64).u8(1)}, {}, "bad CHANNEL_REQUEST", nullptr},
        {"request type compared exactly", {msg(98).u32(1).str("exit-statusx").u8(1).u32(5)}, {msg(100).u32(0x101)},
         nullptr, [] { EXPECT_EQ(C.exec_status_seen, 0u); }},
        {"request without want-reply", {msg(98).u32(0).str("keepalive@openssh.com")}, {}, "bad CHANNEL_REQUEST",
         nullptr},
        {"exit status without its value", {msg(98).u32(1).str("exit-status").u8(0)}, {}, "bad CHANNEL_REQUEST",
         [] { EXPECT_EQ(C.exec_status_seen, 0u); }},

        // ---- Answers to the client's requests ----
        {"success and failure without a pending subsystem change nothing",
         {msg(99).u32(0), msg(100).u32(1), msg(99).u32(9), msg(99), msg(100).u8(1)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[0].req_answer, 0);
             EXPECT_EQ(C.chans[1].req_answer, 0);
             EXPECT_EQ(C.chans[6].req_pending, 1u);
         }},
        {"success answers the pending subsystem", {msg(99).u32(6)}, {}, nullptr,
         [] {
             EXPECT_EQ(C.chans[6].req_answer, 1);
             EXPECT_EQ(C.chans[6].req_pending, 0u);
         }},
        {"failure answers the pending subsystem, a second answer is ignored", {msg(100).u32(6), msg(99).u32(6)}, {},
         nullptr,
         [] {
             EXPECT_EQ(C.chans[6].req_answer, -1);
             EXPECT_EQ(C.chans[6].req_pending, 0u);
         }},

        // ---- Numbers without meaning here (RFC 4253 section 11.4) ----
        {"message 83", {msg(83)}, {msg(3).u32(41)}, nullptr, nullptr},
        {"message 101 and 127", {msg(101).u32(0), msg(127)}, {msg(3).u32(41), msg(3).u32(42)}, nullptr, nullptr},
    };
    return v;
}

class Inbound : public ChanHooks {};

TEST_F(Inbound, TableOfServerMessages)
{
    for (size_t i = 0; i < cases().size(); i++) {
        const inbound_case &tc = cases()[i];
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        table_setup();
        C.rx_seq = 41;
        bytes in;
        for (const bytes &m : tc.in) {
            bytes f = frame(m);
            in.insert(in.end(), f.begin(), f.end());
        }
        int rc = conn_feed(C, in.data(), in.size());
        std::vector<bytes> out = sent();
        std::vector<bytes> want = tc.out;
        if (tc.disc) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(C.dead, 1u);
            EXPECT_STREQ(C.disc_reason, tc.disc);
            want.push_back(msg(1).u32(2).str(tc.disc).str(""));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(C.dead, 0u);
            EXPECT_EQ(C.inbuf.len, 0u);
        }
        EXPECT_EQ(hex(out), hex(want));
        if (tc.check) tc.check();
    }
}

}   // namespace
