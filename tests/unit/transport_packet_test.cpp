// Binary packet framing (RFC 4253 section 6), the identification line phase
// (section 4.2), dispatch by key-exchange phase, DISCONNECT and keepalives,
// byte for byte through the test hooks: input goes into C.inbuf, what the
// library writes is read from C.outbuf.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/conn.h"
#include "korvic.h"
#include "plat.h"
#include "testutil.h"

namespace {

using bytes = std::vector<uint8_t>;

void put_u32(bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

uint32_t get_u32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An unprotected packet with the given padding length and padding byte.
bytes frame(const bytes &payload, uint32_t pad, uint8_t pad_byte = 0)
{
    bytes b;
    put_u32(b, uint32_t(payload.size() + 1 + pad));
    b.push_back(uint8_t(pad));
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), pad, pad_byte);
    return b;
}

// The smallest aligned padding for an unprotected packet.
bytes frame(const bytes &payload)
{
    uint32_t pad = 8 - (payload.size() + 5) % 8;
    if (pad < 4) pad += 8;
    return frame(payload, pad);
}

// Payloads of the unprotected packets in outbuf; fails the test on a bad frame.
std::vector<bytes> sent_payloads()
{
    std::vector<bytes> out;
    size_t off = 0;
    while (off < C.outbuf.len) {
        EXPECT_GE(C.outbuf.len - off, 5u);
        if (C.outbuf.len - off < 5) break;
        uint32_t len = get_u32(C.outbuf.data + off);
        uint8_t pad = C.outbuf.data[off + 4];
        EXPECT_EQ((len + 4) % 8, 0u);
        EXPECT_GE(pad, 4);
        EXPECT_LE(4 + size_t(len), C.outbuf.len - off);
        if (4 + size_t(len) > C.outbuf.len - off) break;
        for (size_t i = 1; i <= pad; i++) EXPECT_EQ(C.outbuf.data[off + 4 + len - i], 0) << "padding is zeros";
        out.emplace_back(C.outbuf.data + off + 5, C.outbuf.data + off + 4 + len - pad);
        off += 4 + len;
    }
    return out;
}

bytes unimplemented(uint32_t seq)
{
    bytes b = {3};
    put_u32(b, seq);
    return b;
}

bytes disconnect_msg(uint32_t code, const std::string &text)
{
    bytes b = {1};
    put_u32(b, code);
    put_u32(b, uint32_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    put_u32(b, 0);
    return b;
}

int feed(const bytes &b)
{
    return conn_feed(C, b.data(), b.size());
}

// A fresh record after a completed (skipped) key exchange.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvic_disconnect();
        conn_clear_session(C);
        korvic_test_skip_kex(1, "tester");
    }
    void TearDown() override
    {
        korvic_disconnect();
        conn_clear_session(C);
    }
};

// ---- The writer ----

TEST_F(Transport, WriterPadsToTheBlockWithAtLeastFourZeroBytes)
{
    // RFC 4253 section 6 in the unprotected state: block 8, length field counted.
    static const struct {
        size_t payload;
        uint32_t pad, len;
    } kCases[] = {
        {1, 10, 12},   // X = 6: 8 - 6 = 2 is below 4, so 10
        {3, 8, 12},    // X = 8: a whole block of padding
        {4, 7, 12},
        {7, 4, 12},    // exactly 4
        {8, 11, 20},   // X = 13: 3 is below 4
        {255, 4, 260},
        {1000, 11, 1012},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.payload);
        wb_reset(&C.outbuf);
        uint32_t seq = C.tx_seq;
        bytes payload(k.payload, 0x5a);
        payload[0] = 2;
        send_raw_packet(C, payload.data(), payload.size());
        ASSERT_EQ(C.outbuf.len, 4 + size_t(k.len));
        EXPECT_EQ(get_u32(C.outbuf.data), k.len);
        EXPECT_EQ(C.outbuf.data[4], k.pad);
        EXPECT_EQ(bytes(C.outbuf.data + 5, C.outbuf.data + 5 + k.payload), payload);
        for (uint32_t i = 0; i < k.pad; i++) EXPECT_EQ(C.outbuf.data[5 + k.payload + i], 0);
        EXPECT_EQ(C.tx_seq, seq + 1);
        EXPECT_EQ(C.dead, 0u);
    }
}

TEST_F(Transport, WriterHoldsBackNonTransportMessagesUntilOurNewkeys)
{
    static const struct {
        uint8_t msg;
        bool held;
    } kCases[] = {
        {5, true},  {50, true},  {94, true},  {80, true}, {6, true}, {19, true}, {22, true},
        {1, false}, {2, false},  {3, false},  {4, false}, {20, false}, {21, false}, {30, false},
        {49, false},
    };
    C.kex_in_progress = 1;
    C.newkeys_sent = 0;
    for (const auto &k : kCases) {
        SCOPED_TRACE(int(k.msg));
        wb_reset(&C.outbuf);
        wb_reset(&C.held);
        uint32_t seq = C.tx_seq;
        bytes payload = {k.msg, 0xaa, 0xbb};
        send_raw_packet(C, payload.data(), payload.size());
        if (k.held) {
            EXPECT_EQ(C.outbuf.len, 0u);
            EXPECT_EQ(C.tx_seq, seq);
            ASSERT_EQ(C.held.len, 7u);
            EXPECT_EQ(to_hex(C.held.data, C.held.len), "00000003" + to_hex(payload));
        } else {
            EXPECT_EQ(C.held.len, 0u);
            EXPECT_EQ(C.tx_seq, seq + 1);
            auto sent = sent_payloads();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], payload);
        }
    }
    // Held records keep their order; once our NEWKEYS is out nothing is held.
    wb_reset(&C.held);
    bytes a = {50, 1}, b = {94, 2, 3};
    send_raw_packet(C, a.data(), a.size());
    send_raw_packet(C, b.data(), b.size());
    EXPECT_EQ(to_hex(C.held.data, C.held.len), "00000002" + to_hex(a) + "00000003" + to_hex(b));
    C.newkeys_sent = 1;
    wb_reset(&C.outbuf);
    send_raw_packet(C, a.data(), a.size());
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{a});
}

TEST(TransportWriter, DeadWithoutSocketOutsideTestMode)
{
    korvic_disconnect();
    conn_clear_session(C);
    C.version_seen = 1;
    bytes p = {2};
    send_raw_packet(C, p.data(), p.size());
    EXPECT_EQ(C.dead, 0u) << "the writer only queues";
    EXPECT_EQ(C.tx_seq, 1u);
    EXPECT_EQ(outq_flush(C), -1);
    EXPECT_EQ(C.dead, 1u);
    EXPECT_STREQ(C.disc_reason, "connection lost");
    conn_clear_session(C);
}

// ---- The reader ----

TEST_F(Transport, ReaderRejectsBadLengthsAndPadding)
{
    static const struct {
        uint32_t len;      // packet_length as sent
        uint32_t pad;      // padding_length as sent
        const char *error; // null: accepted
    } kCases[] = {
        {4, 4, "bad packet length"},
        {262145, 4, "bad packet length"},
        {0xffffffff, 4, "bad packet length"},
        {16, 4, "packet length not a multiple of the block size"},   // 20 is not a multiple of 8
        {262144, 4, "packet length not a multiple of the block size"},
        {12, 3, "bad padding length"},
        {12, 12, "bad padding length"},
        {12, 200, "bad padding length"},
        {12, 11, "empty packet"},                                    // payload of 0 bytes
        {12, 10, nullptr},
        {262140, 255, nullptr},                                      // the largest accepted
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.len);
        SetUp();
        bytes b;
        put_u32(b, k.len);
        b.push_back(uint8_t(k.pad));
        size_t rest = k.len <= 262144 ? k.len - 1 : 64;
        bytes body(rest, 0);
        if (k.pad < k.len) body[0] = 2;              // IGNORE
        b.insert(b.end(), body.begin(), body.end());
        int rc = feed(b);
        if (k.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(C.dead, 1u);
            EXPECT_STREQ(C.disc_reason, k.error);
            EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(2, k.error)});
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(C.dead, 0u);
            EXPECT_EQ(C.inbuf.len, 0u);
            EXPECT_EQ(C.rx_seq, 1u);
            EXPECT_EQ(C.outbuf.len, 0u);
        }
    }
}

TEST_F(Transport, ReaderHandlesWholePacketsAndKeepsTheRest)
{
    // Two packets and half of a third in one feed: two are handled (each 200
    // is answered with UNIMPLEMENTED and its own sequence number), the half waits.
    bytes p1 = frame({200, 1}), p2 = frame({201, 2, 3}, 16, 0xee), p3 = frame({202, 4, 5, 6});
    bytes all = p1;
    all.insert(all.end(), p2.begin(), p2.end());
    all.insert(all.end(), p3.begin(), p3.begin() + 7);
    C.rx_seq = 41;
    ASSERT_EQ(feed(all), 0);
    EXPECT_EQ(sent_payloads(), (std::vector<bytes>{unimplemented(41), unimplemented(42)}));
    EXPECT_EQ(C.inbuf.len, 7u);
    EXPECT_EQ(C.rx_seq, 43u);

    // The rest, one byte at a time: nothing happens until the last byte.
    wb_reset(&C.outbuf);
    for (size_t i = 7; i + 1 < p3.size(); i++) {
        ASSERT_EQ(conn_feed(C, &p3[i], 1), 0);
        EXPECT_EQ(C.outbuf.len, 0u);
    }
    ASSERT_EQ(conn_feed(C, &p3.back(), 1), 0);
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{unimplemented(43)});
    EXPECT_EQ(C.inbuf.len, 0u);
}

TEST_F(Transport, ReaderWaitsForTheLengthField)
{
    bytes p = frame({2, 9});
    for (size_t cut = 0; cut < p.size(); cut++) {
        SCOPED_TRACE(cut);
        SetUp();
        ASSERT_EQ(conn_feed(C, p.data(), cut), 0);
        EXPECT_EQ(C.inbuf.len, cut);
        EXPECT_EQ(C.rx_seq, 0u);
    }
}

TEST_F(Transport, StrictKexSequenceWrapFailsOnlyBeforeTheFirstExchange)
{
    bytes p = frame({2});
    C.kex_count = 0;
    C.kexinit_received = 1;
    C.newkeys_received = 0;
    C.rx_seq = 0xffffffff;
    EXPECT_EQ(feed(p), -1);
    EXPECT_STREQ(C.disc_reason, "sequence wrapped during initial KEX");

    SetUp();   // after the first exchange the counter may wrap
    C.rx_seq = 0xffffffff;
    EXPECT_EQ(feed(p), 0);
    EXPECT_EQ(C.rx_seq, 0u);
    EXPECT_EQ(C.dead, 0u);
}

TEST_F(Transport, DeadRecordAndFullInbufRefuseInput)
{
    C.dead = 1;
    bytes p = frame({200});
    EXPECT_EQ(feed(p), -1);
    EXPECT_EQ(C.outbuf.len, 0u);

    SetUp();
    C.inbuf.limit = 8;
    EXPECT_EQ(feed(bytes(9, 0)), -1);
    EXPECT_STREQ(C.disc_reason, "input buffer overflow");
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(2, "input buffer overflow")});
}

// ---- Identification lines ----

class Ident : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvic_disconnect();
        conn_clear_session(C);
        C.test_mode = 1;
        C.test_plain_input = 1;
    }
    void TearDown() override
    {
        korvic_disconnect();
        conn_clear_session(C);
    }
    int feed_text(const std::string &s)
    {
        return conn_feed(C, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
};

TEST_F(Ident, LinesBeforeAndTheIdentificationLine)
{
    static const struct {
        std::string input;
        int rc;
        const char *stored;   // server_version once accepted
        const char *error;    // disc_reason after a failure
        uint32_t code;        // the DISCONNECT's reason; 0: none sent
    } kCases[] = {
        {"SSH-2.0-OpenSSH_9.6\r\n", 0, "SSH-2.0-OpenSSH_9.6", nullptr, 0},
        {"SSH-2.0-OpenSSH_9.6\n", 0, "SSH-2.0-OpenSSH_9.6", nullptr, 0},
        {"SSH-2.0-x\r\r\n", 0, "SSH-2.0-x\r", nullptr, 0},
        {"SSH-2.0-\r\n", 0, "SSH-2.0-", nullptr, 0},
        {"SSH-2.0-x comment here\r\n", 0, "SSH-2.0-x comment here", nullptr, 0},
        {"hello\r\n\r\nSSH\nssh-2.0-lower\nSSH-2.0-ok\r\n", 0, "SSH-2.0-ok", nullptr, 0},
        {"SSH-2.0-no line end yet", 0, "", nullptr, 0},
        {"SSH-1.99-OpenSSH\r\n", -1, "", "only SSH-2.0 is supported", 8},
        {"SSH-1.5-x\r\n", -1, "", "only SSH-2.0 is supported", 8},
        {"SSH-2.0\r\n", -1, "", "only SSH-2.0 is supported", 8},
        {std::string("SSH-2.0-a\0b\r\n", 13), -1, "", "only SSH-2.0 is supported", 8},
        {"SSH-2.0-" + std::string(247, 'v') + "\n", 0, nullptr, nullptr, 0},        // 255 bytes
        {"SSH-2.0-" + std::string(248, 'v') + "\n", -1, "", "version line too long", 0},
        {std::string(256, 'x'), -1, "", "version line too long", 0},                 // no LF yet
        {std::string(255, 'x'), 0, "", nullptr, 0},                                  // waits
        {std::string(300, 'x') + "\n", -1, "", "version line too long", 0},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(k.input.substr(0, 40));
        SetUp();
        EXPECT_EQ(feed_text(k.input), k.rc);
        if (k.stored) EXPECT_STREQ(C.server_version, k.stored);
        if (k.error) {
            EXPECT_STREQ(C.disc_reason, k.error);
            EXPECT_EQ(C.dead, 1u);
            if (k.code)
                EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(k.code, k.error)});
            else
                EXPECT_EQ(C.outbuf.len, 0u) << "nothing is sent before the server's line";
        } else if (k.rc == 0 && C.version_seen) {
            // Accepted: our KEXINIT follows at once, and only then.
            auto sent = sent_payloads();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0][0], 20);
            EXPECT_EQ(C.kex_in_progress, 1u);
        } else {
            EXPECT_EQ(C.version_seen, 0u);
            EXPECT_EQ(C.outbuf.len, 0u);
        }
    }
    // The CR counts toward the 255 bytes before the LF.
    SetUp();
    std::string id = "SSH-2.0-" + std::string(246, 'v');
    EXPECT_EQ(feed_text(id + "\r\n"), 0);
    EXPECT_EQ(std::string(C.server_version), id);
    SetUp();
    EXPECT_EQ(feed_text(id + "v\r\n"), -1);
    EXPECT_STREQ(C.disc_reason, "version line too long");
}

TEST_F(Ident, AtMostThirtyTwoLinesBeforeTheIdentificationLine)
{
    std::string banner;
    for (int i = 0; i < 32; i++) banner += "banner line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(feed_text(banner + "SSH-2.0-ok\r\n"), 0);
    EXPECT_STREQ(C.server_version, "SSH-2.0-ok");
    EXPECT_EQ(C.pre_version_lines, 32);

    SetUp();
    EXPECT_EQ(feed_text(banner + "one more\r\nSSH-2.0-ok\r\n"), -1);
    EXPECT_STREQ(C.disc_reason, "too many lines before version");
    EXPECT_EQ(C.outbuf.len, 0u);
}

TEST_F(Ident, SplitLineWaitsThenPacketsInTheSameFeedAreParsed)
{
    std::string line = "SSH-2.0-split\r\n";
    for (size_t i = 0; i + 1 < line.size(); i++) {
        ASSERT_EQ(feed_text(line.substr(i, 1)), 0);
        EXPECT_EQ(C.version_seen, 0u);
        EXPECT_EQ(C.outbuf.len, 0u);
    }
    ASSERT_EQ(feed_text("\n"), 0);
    EXPECT_STREQ(C.server_version, "SSH-2.0-split");

    // The line and an IGNORE and a DISCONNECT in one read.
    SetUp();
    bytes in(line.begin(), line.end());
    bytes ign = frame({2, 0, 0, 0, 0});
    bytes disc = frame(disconnect_msg(11, "later"));
    in.insert(in.end(), ign.begin(), ign.end());
    in.insert(in.end(), disc.begin(), disc.end());
    EXPECT_EQ(feed(in), -1);
    EXPECT_STREQ(C.disc_reason, "server disconnected");
    EXPECT_EQ(C.rx_seq, 2u);
    auto sent = sent_payloads();
    ASSERT_EQ(sent.size(), 1u) << "KEXINIT only; no DISCONNECT goes back";
    EXPECT_EQ(sent[0][0], 20);
}

// ---- Dispatch ----

enum phase { BEFORE_KEXINIT, STRICT_INITIAL, DURING_FIRST, AFTER_FIRST };

const char *const kDispatchErrors[] = {
    "empty packet", "strict KEX: unexpected message during initial key exchange",
    "message before KEXINIT", "non-transport message during key exchange", "unexpected KEX message",
    "message before key exchange", "unexpected service accept",
};

void enter(phase ph)
{
    korvic_disconnect();
    conn_clear_session(C);
    korvic_test_skip_kex(0, "tester");
    if (ph == AFTER_FIRST) return;
    C.kex_count = 0;
    C.newkeys_sent = 0;
    C.newkeys_received = 0;
    C.kex_in_progress = 1;
    C.strict_kex = ph == STRICT_INITIAL;
    C.kexinit_received = ph != BEFORE_KEXINIT;
}

TEST(Dispatch, GatesByKeyExchangePhase)
{
    static const bytes kUserauthService = {6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
    static const struct {
        phase ph;
        uint8_t msg;
        const char *outcome;   // "drop", "unimpl", "accept", "routed" or the failure text
    } kCases[] = {
        {BEFORE_KEXINIT, 2, "drop"},
        {BEFORE_KEXINIT, 3, "drop"},
        {BEFORE_KEXINIT, 4, "drop"},
        {BEFORE_KEXINIT, 6, "message before KEXINIT"},
        {BEFORE_KEXINIT, 50, "message before KEXINIT"},
        {BEFORE_KEXINIT, 200, "message before KEXINIT"},
        {BEFORE_KEXINIT, 32, "unexpected KEX message"},
        {STRICT_INITIAL, 2, "strict KEX: unexpected message during initial key exchange"},
        {STRICT_INITIAL, 4, "strict KEX: unexpected message during initial key exchange"},
        {STRICT_INITIAL, 1, "disconnected"},
        {BEFORE_KEXINIT, 1, "disconnected"},
        {DURING_FIRST, 1, "disconnected"},
        {AFTER_FIRST, 1, "disconnected"},
        {STRICT_INITIAL, 7, "strict KEX: unexpected message during initial key exchange"},
        {STRICT_INITIAL, 40, "unexpected KEX message"},
        {DURING_FIRST, 2, "drop"},
        {DURING_FIRST, 52, "non-transport message during key exchange"},
        {DURING_FIRST, 6, "non-transport message during key exchange"},
        {DURING_FIRST, 7, "non-transport message during key exchange"},
        {DURING_FIRST, 94, "non-transport message during key exchange"},
        {DURING_FIRST, 49, "unexpected KEX message"},
        {AFTER_FIRST, 2, "drop"},
        {AFTER_FIRST, 3, "drop"},
        {AFTER_FIRST, 4, "drop"},
        {AFTER_FIRST, 0, "unimpl"},
        {AFTER_FIRST, 5, "unimpl"},
        {AFTER_FIRST, 7, "unimpl"},
        {AFTER_FIRST, 19, "unimpl"},
        {AFTER_FIRST, 22, "unimpl"},
        {AFTER_FIRST, 29, "unimpl"},
        {AFTER_FIRST, 128, "unimpl"},
        {AFTER_FIRST, 200, "unimpl"},
        {AFTER_FIRST, 255, "unimpl"},
        {AFTER_FIRST, 30, "unexpected KEX message"},
        {AFTER_FIRST, 32, "unexpected KEX message"},
        {AFTER_FIRST, 6, "accept"},
        {AFTER_FIRST, 81, "drop"},     // REQUEST_SUCCESS: the connection layer ignores it
        {AFTER_FIRST, 50, "routed"},
        {AFTER_FIRST, 79, "routed"},
        {AFTER_FIRST, 80, "routed"},
        {AFTER_FIRST, 127, "routed"},
        {AFTER_FIRST, 20, "routed"},
        {AFTER_FIRST, 31, "routed"},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(testing::Message() << "phase " << k.ph << " msg " << int(k.msg));
        enter(k.ph);
        C.rx_seq = 1000;
        bytes payload = k.msg == 6 ? kUserauthService : bytes{k.msg, 0, 0, 0, 0};
        int rc = feed(frame(payload));
        std::string o = k.outcome;
        if (o == "disconnected") {
            // The server's decision in every phase: nothing is sent back.
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(C.disc_reason, "server disconnected");
            EXPECT_EQ(C.outbuf.len, 0u);
        } else if (o == "drop" || o == "accept") {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(C.dead, 0u);
            EXPECT_EQ(C.outbuf.len, 0u);
            if (o == "accept") EXPECT_EQ(C.userauth_accepted, 1u);
        } else if (o == "unimpl") {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sent_payloads(), std::vector<bytes>{unimplemented(1000)});
        } else if (o == "routed") {
            // Handed to its layer: whatever that makes of it, not refused here.
            for (const char *e : kDispatchErrors) EXPECT_STRNE(C.disc_reason, e);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(C.disc_reason, k.outcome);
            EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(2, k.outcome)});
        }
    }
}

TEST(Dispatch, MessagesOfOtherLayersBeforeTheFirstExchangeCompletes)
{
    // Not strict, server's KEXINIT in and its NEWKEYS applied but the exchange
    // not yet counted: the layer gate still holds.
    enter(DURING_FIRST);
    C.newkeys_received = 1;
    EXPECT_EQ(feed(frame({50, 0})), -1);
    EXPECT_STREQ(C.disc_reason, "message before key exchange");
}

TEST(Dispatch, ServiceAcceptNamesOnlySshUserauth)
{
    static const struct {
        bytes payload;
        bool ok;
    } kCases[] = {
        {{6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'}, true},
        {{6, 0, 0, 0, 14, 's', 's', 'h', '-', 'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n'}, false},
        {{6, 0, 0, 0, 13, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h', 0}, false},
        {{6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't'}, false},   // cut short
        {{6}, false},
        {{6, 0, 0, 0, 0}, false},
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(to_hex(k.payload));
        enter(AFTER_FIRST);
        int rc = feed(frame(k.payload));
        if (k.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(C.userauth_accepted, 1u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(7, "unexpected service accept")});
        }
    }
    // 64 bytes of name do not fit the 63-byte text.
    enter(AFTER_FIRST);
    bytes long_name = {6, 0, 0, 0, 64};
    long_name.insert(long_name.end(), 64, 'a');
    EXPECT_EQ(feed(frame(long_name)), -1);
    EXPECT_STREQ(C.disc_reason, "unexpected service accept");
}

TEST(Dispatch, ServerDisconnectIsRecordedAndNotAnswered)
{
    for (phase ph : {BEFORE_KEXINIT, DURING_FIRST, AFTER_FIRST}) {
        SCOPED_TRACE(ph);
        enter(ph);
        EXPECT_EQ(feed(frame(disconnect_msg(2, "go away"))), -1);
        EXPECT_EQ(C.dead, 1u);
        EXPECT_STREQ(C.disc_reason, "server disconnected");
        EXPECT_EQ(C.outbuf.len, 0u);
    }
}

TEST(Dispatch, IgnoredGuessDropsOneKexMessage)
{
    enter(DURING_FIRST);
    C.kex_ignore_next = 1;
    EXPECT_EQ(feed(frame({32, 1, 2, 3})), 0);
    EXPECT_EQ(C.kex_ignore_next, 0u);
    EXPECT_EQ(C.dead, 0u);
    EXPECT_EQ(feed(frame({32, 1, 2, 3})), -1);
    EXPECT_STREQ(C.disc_reason, "unexpected KEX message");
}

TEST(Dispatch, EmptyPayloadFails)
{
    enter(AFTER_FIRST);
    EXPECT_EQ(dispatch(C, nullptr, 0), -1);
    EXPECT_STREQ(C.disc_reason, "empty packet");
}

TEST(ConnDisconnect, SendsOnceKeepsTheFirstReasonAndCutsTheText)
{
    enter(AFTER_FIRST);
    conn_disconnect(C, 3, "first");
    conn_disconnect(C, 2, "second");
    EXPECT_STREQ(C.disc_reason, "first");
    EXPECT_EQ(C.dead, 1u);
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(3, "first")});

    enter(AFTER_FIRST);
    std::string text(200, 'r');
    conn_disconnect(C, 2, text.c_str());
    EXPECT_EQ(std::string(C.disc_reason), text.substr(0, 159));
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(2, text)}) << "the message keeps all of it";

    // Before the server's identification line nothing goes out.
    enter(AFTER_FIRST);
    C.version_seen = 0;
    conn_disconnect(C, 2, "early");
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_STREQ(C.disc_reason, "early");

    // During a key exchange the DISCONNECT is not held back.
    enter(DURING_FIRST);
    conn_disconnect(C, 3, "kex");
    EXPECT_EQ(C.held.len, 0u);
    EXPECT_EQ(sent_payloads(), std::vector<bytes>{disconnect_msg(3, "kex")});
}

// ---- Keepalives ----

TEST(ClientTick, SendsAKeepaliveWhenTheIntervalHasPassed)
{
    bytes keepalive = {80, 0, 0, 0, 21};
    std::string name = "keepalive@openssh.com";
    keepalive.insert(keepalive.end(), name.begin(), name.end());
    keepalive.push_back(0);
    static const struct {
        uint32_t seconds;
        int64_t since_ms;   // how long ago the last keepalive went out; -1: never
        bool sends;
        bool connected;
    } kCases[] = {
        {10, -1, true, true},        // the first check sends at once
        {10, 9990, false, true},
        {10, 10005, true, true},
        {1, 1005, true, true},
        {0, -1, false, true},        // off
        {10, -1, false, false},      // not connected
    };
    for (const auto &k : kCases) {
        SCOPED_TRACE(testing::Message() << k.seconds << " " << k.since_ms);
        enter(AFTER_FIRST);
        C.connected = k.connected;
        C.keepalive_seconds = k.seconds;
        uint64_t now = plat_now_ms();
        C.last_keepalive_ms = k.since_ms < 0 ? 0 : now - uint64_t(k.since_ms);
        client_tick(C);
        if (k.sends) {
            EXPECT_EQ(sent_payloads(), std::vector<bytes>{keepalive});
            EXPECT_GE(C.last_keepalive_ms, now);
            // Called again at once: nothing more.
            wb_reset(&C.outbuf);
            client_tick(C);
            EXPECT_EQ(C.outbuf.len, 0u);
        } else {
            EXPECT_EQ(C.outbuf.len, 0u);
        }
    }
    enter(AFTER_FIRST);
    C.keepalive_seconds = 1;
    C.dead = 1;
    client_tick(C);
    EXPECT_EQ(C.outbuf.len, 0u);
    C.keepalive_seconds = 0;
}

// ---- The test hook itself ----

TEST(TestHooks, SkipKexLeavesAConnectedRecordInTestMode)
{
    korvic_disconnect();
    conn_clear_session(C);
    korvic_test_skip_kex(0, "someone");
    EXPECT_EQ(korvic_is_connected(), 1);
    EXPECT_STREQ(korvic_negotiated(), "kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=none,s2c=none");
    EXPECT_STREQ(C.user, "someone");
    EXPECT_EQ(C.authenticated, 0u);
    EXPECT_EQ(C.sock, -1);
    EXPECT_EQ(C.kex_in_progress, 0u);
    korvic_test_skip_kex(1, std::string(100, 'u').c_str());
    EXPECT_EQ(std::string(C.user), std::string(64, 'u'));
    EXPECT_EQ(C.authenticated, 1u);
    korvic_test_skip_kex(1, "");
    EXPECT_EQ(std::string(C.user), std::string(64, 'u')) << "an empty user leaves the stored one";

    // korvic_disconnect sends nothing in test mode and discards outbuf.
    bytes p = {2};
    send_raw_packet(C, p.data(), p.size());
    EXPECT_GT(C.outbuf.len, 0u);
    korvic_disconnect();
    EXPECT_EQ(C.outbuf.len, 0u);
    EXPECT_EQ(korvic_is_connected(), 0);
    korvic_disconnect();   // twice is harmless
    conn_clear_session(C);
}

// korvic_disconnect releases the connection's key material too: the keys in
// force and pending in both directions and the ephemeral key-agreement
// secrets, which would otherwise stay in the record until the next connect.
TEST(TestHooks, DisconnectWipesTheSessionKeys)
{
    korvic_disconnect();
    conn_clear_session(C);
    bytes kb(64, 0x5c);
    for (unsigned cipher : {1u, 2u, 4u}) {
        SCOPED_TRACE(cipher);
        korvic_test_skip_kex(0, nullptr);
        korvic_test_set_keys(cipher, 2, kb.data());
        C.dir_out_next = C.dir_out;
        C.dir_in_next = C.dir_in;
        memset(C.x25519_private, 0x11, sizeof C.x25519_private);
        ko_bn_set_u32(&C.dh_private, 0x1234567);
        korvic_disconnect();
        static const dir_state zero = {};
        EXPECT_EQ(memcmp(&C.dir_out, &zero, sizeof zero), 0);
        EXPECT_EQ(memcmp(&C.dir_in, &zero, sizeof zero), 0);
        EXPECT_EQ(memcmp(&C.dir_out_next, &zero, sizeof zero), 0);
        EXPECT_EQ(memcmp(&C.dir_in_next, &zero, sizeof zero), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(C.x25519_private), 32), std::string(32, '\0'));
        static const ko_bn zero_bn = {};
        EXPECT_EQ(memcmp(&C.dh_private, &zero_bn, sizeof zero_bn), 0);
    }
    conn_clear_session(C);
}

}   // namespace
