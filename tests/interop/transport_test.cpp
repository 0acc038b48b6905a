// The identification exchange over real sockets: a scripted server
// (tests/interop/scripts/ident_server.py) for banner lines, bad lines, a close
// and a DISCONNECT; and OpenSSH's sshd for the identification and KEXINIT
// exchange with a real peer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "client/conn.h"
#include "harness.h"
#include "korvic.h"
#include "plat.h"
#include "testutil.h"

namespace {

using bytes = std::vector<uint8_t>;

// The scripted server: one connection, one scenario, and a record of what the
// client sent before and after the server's first bytes.
class ident_server : public harness::server {
public:
    testing::AssertionResult start(const std::string &scenario)
    {
        if (!make_dir("ident")) return testing::AssertionFailure() << "no folder";
        log_ = dir_ + "/ident.log";
        port_ = harness::free_port();
        testing::AssertionResult r = spawn({harness::PYTHON, harness::script_path("ident_server.py"), scenario,
                                            std::to_string(port_), dir_ + "/received"});
        if (!r) return r;
        bool in_use = false;
        r = wait_listening(20000, &in_use);
        if (!r) return start_failure("ident_server.py " + scenario);
        return r;
    }
    // What the client sent, once the script has written it (it ends after the
    // client closes): "before" and "after" as bytes, "fingerprint" as text.
    bool received(std::map<std::string, std::string> *fields, int timeout_ms)
    {
        uint64_t end = plat_now_ms() + uint64_t(timeout_ms);
        while (plat_now_ms() < end) {
            std::string s = read_file(dir_ + "/received");
            if (s.rfind("before ", 0) == 0 && s.find("\nafter ") != std::string::npos && s.back() == '\n') {
                size_t pos = 0;
                while (pos < s.size()) {
                    size_t nl = s.find('\n', pos), sp = s.find(' ', pos);
                    (*fields)[s.substr(pos, sp - pos)] = s.substr(sp + 1, nl - sp - 1);
                    pos = nl + 1;
                }
                return true;
            }
            plat_sleep_ms(20);
        }
        return false;
    }
    bool received(bytes *before, bytes *after, int timeout_ms)
    {
        std::map<std::string, std::string> f;
        if (!received(&f, timeout_ms)) return false;
        *before = from_hex(f["before"]);
        *after = from_hex(f["after"]);
        return true;
    }
};

// Payloads of the unprotected packets in b (the client sends nothing else
// before its NEWKEYS).
std::vector<bytes> payloads(const bytes &b)
{
    std::vector<bytes> out;
    size_t off = 0;
    while (b.size() - off >= 5) {
        uint32_t len = uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
        if (len > b.size() - off - 4 || b[off + 4] >= len) break;
        out.emplace_back(b.begin() + long(off) + 5, b.begin() + long(off) + 4 + len - b[off + 4]);
        off += 4 + len;
    }
    EXPECT_EQ(off, b.size()) << "whole packets only";
    return out;
}

bytes disconnect_msg(uint32_t code, const std::string &text)
{
    bytes b = {1, 0, 0, 0, uint8_t(code), 0, 0, 0, uint8_t(text.size())};
    for (char ch : text) b.push_back(uint8_t(ch));
    b.resize(b.size() + 4, 0);
    return b;
}

std::string hex_of(const std::string &s)
{
    return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

const std::string kClientLine = "SSH-2.0-korvic_1.0\r\n";

TEST(TransportIdent, ScriptedServerScenarios)
{
    std::string banner33;
    for (int i = 0; i < 33; i++) banner33 += "line " + std::to_string(i) + "\r\n";
    const struct {
        std::string scenario;
        std::string error;       // korvic_last_error after -3
        const char *version;     // server_version stored; null: none
        int sent;                // after the server's line: 0 nothing, 20 our KEXINIT, 8 a DISCONNECT reason 8
    } kCases[] = {
        {"lines:0", "connect: server disconnected", "SSH-2.0-IdentTest_1.0", 20},
        {"lines:32", "connect: server disconnected", "SSH-2.0-IdentTest_1.0", 20},
        {"lines:33", "connect: too many lines before version", nullptr, 0},
        {"raw:" + hex_of(std::string(256, 'x') + "\n"), "connect: version line too long", nullptr, 0},
        {"raw:" + hex_of(std::string(256, 'x')), "connect: version line too long", nullptr, 0},
        {"raw:" + hex_of(banner33 + "SSH-2.0-late\r\n"), "connect: too many lines before version", nullptr, 0},
        {"raw:" + hex_of("SSH-1.99-OpenSSH_3.9p1\r\n"), "connect: only SSH-2.0 is supported", nullptr, 8},
        {"raw:" + hex_of(std::string("SSH-2.0-a\0b\r\n", 13)), "connect: only SSH-2.0 is supported", nullptr, 8},
        {"close", "connect: connection closed by peer", nullptr, 0},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.scenario.substr(0, 40));
        ident_server s;
        ASSERT_TRUE(s.start(k.scenario));
        EXPECT_EQ(korvic_connect(harness::HOST, s.port(), nullptr, 8000), -3);
        EXPECT_EQ(std::string(korvic_last_error()), k.error);
        EXPECT_EQ(korvic_is_connected(), 0);
        EXPECT_EQ(C.sock, -1);
        if (k.version) EXPECT_STREQ(C.server_version, k.version);
        bytes before, after;
        ASSERT_TRUE(s.received(&before, &after, 15000));
        // Our line goes first, alone: nothing more until the server's line.
        EXPECT_EQ(std::string(before.begin(), before.end()), kClientLine);
        std::vector<bytes> p = payloads(after);
        if (k.sent == 0) {
            EXPECT_TRUE(p.empty()) << "nothing after a failure before the server's line";
        } else if (k.sent == 20) {
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0][0], 20) << "our KEXINIT, after the server's line";
            EXPECT_GT(p[0].size(), 17u + 10 * 4);
        } else {
            EXPECT_EQ(p, std::vector<bytes>{disconnect_msg(8, "only SSH-2.0 is supported")});
        }
        korvic_disconnect();
    }
}

TEST(TransportIdent, ServerClosesBeforeNewkeysAfterProvingAHostKey)
{
    // With a pin the proved key contradicts: -4, though the failure was the close.
    const struct {
        const char *pin;
        int rc;
    } kCases[] = {
        {nullptr, -3},
        {"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", -4},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.rc);
        ident_server s;
        ASSERT_TRUE(s.start("kex-close"));
        EXPECT_EQ(korvic_connect(harness::HOST, s.port(), k.pin, 8000), k.rc);
        EXPECT_STREQ(korvic_last_error(), "connect: connection closed by peer");
        EXPECT_EQ(korvic_is_connected(), 0);
        std::map<std::string, std::string> f;
        ASSERT_TRUE(s.received(&f, 15000));
        EXPECT_EQ(std::string(korvic_host_fingerprint()), f["fingerprint"]);
        // KEXINIT, KEX_ECDH_INIT, then NEWKEYS once the reply was verified.
        std::vector<bytes> p = payloads(from_hex(f["after"]));
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0][0], 20);
        EXPECT_EQ(p[1][0], 30);
        EXPECT_EQ(p[2], bytes{21});
        korvic_disconnect();
    }
}

// "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3" from `ssh -V`'s "OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL ...".
std::string openssh_ident()
{
    std::string v = run_cmd("ssh -V 2>&1");
    size_t comma = v.find(',');
    return "SSH-2.0-" + v.substr(0, comma);
}

TEST(TransportSshd, IdentificationAndKexinitExchangeWithOpenSsh)
{
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    int rc = korvic_connect(harness::HOST, s.port(), nullptr, 10000);
    EXPECT_EQ(std::string(C.server_version), openssh_ident());
    ASSERT_GT(C.kexinit_theirs.len, 17u);
    EXPECT_EQ(C.kexinit_theirs.data[0], 20) << "sshd's KEXINIT was read and accepted";
    EXPECT_GT(C.kexinit_ours.len, 0u);
    EXPECT_FALSE(s.wait_log("Bad protocol version", 300)) << s.log();
    EXPECT_FALSE(s.wait_log("invalid format", 10)) << s.log();
    EXPECT_EQ(rc, 0) << korvic_last_error();
    EXPECT_EQ(korvic_is_connected(), 1);

    // korvic_disconnect says goodbye once, with reason 11 and "bye".
    korvic_disconnect();
    EXPECT_TRUE(s.wait_log(":11: bye", 3000)) << s.log();
    EXPECT_EQ(korvic_is_connected(), 0);

    // korvic_reconnect with no stored authentication: a new connection, unauthenticated.
    uint32_t method = C.auth_method;
    C.auth_method = 0;
    EXPECT_EQ(korvic_reconnect(10000), 0) << korvic_last_error();
    EXPECT_EQ(korvic_is_connected(), 1);
    EXPECT_EQ(C.authenticated, 0u);
    EXPECT_EQ(std::string(C.server_version), openssh_ident());

    // A pin that no fingerprint equals: the handshake completes, then -4.
    korvic_disconnect();
    EXPECT_EQ(korvic_connect(harness::HOST, s.port(), "SHA256:", 10000), -4);
    EXPECT_EQ(std::string(korvic_last_error()).rfind("HOSTKEY_CHANGED: pinned SHA256: but server presented SHA256:", 0), 0u)
        << korvic_last_error();
    EXPECT_EQ(korvic_is_connected(), 0);
    EXPECT_STRNE(korvic_host_fingerprint(), "");
    EXPECT_EQ(C.sock, -1);
    korvic_disconnect();
    C.auth_method = method;
}

}   // namespace
