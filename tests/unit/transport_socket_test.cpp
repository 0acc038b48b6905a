// korvic_connect's argument checks and dialling, korvic_reconnect's state
// checks, the socket read step, and sends to a closed peer, on real sockets
// over 127.0.0.1 and ::1.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "client/conn.h"
#include "korvic.h"
#include "plat.h"
#include "testutil.h"

namespace {

// A TCP listener on a loopback address with a port the system picks.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(const char *addr = "127.0.0.1", bool listening = true)
    {
        struct addrinfo hints, *ai = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (getaddrinfo(addr, "0", &hints, &ai) != 0) return;
        fd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (fd >= 0 && bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && (!listening || listen(fd, 8) == 0)) {
            struct sockaddr_storage ss;
            socklen_t len = sizeof ss;
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
            port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        }
        freeaddrinfo(ai);
    }
    ~listener() { close(); }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int accept_one() { return ::accept(fd, nullptr, nullptr); }
};

// A port on addr where nothing listens: bound, never listening, so no one else takes it.
struct closed_port : listener {
    explicit closed_port(const char *addr) : listener(addr, false) {}
};

struct addrinfo *numeric(const char *addr, int port)
{
    struct addrinfo hints, *ai = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string p = std::to_string(port);
    EXPECT_EQ(getaddrinfo(addr, p.c_str(), &hints, &ai), 0) << addr;
    return ai;
}

// Two resolver results chained into one list; freeaddrinfo on the head
// releases both (each node is its own block).
struct addrinfo *chain(struct addrinfo *a, struct addrinfo *b)
{
    struct addrinfo *t = a;
    while (t->ai_next) t = t->ai_next;
    t->ai_next = b;
    return a;
}

class Socket : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvic_disconnect();
        conn_clear_session(C);
    }
    void TearDown() override
    {
        korvic_disconnect();
        conn_clear_session(C);
    }
};

TEST_F(Socket, ConnectChecksItsArgumentsFirst)
{
    std::string h255(255, 'a'), h256(256, 'a');
    static const char *const kPinLower = "sha256:abcdefghijklmnop";
    const struct {
        const char *host;
        int port;
        const char *pin;
        int rc;
        std::string msg;
    } kCases[] = {
        {nullptr, 22, nullptr, -1, "connect: empty host"},
        {"", 22, nullptr, -1, "connect: empty host"},
        {"", 0, nullptr, -1, "connect: empty host"},
        {"127.0.0.1", 0, nullptr, -1, "connect: port 0 out of range 1..65535"},
        {"127.0.0.1", 65536, nullptr, -1, "connect: port 65536 out of range 1..65535"},
        {"127.0.0.1", -1, nullptr, -1, "connect: port -1 out of range 1..65535"},
        {h256.c_str(), 22, nullptr, -1, "connect: host too long"},
        {h255.c_str(), 22, nullptr, -1, "connect: cannot resolve " + h255},   // accepted, then not resolved
        {"127.0.0.1", 22, kPinLower, -1, "connect: pin must be \"SHA256:...\" (got sha256:abcde)"},
        {"127.0.0.1", 22, "MD5:xx", -1, "connect: pin must be \"SHA256:...\" (got MD5:xx)"},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.msg);
        EXPECT_EQ(korvic_connect(k.host, k.port, k.pin, 1000), k.rc);
        EXPECT_EQ(std::string(korvic_last_error()), k.msg);
        EXPECT_EQ(C.sock, -1);
        EXPECT_STREQ(C.host, "") << "the stored address is written only after the TCP connection";
    }
}

TEST_F(Socket, NamesTheResolverRefusesLocally)
{
    for (std::string name : {std::string("a..b"), std::string(64, 'x') + ".example", std::string("..")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(korvic_connect(name.c_str(), 22, nullptr, 1000), -1);
        EXPECT_EQ(std::string(korvic_last_error()), "connect: cannot resolve " + name);
    }
}

TEST_F(Socket, RefusedPort)
{
    closed_port cp("127.0.0.1");
    ASSERT_GT(cp.port, 0);
    EXPECT_EQ(korvic_connect("127.0.0.1", cp.port, "", 2000), -3);
    std::string e = korvic_last_error();
    EXPECT_TRUE(e == "connect: refused" || e == "connect: Connection refused") << e;
    EXPECT_EQ(C.sock, -1);
    EXPECT_EQ(korvic_is_connected(), 0);
}

TEST_F(Socket, ListenerThatNeverSpeaksTimesOutAfterTheDeadline)
{
    listener l;
    ASSERT_GT(l.port, 0);
    uint64_t t0 = plat_now_ms();
    EXPECT_EQ(korvic_connect("127.0.0.1", l.port, nullptr, 600), -3);
    uint64_t took = plat_now_ms() - t0;
    EXPECT_STREQ(korvic_last_error(), "connect: timed out");
    EXPECT_GE(took, 600u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(C.sock, -1);
    EXPECT_STREQ(C.host, "127.0.0.1") << "the TCP connection came up, so the address is stored";
    EXPECT_EQ(C.port, uint32_t(l.port));

    // What the server received: our identification line and nothing more.
    int s = l.accept_one();
    ASSERT_GE(s, 0);
    char buf[64];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "SSH-2.0-korvic_1.0\r\n");
    close(s);
}

TEST_F(Socket, DialLoopMovesOnToTheNextAddress)
{
    listener v4("127.0.0.1");
    closed_port v6("::1"), v4closed("127.0.0.1");
    ASSERT_GT(v4.port, 0);
    ASSERT_GT(v6.port, 0);

    // A refused ::1 first, then a listening 127.0.0.1.
    int fd = dial_list(C, chain(numeric("::1", v6.port), numeric("127.0.0.1", v4.port)), 2000);
    ASSERT_GE(fd, 0) << korvic_last_error();
    int s = v4.accept_one();
    EXPECT_GE(s, 0);
    EXPECT_EQ(plat_send(fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(recv(s, &c, 1, 0), 1);
    close(s);
    close(fd);

    // Every address refused: the last attempt's message.
    fd = dial_list(C, chain(numeric("127.0.0.1", v4closed.port), numeric("::1", v6.port)), 2000);
    EXPECT_EQ(fd, -3);
    std::string e = korvic_last_error();
    EXPECT_TRUE(e == "connect: refused" || e == "connect: Connection refused") << e;

    // One address behaves as before.
    fd = dial_list(C, numeric("127.0.0.1", v4.port), 2000);
    ASSERT_GE(fd, 0);
    close(fd);
    s = v4.accept_one();
    close(s);
}

TEST_F(Socket, ReconnectStateChecks)
{
    C.host[0] = 0;
    EXPECT_EQ(korvic_reconnect(1000), -2);
    EXPECT_STREQ(korvic_last_error(), "reconnect: no previous connection");

    // While connected: 0, and nothing is sent.
    korvic_test_skip_kex(1, "u");
    strcpy(C.host, "127.0.0.1");
    C.port = 22;
    EXPECT_EQ(korvic_reconnect(1000), 0);
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_EQ(korvic_is_connected(), 1);

    // A second connect while connected is refused and leaves it up.
    EXPECT_EQ(korvic_connect("127.0.0.1", 22, nullptr, 1000), -2);
    EXPECT_STREQ(korvic_last_error(), "connect: already connected");
    EXPECT_EQ(korvic_is_connected(), 1);
    C.host[0] = 0;
}

// One read step as the pump makes it: a poll of one slice, then what the socket holds.
int read_step(void)
{
    int ready = plat_poll1(C.sock, 1, PUMP_SLICE_MS);
    if (ready <= 0) return ready;
    return sock_recv(C);
}

TEST_F(Socket, ReadStepAppendsWhatArrivesAndSeesTheClose)
{
    listener l;
    int fd = dial_list(C, numeric("127.0.0.1", l.port), 2000);
    ASSERT_GE(fd, 0);
    int s = l.accept_one();
    ASSERT_GE(s, 0);
    C.sock = fd;
    EXPECT_EQ(read_step(), 0) << "nothing yet: 0 after the 50 ms wait";
    ASSERT_EQ(send(s, "hello", 5, 0), 5);
    int got = 0;
    for (int i = 0; i < 40 && got == 0; i++) got = read_step();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(C.inbuf.data), C.inbuf.len), "hello");
    EXPECT_GE(C.inbuf.cap, 8192u + 0u);
    close(s);
    int r = 0;
    for (int i = 0; i < 40 && r == 0; i++) r = read_step();
    EXPECT_EQ(r, -1);
}

// A child the application starts with fork and exec must not inherit the
// connection's socket (it would keep the session open and could write to it).
TEST_F(Socket, DialledSocketIsCloseOnExec)
{
    listener l;
    int fd = dial_list(C, numeric("127.0.0.1", l.port), 2000);
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFD);
    EXPECT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    close(fd);
}

// The hooks put the record into a connected state without a server; on a
// record that holds a real connection they would switch its protection off.
TEST_F(Socket, TestHooksRefuseWhileARealSocketIsOpen)
{
    listener l;
    int fd = dial_list(C, numeric("127.0.0.1", l.port), 2000);
    ASSERT_GE(fd, 0);
    C.sock = fd;
    C.connected = 1;
    C.dir_out.cipher = CIPHER_CHACHA20_POLY1305;
    memset(C.dir_out.main_key, 0x5a, sizeof C.dir_out.main_key);
    dir_state before = C.dir_out;
    korvic_test_skip_kex(1, "mallory");
    EXPECT_EQ(C.test_mode, 0u);
    EXPECT_EQ(C.test_plain_input, 0u);
    EXPECT_EQ(C.authenticated, 0u);
    EXPECT_STRNE(C.user, "mallory");
    uint8_t block[64] = {};
    korvic_test_set_keys(CIPHER_NONE, 0, block);
    EXPECT_EQ(memcmp(&C.dir_out, &before, sizeof before), 0);
    EXPECT_EQ(C.dir_in.cipher, 0u) << "set_keys left the receive side alone too";
    // Once the socket is gone the hooks work again.
    korvic_disconnect();
    korvic_test_skip_kex(1, "mallory");
    EXPECT_EQ(C.test_mode, 1u);
    EXPECT_STREQ(C.user, "mallory");
}

TEST_F(Socket, SendToAClosedPeerFailsWithoutSigpipe)
{
    // The default disposition: SIGPIPE would end this process.
    struct sigaction old, dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    listener l;
    int fd = dial_list(C, numeric("127.0.0.1", l.port), 2000);
    ASSERT_GE(fd, 0);
    int s = l.accept_one();
    ASSERT_GE(s, 0);
    close(s);
    C.sock = fd;
    C.version_seen = 1;
    C.connected = 1;
    std::vector<uint8_t> p(1000, 2);
    for (int i = 0; i < 20 && !C.dead; i++) {
        send_raw_packet(C, p.data(), p.size());
        (void)outq_flush(C);
        plat_sleep_ms(10);
    }
    EXPECT_EQ(C.dead, 1u) << "the send failed as an error";
    // And so does the DISCONNECT that korvic_disconnect tries.
    C.dead = 0;
    korvic_disconnect();
    EXPECT_EQ(C.sock, -1);
    sigaction(SIGPIPE, &old, nullptr);
}

}   // namespace
