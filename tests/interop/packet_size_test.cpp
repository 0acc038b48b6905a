// The server's maximum packet size against AsyncSSH told to announce 1024
// bytes (OpenSSH drops a larger data packet silently): a 10000-byte write
// goes out in at least ten packets and arrives whole. The write comes from a
// second thread while the first runs the command that reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/conn.h"
#include "harness.h"
#include "korvic.h"

namespace {

TEST(PacketSize, WriteToAServerWithSmallPacketsArrivesWhole)
{
    harness::asyncssh_server s;
    harness::asyncssh_options o;
    o.config = R"({"password": "pw", "options": {"max_pktsize": 1024}})";
    testing::AssertionResult up = s.start(o);
    ASSERT_TRUE(up) << up.message();
    korvic_set_timeouts(0, 10000, 0);
    ASSERT_EQ(korvic_connect(harness::HOST, s.port(), nullptr, 15000), 0) << korvic_last_error();
    ASSERT_EQ(korvic_auth_password("tester", "pw"), 0) << korvic_last_error();
    int ch = korvic_channel_open();
    ASSERT_GE(ch, 0) << korvic_last_error();
    EXPECT_EQ(C.chans[ch].remote_maxpkt, 1024u);

    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t('a' + i % 26);
    int wrote = 0;
    uint32_t packets = 0;
    std::string write_err;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the command runs by then
        lock_c(C);
        uint32_t seq0 = C.tx_seq;
        unlock_c(C);
        wrote = korvic_channel_write(unsigned(ch), data.data(), int(data.size()));
        write_err = korvic_last_error();
        lock_c(C);
        packets = C.tx_seq - seq0;   // the data packets and any window adjustment of the reader
        unlock_c(C);
    });
    int rc = korvic_exec(unsigned(ch), "head -c 10000", 10000, 0);
    writer.join();
    EXPECT_EQ(wrote, 10000) << write_err;
    EXPECT_GE(packets, 10u) << "no data packet above the announced 1024 bytes";
    EXPECT_EQ(rc, 0) << korvic_last_error();
    EXPECT_EQ(std::string(korvic_exec_stdout()), std::string(data.begin(), data.end()));
    EXPECT_EQ(korvic_is_connected(), 1);
    korvic_disconnect();
    korvic_set_timeouts(0, 30000, 0);
}

}   // namespace
