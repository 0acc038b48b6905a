// korvic_selftest with correct primitives: 0, the last-error text untouched,
// before and after a connection attempt, from several threads at once, and
// through the shared library as an application loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "korvic.h"
#include "client/conn.h"
#include "crypto/crypto.h"

TEST(Selftest, PassesAndLeavesLastError)
{
    set_err("marker: earlier failure");
    EXPECT_EQ(korvic_selftest(), 0);
    EXPECT_STREQ(korvic_last_error(), "marker: earlier failure");
    EXPECT_EQ(ko_selftest_kats(), 0);
    EXPECT_EQ(korvic_is_connected(), 0);
}

TEST(Selftest, RunsAfterAConnectionEnded)
{
    // nothing listens on port 1 of the loopback address: the attempt fails
    korvic_connect("127.0.0.1", 1, "SHA256:unused", 2000);
    korvic_disconnect();
    set_err("marker: after disconnect");
    EXPECT_EQ(korvic_selftest(), 0);
    EXPECT_STREQ(korvic_last_error(), "marker: after disconnect");
}

TEST(Selftest, ConcurrentRunsAllPass)
{
    std::vector<std::thread> ts;
    std::vector<int> rc(8, 1);
    for (int i = 0; i < 8; i++) ts.emplace_back([&rc, i] { rc[i] = korvic_selftest(); });
    for (auto &t : ts) t.join();
    for (int i = 0; i < 8; i++) EXPECT_EQ(rc[i], 0) << "thread " << i;
}

TEST(Selftest, SetErrCutsTo511Bytes)
{
    std::string long_msg(700, 'x');
    ko_selftest_set_err(long_msg.c_str());
    EXPECT_EQ(strlen(korvic_last_error()), 511u);
    ko_selftest_set_err("selftest: sha256");
    EXPECT_STREQ(korvic_last_error(), "selftest: sha256");
}

TEST(Selftest, PassesInTheSharedLibrary)
{
    void *h = dlopen(KORVIC_BINARY_DIR "/libkorvic.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto selftest = (int (*)(void))dlsym(h, "korvic_selftest");
    auto last_error = (const char *(*)(void))dlsym(h, "korvic_last_error");
    ASSERT_NE(selftest, nullptr);
    ASSERT_NE(last_error, nullptr);
    EXPECT_EQ(selftest(), 0);
    EXPECT_STREQ(last_error(), "");
    dlclose(h);
}
