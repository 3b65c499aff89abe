// Why a connect failed, through the library against the server program: a server that serves all
// the clients it may refuses a newcomer with an error reply, which ends the connect with last
// error NONE, and a host tells it from a port where nothing listens (CONNECT_FAILED).
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "nvsrv_peer_fixture.h"

namespace nvsrv_connect_error_test {

using namespace NvsrvPeerTest;

constexpr uint16_t SERVER_INFORMATION = 0x105;

TEST_F(PeerTest, ABusyServerIsToldFromOneThatCannotBeReached)
{
    // One session at a time; a session active in the last minute is never ended for a newcomer.
    PeerProcess process({"--port", "0", "--demo", "13", "--test-limits", "sessions=1,recent_ms=60000"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    WireClient holder(port);
    ASSERT_EQ(holder.request(SERVER_INFORMATION).kind, MorvakNw::FrameKind::Reply);

    uint32_t busy = 0;
    ASSERT_TRUE(morvak_hw_network_servers_add(url.c_str(), 0, &busy));
    handles.push_back(busy);
    EXPECT_FALSE(morvak_hw_server_connect(busy, 0));
    EXPECT_EQ(morvak_hw_server_get_last_error(busy), uint32_t(MORVAK_HW_SERVER_ERROR_NONE));
    // The connect returns once its attempt has ended, while the disconnect the error reply asked
    // for may still run (DISCONNECTING).
    EXPECT_TRUE(notices.waitFor(
        [&] { return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_DISCONNECTED; }));

    // Once the holder has gone, the same server object connects.
    holder.close();
    EXPECT_TRUE(notices.waitFor([&] {
        morvak_hw_server_connect(busy, 0);
        return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_CONNECTED;
    }));
    EXPECT_EQ(morvak_hw_server_get_last_error(busy), uint32_t(MORVAK_HW_SERVER_ERROR_NONE));

    // The server gone, nothing listens at its port: the connection cannot be made.
    process.signal(SIGTERM);
    EXPECT_TRUE(process.waitExit(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(notices.waitFor(
        [&] { return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_DISCONNECTED; }));
    EXPECT_FALSE(morvak_hw_server_connect(busy, 0));
    EXPECT_EQ(morvak_hw_server_get_last_error(busy), uint32_t(MORVAK_HW_SERVER_ERROR_CONNECT_FAILED));
}

} // namespace nvsrv_connect_error_test
