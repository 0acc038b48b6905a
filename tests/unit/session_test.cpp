// Sessions beside the default one: the frame of the session forms (a NULL
// session, the session's own last failure), records that share nothing, and
// the default session's forms being the unprefixed calls.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "client/conn.h"
#include "korvic.h"

namespace {

std::string last_error_of(korvic_session *s)
{
    char buf[512];
    int n = korvic_s_last_error(s, buf, sizeof buf);
    return n < 0 ? "(failed)" : std::string(buf, size_t(n));
}

TEST(Session, NullSessionIsMinusOneWithTheCallsName)
{
    uint8_t buf[4];
    const struct {
        const char *err;
        int rc;
    } kCases[] = {
        {"connect: no session", korvic_s_connect(nullptr, "127.0.0.1", 22, nullptr, 100)},
        {"auth_password: no session", korvic_s_auth_password(nullptr, "u", "p")},
        {"auth_kbdint: no session", korvic_s_auth_keyboard_interactive(nullptr, "u", "p")},
        {"channel_open: no session", korvic_s_channel_open(nullptr)},
        {"channel_read: no session", korvic_s_channel_read(nullptr, 0, buf, 4, 10)},
        {"channel_write: no session", korvic_s_channel_write(nullptr, 0, buf, 4)},
        {"exec: no session", korvic_s_exec(nullptr, 0, "true", 10, 0)},
        {"exit_status: no session", korvic_s_channel_exit_status(nullptr, 0)},
        {"set_timeouts: no session", korvic_s_set_timeouts(nullptr, 1, 1, 0)},
        {"last_error: no session", korvic_s_last_error(nullptr, nullptr, 0)},
    };
    for (const auto &t : kCases) {
        EXPECT_EQ(t.rc, -1) << t.err;
    }
    // The message is the last one's; each call set its own on the way.
    EXPECT_STREQ(korvic_last_error(), "last_error: no session");
    EXPECT_EQ(korvic_s_connect(nullptr, "127.0.0.1", 22, nullptr, 100), -1);
    EXPECT_STREQ(korvic_last_error(), "connect: no session");
    EXPECT_EQ(korvic_s_is_connected(nullptr), 0);
    EXPECT_STREQ(korvic_s_host_fingerprint(nullptr), "");
    EXPECT_STREQ(korvic_s_exec_stdout(nullptr), "");
    korvic_s_disconnect(nullptr);   // nothing
    korvic_s_channel_close(nullptr, 0);
    korvic_session_free(nullptr);
}

// Two sessions keep their own settings and their own last failure; the
// thread's text follows every call, on any session.
TEST(Session, SessionsShareNoSettingOrFailure)
{
    korvic_session *a = korvic_session_new();
    korvic_session *b = korvic_session_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(korvic_s_set_timeouts(a, 0, 1234, 0), 0);
    EXPECT_EQ(a->io_timeout_ms, 1234);
    EXPECT_EQ(b->io_timeout_ms, 30000) << "the other session keeps the default";
    EXPECT_EQ(korvic_s_keepalive(b, 7200), -1);
    EXPECT_EQ(last_error_of(b), "keepalive: bad interval");
    EXPECT_EQ(last_error_of(a), "") << "a failure on b is not a's";
    EXPECT_EQ(korvic_s_channel_write(a, 9, nullptr, 0), -1);
    EXPECT_EQ(last_error_of(a), "channel_write: bad channel");
    EXPECT_EQ(last_error_of(b), "keepalive: bad interval");
    EXPECT_STREQ(korvic_last_error(), "channel_write: bad channel");
    EXPECT_EQ(korvic_s_channel_open(a), -2);
    EXPECT_EQ(last_error_of(a), "channel_open: not connected");
    // A short buffer gets what fits, NUL-terminated.
    char small[8];
    EXPECT_EQ(korvic_s_last_error(a, small, sizeof small), 7);
    EXPECT_STREQ(small, "channel");
    EXPECT_EQ(korvic_s_last_error(a, small, 0), -1);
    korvic_session_free(a);
    korvic_session_free(b);
}

// The unprefixed calls are the default session's forms: the same record.
TEST(Session, DefaultSessionIsTheRecordOfTheUnprefixedCalls)
{
    korvic_session *d = korvic_default_session();
    ASSERT_EQ(d, &C);
    EXPECT_EQ(korvic_set_timeouts(0, 4321, 0), 0);
    EXPECT_EQ(d->io_timeout_ms, 4321);
    EXPECT_EQ(korvic_s_set_timeouts(d, 0, 30000, 0), 0);
    EXPECT_EQ(C.io_timeout_ms, 30000);
    EXPECT_EQ(korvic_channel_open(), -2);
    EXPECT_EQ(last_error_of(d), "channel_open: not connected");
    korvic_session_free(d);   // only disconnects
    EXPECT_EQ(korvic_default_session(), &C);
    EXPECT_EQ(korvic_set_timeouts(0, 0, 0), 0) << "still usable";
}

// Calls on many sessions from many threads at once: every failure lands in
// its own session's copy (run under ThreadSanitizer too).
TEST(Session, ThreadsOnTheirOwnSessionsKeepTheirOwnTexts)
{
    constexpr int N = 8;
    korvic_session *s[N];
    for (korvic_session *&p : s) ASSERT_NE(p = korvic_session_new(), nullptr);
    std::thread t[N];
    bool ok[N] = {};
    for (int i = 0; i < N; i++)
        t[i] = std::thread([&, i] {
            bool good = true;
            for (int round = 0; round < 200; round++) {
                unsigned chan = 8 + unsigned(i);
                good = good && korvic_s_channel_write(s[i], chan, nullptr, 0) == -1;
                good = good && korvic_s_set_timeouts(s[i], 0, 1000 + i, 0) == 0;
                good = good && last_error_of(s[i]) == "channel_write: bad channel";
                good = good && strcmp(korvic_last_error(), "channel_write: bad channel") == 0;
            }
            ok[i] = good;
        });
    for (std::thread &x : t) x.join();
    for (int i = 0; i < N; i++) {
        EXPECT_TRUE(ok[i]) << i;
        EXPECT_EQ(s[i]->io_timeout_ms, 1000 + i);
        korvic_session_free(s[i]);
    }
}

}   // namespace
