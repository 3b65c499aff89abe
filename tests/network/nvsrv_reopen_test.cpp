// A served instrument is free as soon as its client's close has returned: a close followed at once
// by an open, on a new connection of the same client or of another, succeeds every time, at the
// wire level and through the library.
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nvsrv_peer_fixture.h"

namespace nvsrv_reopen_test {

using namespace NvsrvPeerTest;

constexpr uint16_t OPEN_OSCILLOSCOPE = 0x102;
constexpr uint16_t OPEN_GENERATOR = 0x103;

// Rounds enough to show a close that frees the instrument only a little later (it failed about
// every third round at the wire level, every twentieth through the library).
constexpr int WIRE_ROUNDS = 200;
constexpr int LIBRARY_ROUNDS = 100;

TEST_F(PeerTest, AClosedInstrumentOpensAgainAtOnceOnANewConnection)
{
    ServingPeer peer("22");
    const uint32_t serialNumber = 1; // the peer's only demo
    int refused = 0;
    for (const uint16_t open : {OPEN_OSCILLOSCOPE, OPEN_GENERATOR}) {
        auto holder = std::make_unique<WireClient>(peer.port);
        ASSERT_EQ(holder->request(open, openRequest(serialNumber)).kind, MorvakNw::FrameKind::Reply);
        for (int round = 0; round < WIRE_ROUNDS; ++round) {
            holder->close();
            // The next holder is a new connection, of this client or (to the server) of another.
            holder = std::make_unique<WireClient>(peer.port);
            const auto reply = holder->request(open, openRequest(serialNumber));
            if (reply.kind != MorvakNw::FrameKind::Reply) {
                ++refused;
                ASSERT_TRUE(isErrorWith(reply, 4))
                    << "refused otherwise than in use, code " << reply.errorCode;
                // Held again once the server has freed it, for the next round.
                const auto deadline = Clock::now() + HANG_GUARD;
                do
                    holder = std::make_unique<WireClient>(peer.port);
                while (holder->request(open, openRequest(serialNumber)).kind != MorvakNw::FrameKind::Reply
                       && Clock::now() < deadline);
            }
        }
    }
    EXPECT_EQ(refused, 0) << "of " << 2 * WIRE_ROUNDS << " opens right after a close";
}

TEST_F(PeerTest, TheLibraryClosesAndOpensAServedInstrumentAgainAtOnce)
{
    ServingPeer peer("22");
    int failed = 0;
    for (int round = 0; round < LIBRARY_ROUNDS; ++round) {
        uint32_t server = 0;
        ASSERT_TRUE(morvak_hw_network_servers_add(peer.url().c_str(), 0, &server));
        ASSERT_TRUE(morvak_hw_server_connect(server, 0));
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(1);
        ASSERT_NE(item, 0u) << "round " << round;
        // Opened, closed and opened again on one connection of the server, then closed before the
        // server is removed and added again.
        for (int open = 0; open < 2; ++open) {
            const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
            if (scope == 0)
                ++failed;
            else
                morvak_hw_object_close(scope);
        }
        morvak_hw_object_close(item);
        ASSERT_TRUE(morvak_hw_server_remove(server, 1));
        morvak_hw_object_close(server); // its handle went with it
    }
    EXPECT_EQ(failed, 0) << "of " << 2 * LIBRARY_ROUNDS << " opens right after a close";
}

} // namespace nvsrv_reopen_test
