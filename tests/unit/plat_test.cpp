// Platform layer against real sockets.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plat.h"

namespace {

TEST(PlatPoll, PeerClosedIsReadableAndReadsEof)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(plat_poll1(sv[0], 1, 1000), 1);
    char c;
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 0);
    plat_sock_close(sv[0]);
}

TEST(PlatPoll, SocketInErrorReportsOneNotTwoAndSendFailsWithoutSigpipe)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(plat_poll1(sv[0], 2, 1000), 1);
    // SIGPIPE keeps its default disposition here: a send that raised it would end the test program.
    EXPECT_LT(plat_send(sv[0], "x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
    plat_sock_close(sv[0]);
}

TEST(PlatPoll, TimeoutWritableAndInvalid)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(plat_poll1(sv[0], 1, 10), 0);   // nothing to read
    EXPECT_EQ(plat_poll1(sv[0], 2, 10), 2);   // room to write
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    EXPECT_EQ(plat_poll1(sv[0], 3, 10), 3);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(plat_poll1(sv[0], 1, 10), 0);   // closed descriptor: only POLLNVAL
}

void on_alarm(int) {}

TEST(PlatPoll, InterruptedBySignalReturnsZero)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;   // no SA_RESTART: poll returns EINTR
    sigaction(SIGALRM, &sa, &old);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ualarm(20000, 0);
    EXPECT_EQ(plat_poll1(sv[0], 1, 2000), 0);
    sigaction(SIGALRM, &old, nullptr);
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatWouldBlock, ClassifiesErrno)
{
    static const struct { int e; int want; } kCases[] = {
        {EINTR, 1}, {EAGAIN, 1}, {EINPROGRESS, 1}, {EALREADY, 1}, {ECONNREFUSED, 0}, {EPIPE, 0}, {0, 0},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.e);
        errno = k.e;
        EXPECT_EQ(plat_would_block(), k.want);
    }
}

TEST(PlatClock, MonotonicAndInMilliseconds)
{
    uint64_t a = plat_now_ms();
    uint64_t prev = a;
    for (int i = 0; i < 100000; i++) {
        uint64_t t = plat_now_ms();
        ASSERT_GE(t, prev);
        prev = t;
    }
    plat_sleep_ms(30);
    uint64_t b = plat_now_ms();
    EXPECT_GE(b - a, 30u);
    EXPECT_LT(b - a, 10000u);
}

TEST(PlatSocket, NonblockAndCloseNegative)
{
    plat_sock_close(-1);   // nothing happens
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(plat_sock_nonblock(sv[0]), 0);
    char c;
    EXPECT_LT(recv(sv[0], &c, 1, 0), 0);
    EXPECT_EQ(plat_would_block(), 1);
    EXPECT_EQ(plat_sock_nonblock(-1), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatMutex, RecursiveLocking)
{
    pthread_mutex_t m;
    plat_mutex_init_shared(&m);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);   // a plain mutex would deadlock here
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    pthread_mutex_destroy(&m);
}

void *set_flag(void *p)
{
    *static_cast<int *>(p) = 1;
    return nullptr;
}

TEST(PlatThread, StartAndJoin)
{
    int flag = 0;
    pthread_t t;
    ASSERT_EQ(plat_thread_start(&t, set_flag, &flag, 0), 0);
    EXPECT_EQ(plat_thread_join(t), 0);
    EXPECT_EQ(flag, 1);
}

}   // namespace
