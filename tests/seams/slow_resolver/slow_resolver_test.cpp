// korvic_connect over a resolver that answers late or not at all, with this
// program's getaddrinfo linked in place of the C library's: the call returns
// by its deadline, or when korvic_disconnect cancels it from another thread;
// a numeric address never reaches a resolver thread; a late answer is dialled;
// and a resolver thread whose caller stopped waiting frees its answer and ends.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/conn.h"
#include "korvic.h"
#include "plat.h"

namespace {

// Both names have an empty label, which the real resolver refuses on this
// machine: neither can ever go to a DNS server.
constexpr char kStalled[] = "stalled..resolver.test";   // answered only once released
constexpr char kSlow[] = "slow..resolver.test";         // answered after kSlowMs
constexpr int kSlowMs = 300;

struct gai_call {
    std::string name;
    int flags;
    std::thread::id thread;
};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_released = false;               // the stalled calls may answer
int g_stalled = 0;                     // calls blocked in the stall now
std::vector<gai_call> g_calls;         // every call, in order
std::set<struct addrinfo *> g_answers; // lists answered for the two names, not yet freed

using gai_fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
using free_fn = void (*)(struct addrinfo *);

gai_fn real_getaddrinfo()
{
    static gai_fn f = reinterpret_cast<gai_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return f;
}

free_fn real_freeaddrinfo()
{
    static free_fn f = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    return f;
}

// The answer of the two names: 127.0.0.1 with the asked service.
int loopback_answer(const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    struct addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    int rc = real_getaddrinfo()("127.0.0.1", service, &h, res);
    if (rc == 0) {
        std::lock_guard<std::mutex> l(g_mu);
        g_answers.insert(*res);
    }
    return rc;
}

}  // namespace

extern "C" int getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_calls.push_back({name ? name : "", hints ? hints->ai_flags : 0, std::this_thread::get_id()});
    }
    bool ours = name && (strcmp(name, kStalled) == 0 || strcmp(name, kSlow) == 0);
    if (ours && hints && (hints->ai_flags & AI_NUMERICHOST)) return EAI_NONAME;   // as the real one: no address
    if (name && strcmp(name, kStalled) == 0) {
        std::unique_lock<std::mutex> l(g_mu);
        g_stalled++;
        g_cv.notify_all();
        // Bounded, so a fault here fails the test instead of hanging the run.
        g_cv.wait_for(l, std::chrono::seconds(20), [] { return g_released; });
        g_stalled--;
        g_cv.notify_all();
        l.unlock();
        return loopback_answer(service, hints, res);
    }
    if (name && strcmp(name, kSlow) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
        return loopback_answer(service, hints, res);
    }
    return real_getaddrinfo()(name, service, hints, res);
}

extern "C" void freeaddrinfo(struct addrinfo *ai) noexcept
{
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_answers.erase(ai);
        g_cv.notify_all();
    }
    real_freeaddrinfo()(ai);
}

namespace {

int task_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// A port on 127.0.0.1 where nothing listens: bound, never listening.
struct closed_port {
    int fd = -1;
    int port = 0;
    closed_port()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~closed_port()
    {
        if (fd >= 0) close(fd);
    }
};

class SlowResolver : public ::testing::Test {
protected:
    // A sanitizer's runtime may start a helper thread at the first thread
    // creation: it is counted before any test takes its count.
    static void SetUpTestSuite() { std::thread([] {}).join(); }
    void SetUp() override
    {
        korvic_disconnect();
        conn_clear_session(C);
        tasks_before_ = task_count();
        std::lock_guard<std::mutex> l(g_mu);
        g_calls.clear();
        g_released = false;
    }
    void TearDown() override
    {
        EXPECT_TRUE(release_and_wait()) << "a resolver answer still held or its thread still running";
        korvic_disconnect();
        conn_clear_session(C);
    }

    // Lets the stalled calls answer, then waits (up to 5 s) until each answer
    // was freed and each resolver thread has ended. True when all that happened.
    bool release_and_wait()
    {
        std::unique_lock<std::mutex> l(g_mu);
        g_released = true;
        g_cv.notify_all();
        bool freed = g_cv.wait_for(l, std::chrono::seconds(5),
                                   [] { return g_stalled == 0 && g_answers.empty(); });
        l.unlock();
        uint64_t until = plat_now_ms() + 5000;
        while (task_count() > tasks_before_ && plat_now_ms() < until) plat_sleep_ms(5);
        return freed && task_count() == tasks_before_;
    }

    int stalled_now()
    {
        std::lock_guard<std::mutex> l(g_mu);
        return g_stalled;
    }

    int tasks_before_ = 0;
};

TEST_F(SlowResolver, StalledNameEndsAtTheDeadline)
{
    uint64_t t0 = plat_now_ms();
    EXPECT_EQ(korvic_connect(kStalled, 22, nullptr, 1000), -10);
    uint64_t took = plat_now_ms() - t0;
    EXPECT_STREQ(korvic_last_error(), "connect: timed out");
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 1300u);
    EXPECT_EQ(stalled_now(), 1) << "the call left its resolver behind, still waiting";
    EXPECT_EQ(C.sock, -1);
    EXPECT_EQ(korvic_is_connected(), 0);
}

TEST_F(SlowResolver, DisconnectFromAnotherThreadCancelsTheWait)
{
    std::thread canceller([] {
        plat_sleep_ms(200);
        korvic_disconnect();
    });
    uint64_t t0 = plat_now_ms();
    int rc = korvic_connect(kStalled, 22, nullptr, 5000);
    uint64_t took = plat_now_ms() - t0;
    canceller.join();
    EXPECT_EQ(rc, -3);
    EXPECT_STREQ(korvic_last_error(), "connect: cancelled");
    EXPECT_GE(took, 200u);
    EXPECT_LT(took, 350u);
    EXPECT_EQ(stalled_now(), 1);

    // The next connect does not wait for the abandoned resolver.
    closed_port cp;
    ASSERT_GT(cp.port, 0);
    EXPECT_EQ(korvic_connect("127.0.0.1", cp.port, nullptr, 2000), -3);
    std::string e = korvic_last_error();
    EXPECT_TRUE(e == "connect: refused" || e == "connect: Connection refused") << e;
}

TEST_F(SlowResolver, AbandonedResolverFreesItsAnswerAndEnds)
{
    EXPECT_EQ(korvic_connect(kStalled, 22, nullptr, 300), -10);
    EXPECT_EQ(stalled_now(), 1);
    EXPECT_EQ(task_count(), tasks_before_ + 1);
    EXPECT_TRUE(release_and_wait()) << "answer still held or resolver thread still running";
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_TRUE(g_answers.empty());
}

TEST_F(SlowResolver, NumericAddressesNeedNoResolverThread)
{
    closed_port cp;
    ASSERT_GT(cp.port, 0);
    for (const char *addr : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(addr);
        EXPECT_EQ(korvic_connect(addr, cp.port, nullptr, 2000), -3);
        EXPECT_EQ(task_count(), tasks_before_);
    }
    std::lock_guard<std::mutex> l(g_mu);
    ASSERT_EQ(g_calls.size(), 3u);
    for (const gai_call &c : g_calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.thread, std::this_thread::get_id());
        EXPECT_NE(c.flags & AI_NUMERICHOST, 0);
    }
}

TEST_F(SlowResolver, LateAnswerWithinTheDeadlineIsDialled)
{
    closed_port cp;
    ASSERT_GT(cp.port, 0);
    uint64_t t0 = plat_now_ms();
    EXPECT_EQ(korvic_connect(kSlow, cp.port, nullptr, 3000), -3);
    uint64_t took = plat_now_ms() - t0;
    std::string e = korvic_last_error();
    EXPECT_TRUE(e == "connect: refused" || e == "connect: Connection refused") << e;
    EXPECT_GE(took, uint64_t(kSlowMs));
    EXPECT_LT(took, uint64_t(kSlowMs) + 150u);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_TRUE(g_answers.empty()) << "the dialler frees the answer it was handed";
    // One numeric try on the caller's thread, then the name on another.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());
    EXPECT_NE(g_calls[0].flags & AI_NUMERICHOST, 0);
    EXPECT_NE(g_calls[1].thread, std::this_thread::get_id());
    EXPECT_EQ(g_calls[1].flags & AI_NUMERICHOST, 0);
}

}  // namespace
