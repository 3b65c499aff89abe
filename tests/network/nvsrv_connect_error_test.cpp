// Why a connect failed, through the library against the server program: a server that serves all
// the clients it may refuses a newcomer with an error reply, which ends the connect with last
// error NONE, and a host tells it from a port where nothing listens (CONNECT_FAILED).
// The server closes a refused connection right after its reply. When that close overtakes the
// host's opening requests, one of them fails to send inside the attempt, and a failure inside the
// attempt is CONNECT_FAILED: the host then hears no DISCONNECTING, which the error reply's
// disconnect makes. So the last error is told by what the host heard.
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nvsrv_peer_fixture.h"

namespace nvsrv_connect_error_test {

using namespace NvsrvPeerTest;

constexpr uint16_t SERVER_INFORMATION = 0x105;

// The statuses a server's host hears, read at each status event.
struct Heard {
    std::mutex mutex;
    std::vector<uint32_t> statuses;
    uint32_t handle = 0;
    Notices* notices = nullptr;

    static void callback(void* data, uint32_t event, uint32_t)
    {
        auto* self = static_cast<Heard*>(data);
        if (event == MORVAK_HW_EVENT_SERVER_STATUS_CHANGED) {
            const uint32_t status = morvak_hw_server_get_status(self->handle);
            std::lock_guard lock(self->mutex);
            self->statuses.push_back(status);
        }
        self->notices->bump();
    }
    bool heard(uint32_t status)
    {
        std::lock_guard lock(mutex);
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
};

TEST_F(PeerTest, BusyAndGoneServersEndTheConnectWithTheirOwnLastErrors)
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
    Heard heard;
    heard.handle = busy;
    heard.notices = &notices;
    morvak_hw_object_set_event_callback(busy, &Heard::callback, &heard);
    EXPECT_FALSE(morvak_hw_server_connect(busy, 0));
    // The connect returns once its attempt has ended, while the disconnect the error reply asked
    // for may still run.
    EXPECT_TRUE(notices.waitFor(
        [&] { return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_DISCONNECTED; }));
    const bool replyHandled = heard.heard(MORVAK_HW_SERVER_STATUS_DISCONNECTING);
    EXPECT_EQ(morvak_hw_server_get_last_error(busy),
              uint32_t(replyHandled ? MORVAK_HW_SERVER_ERROR_NONE : MORVAK_HW_SERVER_ERROR_CONNECT_FAILED));
    // Not heard any longer: the connects below run inside a wait that holds the notices.
    morvak_hw_object_set_event_callback(busy, nullptr, nullptr);

    // Once the holder has gone, the same server object connects.
    holder.close();
    EXPECT_TRUE(notices.waitFor([&] {
        morvak_hw_server_connect(busy, 0);
        return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_CONNECTED;
    }));
    EXPECT_EQ(morvak_hw_server_get_last_error(busy), uint32_t(MORVAK_HW_SERVER_ERROR_NONE));

    // The server gone, nothing listens at its port: the connection cannot be made.
    process.signal(SIGTERM);
    EXPECT_TRUE(process.waitExit().has_value());
    EXPECT_TRUE(notices.waitFor(
        [&] { return morvak_hw_server_get_status(busy) == MORVAK_HW_SERVER_STATUS_DISCONNECTED; }));
    EXPECT_FALSE(morvak_hw_server_connect(busy, 0));
    EXPECT_EQ(morvak_hw_server_get_last_error(busy), uint32_t(MORVAK_HW_SERVER_ERROR_CONNECT_FAILED));
}

} // namespace nvsrv_connect_error_test
