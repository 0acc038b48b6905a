// Remote commands through the test hooks: the "exec" request, the wait for
// the exit status and the output around it, the time limit and the output
// cap, the window the wait grants, and POSIX shell quoting.
#include <chrono>
#include <thread>

#include "chan_util.h"

using namespace chan_test;

namespace {

class Exec : public ChanHooks {};

bytes exec_req(uint32_t remote, const std::string &cmd)
{
    return msg(98).u32(remote).str("exec").u8(1).str(cmd);
}
bytes status(uint32_t ch, uint32_t code) { return msg(98).u32(ch).str("exit-status").u8(0).u32(code); }
bytes out(uint32_t ch, const std::string &s) { return msg(94).u32(ch).str(s); }
bytes err(uint32_t ch, const std::string &s) { return msg(95).u32(ch).u32(1).str(s); }
bytes eof(uint32_t ch) { return msg(96).u32(ch); }
bytes close_(uint32_t ch) { return msg(97).u32(ch); }

TEST_F(Exec, StdoutStderrAndStatusApart)
{
    take(0, 0x30);
    for (const bytes &m : {out(0, "hi"), err(0, "oops\n"), status(0, 3), eof(0), close_(0)}) queue_in(m);
    EXPECT_EQ(korvic_exec(0, "printf hi; echo oops >&2; exit 3", 5000, 0), 3);
    EXPECT_STREQ(korvic_exec_stdout(), "hi");
    EXPECT_STREQ(korvic_exec_stderr(), "oops\n");
    // The request, then the answer to the server's CLOSE; nothing after it.
    EXPECT_EQ(hex(sent()), hex({exec_req(0x30, "printf hi; echo oops >&2; exit 3"), msg(97).u32(0x30)}));
    EXPECT_EQ(C.exec_chan, -1);
    EXPECT_EQ(C.exec_status_seen, 0u);
    EXPECT_EQ(C.chans[0].kind, 2u);
}

TEST_F(Exec, ChannelKeptUntilTheServersClose)
{
    take(0, 0x30);
    for (const bytes &m : {status(0, 0), eof(0)}) queue_in(m);
    EXPECT_EQ(korvic_exec(0, "true", 5000, 0), 0);
    EXPECT_EQ(hex(sent()), hex({exec_req(0x30, "true"), msg(96).u32(0x30), msg(97).u32(0x30)}));
    EXPECT_EQ(C.chans[0].in_use, 1u);
    EXPECT_EQ(C.chans[0].close_sent, 1u);
    // A channel runs one command; writing to it is refused.
    clear_out();
    EXPECT_EQ(korvic_exec(0, "true", 5000, 0), -2);
    EXPECT_STREQ(korvic_last_error(), "exec: channel closed");
    const uint8_t d[1] = {'x'};
    EXPECT_EQ(korvic_channel_write(0, d, 1), -2);
    EXPECT_STREQ(korvic_last_error(), "channel_write: channel closed");
    EXPECT_EQ(C.outbuf.len, 0u);
}

// How the wait ends, one case per row. The limit is 400 ms unless the row
// says otherwise; "early" rows must end long before a 20 s limit.
TEST_F(Exec, WaitOutcomes)
{
    struct {
        const char *what;
        std::vector<bytes> in;
        int limit, cap, rc;
        const char *stdout_, *stderr_;
    } cases[] = {
        {"status, then output, then EOF: all collected", {status(0, 5), out(0, "after"), err(0, "e"), eof(0)},
         20000, 0, 5, "after", "e"},
        {"status, then output, then CLOSE", {status(0, 0), out(0, "x"), close_(0)}, 20000, 0, 0, "x", ""},
        {"EOF, then the status", {out(0, "a"), eof(0), status(0, 2)}, 20000, 0, 2, "a", ""},
        {"signal, then output, then EOF", {out(0, "1"), msg(98).u32(0).str("exit-signal").u8(0).str("KILL"),
                                           out(0, "2"), eof(0)},
         20000, 0, 127, "12", ""},
        {"status without EOF: the status at the limit", {status(0, 0), out(0, "bg")}, 400, 0, 0, "bg", ""},
        {"no status: 124 with the output so far", {out(0, "part")}, 400, 0, 124, "part", ""},
        {"CLOSE without a status: 124 at the limit", {out(0, "p"), eof(0), close_(0)}, 400, 0, 124, "p", ""},
        {"over the cap before the status: 125 at once, output kept",
         {out(0, std::string(60, 'a')), err(0, std::string(40, 'b'))}, 20000, 10, 125, nullptr, nullptr},
        {"over the cap together with the status: 125, the output is not whole",
         {out(0, std::string(100, 'a')), status(0, 0)}, 20000, 10, 125, nullptr, nullptr},
        {"a second exit status is ignored: the first wins", {status(0, 3), status(0, 7), eof(0)}, 20000, 0, 3, "",
         ""},
        {"a signal after the status is ignored", {status(0, 2), msg(98).u32(0).str("exit-signal").u8(0).str("KILL"),
                                                  eof(0)},
         20000, 0, 2, "", ""},
        {"a status after the signal is ignored", {msg(98).u32(0).str("exit-signal").u8(0).str("TERM"), status(0, 0),
                                                  eof(0)},
         20000, 0, 127, "", ""},
        {"exactly at the cap: not over", {out(0, std::string(10, 'a')), status(0, 4), eof(0)}, 20000, 10, 4,
         "aaaaaaaaaa", ""},
        {"status of another channel is ignored", {status(1, 9), out(0, "mine"), status(0, 1), eof(0)}, 20000, 0, 1,
         "mine", ""},
        {"status 0xfffffffe on the wire: 255, never a negative code", {status(0, 0xfffffffe), eof(0)}, 20000, 0,
         255, "", ""},
        {"output of another channel stays there", {out(1, "other"), err(1, "x"), status(0, 0), eof(0)}, 20000, 0, 0,
         "", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x30);
        take(1, 0x31);
        for (const bytes &m : tc.in) queue_in(m);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(korvic_exec(0, "cmd", tc.limit, tc.cap), tc.rc);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (tc.limit == 20000) EXPECT_LT(ms.count(), 10000) << "waited out the limit";
        if (tc.stdout_) EXPECT_EQ(text(C.exec_out), tc.stdout_);
        if (tc.stderr_) EXPECT_EQ(text(C.exec_err), tc.stderr_);
        EXPECT_EQ(C.exec_status_seen, 0u);
        EXPECT_EQ(C.exec_chan, -1);
    }
}

TEST_F(Exec, CapKeepsAllOutput)
{
    take(0, 0x30);
    queue_in(out(0, std::string(100, 'z')));
    EXPECT_EQ(korvic_exec(0, "yes", 20000, 10), 125);
    EXPECT_EQ(C.exec_out.len, 100u);
}

TEST_F(Exec, RefusedAppendCountsAsOverTheCap)
{
    take(0, 0x30);
    size_t limit = C.exec_err.limit;
    C.exec_err.limit = 64;   // stands in for the 64 MiB buffer limit
    queue_in(err(0, std::string(100, 'e')));
    int rc = korvic_exec(0, "cmd", 20000, 0);
    C.exec_err.limit = limit;
    EXPECT_EQ(rc, 125);
}

TEST_F(Exec, RxFromBeforeTheCommandJoinsStdout)
{
    take(0, 0x30);
    wb_put(&C.chans[0].rx, "early ", 6);
    for (const bytes &m : {out(0, "main"), status(0, 0), eof(0)}) queue_in(m);
    EXPECT_EQ(korvic_exec(0, "cmd", 5000, 0), 0);
    EXPECT_EQ(text(C.exec_out), "mainearly ");
    EXPECT_EQ(C.chans[0].rx.len, 0u);
}

// The wait grants window as a reader would while the output is under the cap.
TEST_F(Exec, WaitRefillsTheWindowUnderTheCap)
{
    const size_t total = 0x100001;
    for (int cap : {0, 1000}) {
        SCOPED_TRACE(cap);
        conn_clear_session(C);
        korvic_test_skip_kex(1, "alice");
        take(0, 0x30);
        for (size_t off = 0; off < total; off += 32768) queue_in(out(0, std::string(std::min<size_t>(32768, total - off), 'd')));
        int rc = korvic_exec(0, "cat big", 300, cap);
        std::vector<bytes> want = {exec_req(0x30, "cat big")};
        if (cap == 0) {
            EXPECT_EQ(rc, 124);
            want.push_back(msg(93).u32(0x30).u32(uint32_t(total)));
        } else {
            EXPECT_EQ(rc, 125);   // over the cap: no more window
        }
        want.push_back(msg(96).u32(0x30));
        want.push_back(msg(97).u32(0x30));
        EXPECT_EQ(hex(sent()), hex(want));
        EXPECT_EQ(C.exec_out.len, total);
    }
}

TEST_F(Exec, UnconfirmedChannel)
{
    // The confirmation arrives within the limit: the request goes to the
    // server's number it names.
    take(0, 0, 0);
    queue_in(msg(91).u32(0).u32(0x3a).u32(0x200000).u32(0x8000));
    EXPECT_EQ(korvic_exec(0, "late", 300, 0), 124);
    EXPECT_EQ(hex(sent()), hex({exec_req(0x3a, "late"), msg(96).u32(0x3a), msg(97).u32(0x3a)}));

    // It does not: nothing sent, the last command's results stay.
    struct {
        const char *what;
        bytes in;
    } cases[] = {
        {"no confirmation", {}},
        {"open refused", frame(msg(92).u32(1).u32(2))},
        {"connection ends", frame(msg(1).u32(2).str("x").str(""))},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        clear_out();
        take(1, 0, 0);
        C.dead = 0;
        C.exec_result = 6;
        wb_reset(&C.exec_out);
        wb_put(&C.exec_out, "last", 4);
        wb_put(&C.inbuf, tc.in.data(), tc.in.size());
        EXPECT_EQ(korvic_exec(1, "never", 300, 0), -2);
        EXPECT_STREQ(korvic_last_error(), "exec: channel not confirmed");
        EXPECT_EQ(C.exec_result, 6);
        EXPECT_EQ(text(C.exec_out), "last");
        EXPECT_EQ(C.exec_chan, -1);
        EXPECT_EQ(C.chans[1].kind, 0u);
        EXPECT_EQ(C.outbuf.len, 0u);
    }
}

TEST_F(Exec, Refusals)
{
    take(0, 0x30);
    const std::string c4096(4096, 'x'), c4097(4097, 'x');
    struct {
        const char *what;
        unsigned ch;
        const char *cmd;
        int rc;
        const char *err;
    } cases[] = {
        {"null command", 0, nullptr, -1, "exec: bad command"},
        {"empty command", 0, "", -1, "exec: bad command"},
        {"4097 bytes", 0, c4097.c_str(), -1, "exec: bad command"},
        {"index 8", 8, "true", -1, "exec: bad channel"},
        {"free slot", 1, "true", -1, "exec: bad channel"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(korvic_exec(tc.ch, tc.cmd, 100, 0), tc.rc);
        EXPECT_STREQ(korvic_last_error(), tc.err);
    }
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_EQ(korvic_exec(0, c4096.c_str(), 100, 0), 124);
    EXPECT_EQ(to_hex(sent().at(0)), to_hex(exec_req(0x30, c4096)));

    take(2, 0x32);
    clear_out();
    C.dead = 1;
    EXPECT_EQ(korvic_exec(2, "true", 100, 0), -2);
    EXPECT_STREQ(korvic_last_error(), "exec: not connected");
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(Exec, StdoutIsCutAt65535)
{
    take(0, 0x30);
    for (int i = 0; i < 3; i++) queue_in(out(0, std::string(i < 2 ? 30000 : 10000, char('a' + i))));
    queue_in(err(0, std::string("e\0f", 3)));
    queue_in(status(0, 0));
    queue_in(eof(0));
    EXPECT_EQ(korvic_exec(0, "cmd", 5000, 0), 0);
    EXPECT_EQ(C.exec_out.len, 70000u);
    std::string s = korvic_exec_stdout();
    EXPECT_EQ(s.size(), 65535u);
    EXPECT_EQ(s, text(C.exec_out).substr(0, 65535));
    EXPECT_STREQ(korvic_exec_stderr(), "e");   // a NUL ends the text
}

TEST_F(Exec, QuoteForAPosixShell)
{
    struct {
        const char *src;
        int size, rc;
        const char *want;
    } cases[] = {
        {"ab", 6, 0, "'ab'"},
        {"ab", 5, -1, ""},   // the last byte of the destination is never written
        {"", 4, 0, "''"},
        {"", 3, -1, nullptr},
        {"it's", 16, 0, "'it'\\''s'"},
        {"it's", 11, 0, "'it'\\''s'"},
        {"it's", 10, -1, ""},
        {"'", 8, 0, "''\\'''"},
        {"'", 7, -1, ""},
        {"$(rm -rf /) `x` \"q\" \\ ;|&*", 64, 0, "'$(rm -rf /) `x` \"q\" \\ ;|&*'"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.src) + " into " + std::to_string(tc.size));
        char dst[64];
        memset(dst, '#', sizeof dst);
        EXPECT_EQ(korvic_exec_argv_quote(tc.src, dst, tc.size), tc.rc);
        if (tc.want) EXPECT_STREQ(dst, tc.want);
        EXPECT_EQ(dst[tc.size - 1], '#') << "the last byte is never written";
    }
    char d[8];
    EXPECT_EQ(korvic_exec_argv_quote(nullptr, d, 8), -1);
    EXPECT_EQ(korvic_exec_argv_quote("a", nullptr, 8), -1);
}

TEST_F(Exec, ArgvBuildsOneQuotedCommand)
{
    take(0, 0x30);
    const char *argv[] = {"echo", "it's"};
    EXPECT_EQ(korvic_exec_argv(0, argv, 2, 100, 0), 124);
    const std::string want("'echo' 'it" "\x27\x5c\x27\x27" "s'");
    EXPECT_EQ(want.size(), 16u);
    EXPECT_EQ(to_hex(sent().at(0)), to_hex(exec_req(0x30, want)));
}

TEST_F(Exec, ArgvRefusals)
{
    take(0, 0x30);
    const std::string a2046(2044, 'a'), a2047(2045, 'a');   // quoted: 2046 and 2047 bytes
    const std::string a1000(1000, 'b');
    const char *null_at_2[] = {"a", "b", nullptr, "d"};
    const char *fits[] = {a2046.c_str()};
    const char *too_wide[] = {a2047.c_str()};
    // Four quoted arguments of 1002 bytes and their spaces make 4011; a fifth
    // of 85 quoted bytes passes 4095 without its space, one of 84 does not.
    const std::string q85(83, 'c'), q84(82, 'c');
    const char *long_cmd[] = {a1000.c_str(), a1000.c_str(), a1000.c_str(), a1000.c_str(), q85.c_str()};
    const char *longest[] = {a1000.c_str(), a1000.c_str(), a1000.c_str(), a1000.c_str(), q84.c_str()};
    const char *one[] = {"x"};
    struct {
        const char *what;
        int ch;
        const char *const *argv;
        int argc, rc;
        const char *err;
    } cases[] = {
        {"null vector", 0, nullptr, 1, -1, "exec_argv: bad argv"},
        {"count 0", 0, one, 0, -1, "exec_argv: bad argv"},
        {"count 65", 0, one, 65, -1, "exec_argv: bad argv"},
        {"NULL element", 0, null_at_2, 4, 128, "exec_argv: NULL element at 2"},
        {"argument too wide to quote", 0, too_wide, 1, -1, "exec_argv: quote failed"},
        {"command too long", 0, long_cmd, 5, 129, "exec_argv: command too long"},
        {"arguments checked before the channel", 9, null_at_2, 4, 128, "exec_argv: NULL element at 2"},
        {"index 8", 8, one, 1, -1, "exec: bad channel"},
        {"negative index", -1, one, 1, -1, "exec: bad channel"},
        {"free slot", 3, one, 1, -1, "exec: bad channel"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(korvic_exec_argv(tc.ch, tc.argv, tc.argc, 100, 0), tc.rc);
        EXPECT_STREQ(korvic_last_error(), tc.err);
    }
    EXPECT_EQ(C.outbuf.len, 0u);

    EXPECT_EQ(korvic_exec_argv(0, fits, 1, 100, 0), 124);
    take(0, 0x30);
    clear_out();
    EXPECT_EQ(korvic_exec_argv(0, longest, 5, 100, 0), 124);
    std::vector<bytes> s = sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].size(), exec_req(0x30, "").size() + 4095 + 1);   // the joined command is 4096 bytes
}

// The server's messages arrive over time here, not all in the first read.
class ExecWire : public ChanWire {};

TEST_F(ExecWire, OutputArrivingAfterTheStatusIsCollectedUntilEof)
{
    take(0, 0x30);
    std::thread server([this] {
        server_sends(out(0, "a"));
        server_sends(status(0, 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server_sends(out(0, "b"));
        server_sends(err(0, "c"));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server_sends(eof(0));
    });
    EXPECT_EQ(korvic_exec(0, "cmd", 5000, 0), 9);
    server.join();
    EXPECT_EQ(text(C.exec_out), "ab");
    EXPECT_EQ(text(C.exec_err), "c");
    EXPECT_EQ(hex(written()), hex({exec_req(0x30, "cmd"), msg(96).u32(0x30), msg(97).u32(0x30)}));
}

// Output past the cap after the status: the output returned is not the
// command's whole output, so 125 at once, as before the status.
TEST_F(ExecWire, CapPassedAfterTheStatusIs125)
{
    take(0, 0x30);
    std::thread server([this] {
        server_sends(status(0, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server_sends(out(0, std::string(20, 'x')));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(korvic_exec(0, "cmd", 20000, 10), 125);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 10000) << "waited out the limit";
    server.join();
    EXPECT_EQ(C.exec_out.len, 20u);
}

}   // namespace
