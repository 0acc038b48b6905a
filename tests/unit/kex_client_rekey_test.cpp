// The key re-exchange the client starts itself (RFC 4253 section 9, RFC 4344
// section 3): after rekey_bytes of packets either way, rekey_packets packets
// either way, rekey_interval_ms, and always before a sequence number could
// wrap; once per exchange; the counters start again at each NEWKEYS.
#include "kex_fixture.h"
#include "plat.h"

namespace {

using kex::bytes;

class ClientRekey : public ::testing::Test {
protected:
    kex::server srv;
    size_t pos = 0;

    void SetUp() override
    {
        const bytes first_session_id(32, 0x5a);
        kex::connected_record(srv, first_session_id.data());
        C.rekey_bytes = 0;
        C.rekey_packets = 0;
        C.rekey_interval_ms = 0;
        pos = 0;
    }
    void TearDown() override
    {
        C.rekey_bytes = REKEY_BYTES_DEFAULT;
        C.rekey_packets = REKEY_PACKETS_DEFAULT;
        C.rekey_interval_ms = REKEY_INTERVAL_MS_DEFAULT;
        conn_clear_session(C);
    }
    // The message numbers written since the last call (unprotected output).
    std::vector<uint8_t> sent_numbers()
    {
        std::vector<uint8_t> n;
        for (const bytes &p : kex::sent_plain(&pos)) n.push_back(p.empty() ? 0 : p[0]);
        return n;
    }
    static void send_ignore(size_t n)
    {
        bytes p = msg(2).str(std::string(n, 'i')).b;
        send_raw_packet(C, p.data(), p.size());
    }
    static bytes ignore_payload(size_t n) { return msg(2).str(std::string(n, 'i')).b; }
};

TEST_F(ClientRekey, EachLimitStartsOneExchange)
{
    enum trigger { TX_BYTES, RX_BYTES, TX_PACKETS, RX_PACKETS };
    const struct {
        const char *what;
        trigger t;
    } kCases[] = {
        {"bytes sent", TX_BYTES},
        {"bytes received", RX_BYTES},
        {"packets sent", TX_PACKETS},
        {"packets received", RX_PACKETS},
    };
    for (const auto &tc : kCases) {
        SCOPED_TRACE(tc.what);
        SetUp();
        if (tc.t == TX_BYTES || tc.t == RX_BYTES) C.rekey_bytes = 2000;
        if (tc.t == TX_PACKETS || tc.t == RX_PACKETS) C.rekey_packets = 4;
        size_t size = tc.t == TX_BYTES || tc.t == RX_BYTES ? 900 : 10;
        // Under the limit: nothing but the packets themselves.
        for (int i = 0; i < 2; i++) {
            if (tc.t == TX_BYTES || tc.t == TX_PACKETS)
                send_ignore(size);
            else
                ASSERT_EQ(kex::feed({ignore_payload(size)}), 0) << C.disc_reason;
        }
        if (tc.t == TX_PACKETS) send_ignore(size);
        if (tc.t == RX_PACKETS) ASSERT_EQ(kex::feed({ignore_payload(size)}), 0);
        std::vector<uint8_t> before = sent_numbers();
        for (uint8_t m : before) EXPECT_EQ(m, 2);
        EXPECT_EQ(C.kex_in_progress, 0u);
        // The packet that reaches the limit starts the exchange, once.
        for (int i = 0; i < 3; i++) {
            if (tc.t == TX_BYTES || tc.t == TX_PACKETS)
                send_ignore(size);
            else
                ASSERT_EQ(kex::feed({ignore_payload(size)}), 0) << C.disc_reason;
        }
        std::vector<uint8_t> after = sent_numbers();
        size_t kexinits = 0;
        for (uint8_t m : after) kexinits += m == 20;
        EXPECT_EQ(kexinits, 1u);
        EXPECT_EQ(C.kex_in_progress, 1u);
        EXPECT_EQ(bytes(C.kexinit_ours.data, C.kexinit_ours.data + C.kexinit_ours.len)[0], 20);
    }
}

TEST_F(ClientRekey, TimeLimitStartsAnExchangeFromTheKeepaliveTick)
{
    C.rekey_interval_ms = 40;
    client_tick(C);
    EXPECT_TRUE(sent_numbers().empty());
    plat_sleep_ms(60);
    client_tick(C);
    EXPECT_EQ(sent_numbers(), std::vector<uint8_t>{20});
    client_tick(C);
    EXPECT_TRUE(sent_numbers().empty()) << "one exchange at a time";
}

TEST_F(ClientRekey, SequenceNumbersNeverWrapUnderOneKey)
{
    // Whatever the packet limit says (off, or above the ceiling), the
    // exchange starts 2^31 packets after the last NEWKEYS in either direction.
    for (uint64_t limit : {uint64_t(0), uint64_t(1) << 40}) {
        for (int dir = 0; dir < 2; dir++) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << " dir " << dir);
            SetUp();
            C.rekey_packets = limit;
            (dir == 0 ? C.tx_packets_since_kex : C.rx_packets_since_kex) = REKEY_PACKETS_CEILING - 2;
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(C.kex_in_progress, 0u) << "packet " << i;
                if (dir == 0)
                    send_ignore(1);
                else
                    ASSERT_EQ(kex::feed({ignore_payload(1)}), 0);
            }
            EXPECT_EQ(C.kex_in_progress, 1u);
            std::vector<uint8_t> n = sent_numbers();
            ASSERT_FALSE(n.empty());
            EXPECT_EQ(n.back(), 20);
        }
    }
}

TEST_F(ClientRekey, NothingBeforeTheFirstExchangeEnds)
{
    kex::fresh_record();
    C.rekey_bytes = 1;
    C.rekey_packets = 1;
    C.rekey_interval_ms = 1;
    send_kexinit(C);
    ASSERT_EQ(sent_numbers(), std::vector<uint8_t>{20});
    ASSERT_EQ(kex::feed({ignore_payload(100)}), 0);
    send_ignore(100);
    plat_sleep_ms(5);
    send_ignore(100);
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{2, 2})) << "no second KEXINIT";
}

TEST_F(ClientRekey, ExchangeCompletesAndTheCountersStartAgain)
{
    C.rekey_bytes = 3000;
    uint32_t count_before = C.kex_count;
    for (int i = 0; i < 3; i++) send_ignore(1000);
    ASSERT_EQ(C.kex_in_progress, 1u);
    EXPECT_EQ(sent_numbers(), (std::vector<uint8_t>{2, 2, 2, 20}));
    // Channel traffic is held until our NEWKEYS.
    bytes data = msg(94).u32(0).str("held").b;
    send_raw_packet(C, data.data(), data.size());
    EXPECT_TRUE(sent_numbers().empty());

    // The server answers: its KEXINIT takes ours as the other half.
    kex::server_lists l;
    l.kex = "curve25519-sha256";
    ASSERT_EQ(kex::feed({kex::server_kexinit(l)}), 0) << C.disc_reason;
    EXPECT_EQ(sent_numbers(), std::vector<uint8_t>{30}) << "no second KEXINIT from us";
    ASSERT_EQ(kex::feed({srv.x25519_reply(3)}), 0) << C.disc_reason;
    ASSERT_EQ(kex::feed({bytes{21}}), 0) << C.disc_reason;
    EXPECT_EQ(C.kex_count, count_before + 1);
    EXPECT_EQ(C.kex_in_progress, 0u);
    EXPECT_EQ(C.rx_bytes_since_kex, 0u);
    EXPECT_EQ(C.rx_packets_since_kex, 0u);
    EXPECT_EQ(C.tx_packets_since_kex, 1u) << "the held message, under the new keys";
    EXPECT_LT(C.tx_bytes_since_kex, 3000u);
    // Under the limit again: no new exchange until another 3000 bytes.
    send_raw_packet(C, data.data(), data.size());
    EXPECT_EQ(C.kex_in_progress, 0u);
    for (int i = 0; i < 3; i++) send_raw_packet(C, ignore_payload(1000).data(), 1005);
    EXPECT_EQ(C.kex_in_progress, 1u);
}

}  // namespace
