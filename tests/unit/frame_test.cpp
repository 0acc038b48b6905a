// The library frame: preparation of the record, the last-error text, and the
// version, status and configuration calls.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <string>

#include "client/conn.h"
#include "korvic.h"

namespace {

// Runs first in this program: nothing has touched the record yet.
TEST(Frame, StatusBeforeAnyConnectionPreparesTheRecord)
{
    EXPECT_EQ(C.initialised, 0u);
    EXPECT_STREQ(korvic_last_error(), "");
    EXPECT_EQ(C.initialised, 0u);   // korvic_last_error does not prepare it
    EXPECT_EQ(korvic_is_connected(), 0);
    EXPECT_EQ(C.initialised, 1u);
    EXPECT_STREQ(korvic_host_fingerprint(), "");
    EXPECT_STREQ(korvic_negotiated(), "");
    EXPECT_EQ(C.sock, -1);
    EXPECT_EQ(C.exec_chan, -1);
    EXPECT_EQ(C.connect_timeout_ms, 20000);
    EXPECT_EQ(C.io_timeout_ms, 30000);
    EXPECT_EQ(C.inbuf.limit, 67108864u);
    EXPECT_EQ(C.dh_public.limit, 67108864u);
}

TEST(Frame, VersionWritesAllOrNothing)
{
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(korvic_version(&a, &b, &c), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    EXPECT_STREQ(korvic_version_string(), "1.0.0");
    int *ptrs[3] = {&a, &b, &c};
    for (int miss = 0; miss < 3; miss++) {
        SCOPED_TRACE(miss);
        a = b = c = 42;
        int *p[3] = {ptrs[0], ptrs[1], ptrs[2]};
        p[miss] = nullptr;
        EXPECT_EQ(korvic_version(p[0], p[1], p[2]), -1);
        EXPECT_EQ(a, 42);
        EXPECT_EQ(b, 42);
        EXPECT_EQ(c, 42);
        EXPECT_STREQ(korvic_last_error(), "version: bad argument");
    }
}

TEST(Frame, SetTimeoutsChecksAllThreeBeforeChangingAny)
{
    static const struct { int c, io, r, rc, want_c, want_io; } kCases[] = {
        {0, 0, 0, 0, 20000, 30000},          // 0 keeps the present values
        {5000, -1, 0, -1, 20000, 30000},
        {5000, 0, -1, -1, 20000, 30000},
        {-1, 5000, 0, -1, 20000, 30000},
        {5000, 0, 0, 0, 5000, 30000},
        {0, 7000, 123, 0, 5000, 7000},       // reserved is only checked
        {20000, 30000, 0, 0, 20000, 30000},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(std::to_string(k.c) + "," + std::to_string(k.io) + "," + std::to_string(k.r));
        EXPECT_EQ(korvic_set_timeouts(k.c, k.io, k.r), k.rc);
        EXPECT_EQ(C.connect_timeout_ms, k.want_c);
        EXPECT_EQ(C.io_timeout_ms, k.want_io);
        if (k.rc) {
            EXPECT_STREQ(korvic_last_error(), "set_timeouts: negative");
        }
    }
}

TEST(Frame, KeepaliveRange)
{
    EXPECT_EQ(korvic_keepalive(3600), 0);
    EXPECT_EQ(C.keepalive_seconds, 3600u);
    EXPECT_EQ(korvic_keepalive(3601), -1);
    EXPECT_STREQ(korvic_last_error(), "keepalive: bad interval");
    EXPECT_EQ(korvic_keepalive(uint32_t(-1)), -1);   // a negative int passed as unsigned
    EXPECT_EQ(C.keepalive_seconds, 3600u);
    EXPECT_EQ(korvic_keepalive(0), 0);
    EXPECT_EQ(C.keepalive_seconds, 0u);
}

TEST(Frame, ReadOnlyAlwaysOne)
{
    EXPECT_EQ(korvic_read_only(), 1);
    C.connected = 1;
    EXPECT_EQ(korvic_read_only(), 1);
    EXPECT_EQ(korvic_is_connected(), 1);
    C.dead = 1;
    EXPECT_EQ(korvic_is_connected(), 0);
    C.connected = 0;
    C.dead = 0;
}

TEST(Frame, LastErrorIsCutAt511Bytes)
{
    std::string longtext(600, 'x');
    set_err("%s", longtext.c_str());
    EXPECT_EQ(strlen(korvic_last_error()), 511u);
    // A message formatted from the last-error text itself reads it before overwriting.
    set_err("first");
    set_err("again: %s", korvic_last_error());
    EXPECT_STREQ(korvic_last_error(), "again: first");
    // Successful calls do not clear it.
    EXPECT_EQ(korvic_keepalive(1), 0);
    EXPECT_STREQ(korvic_last_error(), "again: first");
}

void *call_status(void *)
{
    for (int i = 0; i < 1000; i++) (void)korvic_is_connected();
    return nullptr;
}

TEST(Frame, LockIsRecursiveAndSharedWithStatusQueries)
{
    lock_c(C);
    lock_c(C);   // the connect path takes the lock again inside its own section
    EXPECT_EQ(korvic_is_connected(), 0);
    unlock_c(C);
    unlock_c(C);
    pthread_t t[4];
    for (auto &x : t) ASSERT_EQ(pthread_create(&x, nullptr, call_status, nullptr), 0);
    for (auto &x : t) pthread_join(x, nullptr);
}

}   // namespace
