// End to end against the instrument server program morvak-nvsrv: the peer runs as its own process
// on loopback, this process is a host of the shared library (public header only) that finds it,
// connects and lists what it serves. The device connections of the peer are driven at the wire
// level by a small client speaking the stand-in's frame.
#include "libmorvakhw.h"

#include "frame.h"
#include "morvak_nw.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nvsrv_peer_fixture.h"

namespace {

using namespace NvsrvPeerTest;

// ---- command line ----

TEST(PeerCommandLine, BadArgumentsPrintTheUsageAndExitWith2)
{
    const std::vector<std::vector<std::string>> cases {
        {"--port"},       {"--port", "x"},       {"--port", "70000"}, {"--bind", "1.2.3"},
        {"--bogus", "1"}, {"--demo", "13,,22"},  {"--demo", "0"},     {"--demo", "9999"},
        {"--name", ""},   {"--mdns-port", "-1"},
    };
    for (const auto& arguments : cases) {
        PeerProcess process(arguments);
        const auto status = process.waitExit(10s);
        ASSERT_TRUE(status.has_value()) << arguments[0];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
            << arguments[0] << " " << arguments.back();
    }
}

// ---- the road through the host ----

TEST_F(PeerTest, DiscoveryFindsThePeerAndListsItsDemosAsTheLocalOnes)
{
    ServingPeer peer("13,22");
    ASSERT_NE(peer.port, 0);
    ASSERT_NE(peer.mdnsPort, 0);
    // The same models made here, to compare with.
    ASSERT_NE(morvak_hw_devicelist_create_demo_device(13), 0u);
    ASSERT_NE(morvak_hw_devicelist_create_demo_device(22), 0u);

    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", peer.mdnsPort, 50), MORVAK_NW_SUCCESS);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    uint32_t server = 0;
    ASSERT_TRUE(notices.waitFor([&] {
        if (notices.serversAdded.empty())
            return false;
        server = notices.serversAdded.front();
        return morvak_hw_server_get_status(server) == MORVAK_HW_SERVER_STATUS_CONNECTED;
    }));
    morvak_hw_devicelist_update();

    EXPECT_EQ(serverUrl(server), peer.url());
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_name(server, b, n); }),
              "Bench peer");
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_description(server, b, n); }),
              "Rack 3");
    const morvak_hw_version* v = morvak_hw_get_version();
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_version(server, b, n); }),
              std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->release)
                  + "." + std::to_string(v->build) + (v->extra ? v->extra : ""));
    EXPECT_EQ(morvak_hw_server_get_ip_port(server), peer.port);
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_ip_address(server, b, n); }),
              "127.0.0.1");

    const auto entries = entriesByServer();
    std::map<uint32_t, uint32_t> local;
    std::map<uint32_t, uint32_t> served;
    for (const auto& [url, item] : entries)
        (url.empty() ? local : served)[morvak_hw_devicelistitem_get_product_id(item)] = item;
    ASSERT_EQ(entries.count(peer.url()), 2u);
    ASSERT_EQ(local.size(), 2u);
    ASSERT_EQ(served.size(), 2u);
    using Getter = uint32_t (*)(uint32_t, char*, uint32_t);
    for (const auto& [productId, remote] : served) {
        SCOPED_TRACE(productId);
        ASSERT_TRUE(local.count(productId));
        const uint32_t own = local[productId];
        for (Getter getter : {morvak_hw_devicelistitem_get_name, morvak_hw_devicelistitem_get_name_short,
                              morvak_hw_devicelistitem_get_name_shortest})
            EXPECT_EQ(text([&](char* b, uint32_t n) { return getter(remote, b, n); }),
                      text([&](char* b, uint32_t n) { return getter(own, b, n); }));
        EXPECT_EQ(morvak_hw_devicelistitem_get_calibration_date(remote),
                  morvak_hw_devicelistitem_get_calibration_date(own));
        EXPECT_EQ(morvak_hw_devicelistitem_get_types(remote), morvak_hw_devicelistitem_get_types(own));
        EXPECT_EQ(morvak_hw_devicelistitem_get_serial_number(remote),
                  morvak_hw_devicelistitem_get_serial_number(own));
        for (uint32_t type : {MORVAK_HW_DEVICETYPE_OSCILLOSCOPE, MORVAK_HW_DEVICETYPE_GENERATOR}) {
            if (morvak_hw_devicelistitem_get_types(own) & type) {
                EXPECT_TRUE(morvak_hw_devicelistitem_can_open(remote, type));
            }
        }
        EXPECT_EQ(morvak_hw_devicelistitem_get_ip_port(remote), peer.port);
    }
    closeAll(entries);

    // Repeated answers of the responder keep it one server.
    EXPECT_EQ(morvak_hw_network_servers_get_count(), 1u);
}

TEST_F(PeerTest, SigtermEndsThePeerWithin2sAndItsEntriesLeave)
{
    ServingPeer peer("13,22");
    const uint32_t server = connect(peer);
    EXPECT_EQ(servedCount(), 2u);

    const auto sent = Clock::now();
    peer.process.signal(SIGTERM);
    const auto status = peer.process.waitExit(2s);
    ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM";
    EXPECT_LE(Clock::now() - sent, 2s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitGone(server));
}

TEST_F(PeerTest, AKilledPeerDisconnectsItsServerAndItsEntriesLeave)
{
    ServingPeer peer("13,22");
    const uint32_t server = connect(peer);
    EXPECT_EQ(servedCount(), 2u);
    peer.process.signal(SIGKILL);
    ASSERT_TRUE(peer.process.waitExit(10s).has_value());
    EXPECT_TRUE(waitGone(server));
    EXPECT_EQ(morvak_hw_server_get_last_error(server), uint32_t(MORVAK_HW_SERVER_ERROR_NONE));
}

TEST_F(PeerTest, TwoPeersAreListedSideBySideThoughTheirDemoSerialsCoincide)
{
    ServingPeer first("13,22", "First");
    ServingPeer second("13,22", "Second");
    connect(first);
    connect(second);
    const auto entries = entriesByServer();
    ASSERT_EQ(entries.count(first.url()), 2u);
    ASSERT_EQ(entries.count(second.url()), 2u);
    // Each entry reaches its own peer.
    for (const auto& [url, item] : entries)
        EXPECT_EQ("127.0.0.1:" + std::to_string(morvak_hw_devicelistitem_get_ip_port(item)), url);
    closeAll(entries);
}

// ---- the device connections at the wire level ----

TEST_F(PeerTest, AnOpenOnADeviceConnectionHoldsTheEntryUntilTheConnectionEnds)
{
    ServingPeer peer("22");
    connect(peer);
    const uint32_t item = soleEntryOf(peer);
    ASSERT_NE(item, 0u);
    const uint32_t serialNumber = morvak_hw_devicelistitem_get_serial_number(item);
    const auto openedBy = [&](uint32_t type) {
        return text(
            [&](char* b, uint32_t n) { return morvak_hw_devicelistitem_opened_by(item, type, b, n); });
    };

    WireClient scope(peer.port);
    const auto opened = scope.request(0x102, openRequest(serialNumber));
    ASSERT_EQ(opened.kind, MorvakNw::FrameKind::Reply);
    // Every host connected to the peer hears of it, with the opener's address.
    ASSERT_TRUE(notices.waitFor(
        [&] { return !morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE); }));
    EXPECT_EQ(openedBy(MORVAK_HW_DEVICETYPE_OSCILLOSCOPE), "127.0.0.1");
    EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR));

    // The type is taken; the other type opens on its own connection; a device that is not
    // listed is gone; a malformed open is refused.
    WireClient again(peer.port);
    EXPECT_TRUE(isErrorWith(again.request(0x102, openRequest(serialNumber)), 4));
    WireClient generator(peer.port);
    EXPECT_EQ(generator.request(0x103, openRequest(serialNumber)).kind, MorvakNw::FrameKind::Reply);
    WireClient missing(peer.port);
    EXPECT_TRUE(isErrorWith(missing.request(0x102, openRequest(serialNumber + 100)), 5));
    WireClient malformed(peer.port);
    EXPECT_TRUE(isErrorWith(malformed.request(0x102, le32({serialNumber})), 7));
    ASSERT_TRUE(notices.waitFor(
        [&] { return !morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR); }));

    // The connection's end closes the instrument; the entry can be opened again.
    scope.close();
    ASSERT_TRUE(notices.waitFor(
        [&] { return morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE); }));
    EXPECT_EQ(openedBy(MORVAK_HW_DEVICETYPE_OSCILLOSCOPE), "");
    WireClient reopened(peer.port);
    EXPECT_EQ(reopened.request(0x102, openRequest(serialNumber)).kind, MorvakNw::FrameKind::Reply);
}

TEST_F(PeerTest, IoOfANetworkClientReachesOnlyWhatAClientMay)
{
    ServingPeer peer("22");
    WireClient scope(peer.port);
    ASSERT_EQ(scope.request(0x102, openRequest(1)).kind, MorvakNw::FrameKind::Reply);
    const auto io = [](uint32_t id, Bytes input, uint32_t replyLimit) {
        Bytes payload = le32({id, static_cast<uint32_t>(input.size())});
        payload.insert(payload.end(), input.begin(), input.end());
        const Bytes limit = le32({replyLimit});
        payload.insert(payload.end(), limit.begin(), limit.end());
        return payload;
    };
    struct Case {
        const char* what;
        Bytes payload;
        int32_t code;
    };
    const std::vector<Case> cases {
        {"EEPROM write", io(0x3000001, {1, 2, 3}, 0), 6},
        {"EEPROM write 2", io(0x3000002, {1, 2, 3}, 0), 6},
        {"controller reset", io(0x4000001, {}, 0), 6},
        {"I2C write to another device", io(0x4000A, {0x50, 0x00, 0x01}, 0), 6},
        {"I2C read from another device", io(0x4000C, {0x51, 0x00}, 4), 6},
        {"I2C without address", io(0x4000C, {}, 4), 6},
        {"unknown id", io(0x7654321, {}, 4), 6},
        {"short request", le32({0x7654321, 10}), 7},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(isErrorWith(scope.request(0x301, c.payload), c.code)) << c.what;
    // A request of the other family is none of this connection's.
    EXPECT_TRUE(isErrorWith(scope.request(0x500), 6));
}

TEST_F(PeerTest, TheServerEntriesLiveInThePeer)
{
    ServingPeer peer("13");
    const uint32_t server = connect(peer);
    struct TextPair {
        const char* first;
        const char* second;
    } pair {"alpha", "beta"};
    uint8_t done = 0;
    uint32_t doneLength = 1;
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90005, &pair, sizeof pair, &done, &doneLength));
    EXPECT_EQ(done, 1);
    pair = {"gamma", "delta"};
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90005, &pair, sizeof pair, &done, &doneLength));

    uint8_t records[3 * 84] = {};
    uint32_t length = sizeof records;
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90006, nullptr, 0, records, &length));
    ASSERT_EQ(length, 2u * 84);
    EXPECT_STREQ(reinterpret_cast<const char*>(records), "alpha");
    EXPECT_STREQ(reinterpret_cast<const char*>(records + 32), "beta");
    EXPECT_STREQ(reinterpret_cast<const char*>(records + 84), "gamma");

    uint8_t entry[84] = {};
    length = sizeof entry;
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90007, nullptr, 0, entry, &length));
    ASSERT_EQ(length, 84u);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry), "gamma");
    EXPECT_STREQ(reinterpret_cast<const char*>(entry + 32), "delta");

    ASSERT_TRUE(morvak_hw_object_io(server, 0x90008, nullptr, 0, nullptr, nullptr));
    length = sizeof entry;
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90007, nullptr, 0, entry, &length));
    ASSERT_EQ(length, 84u);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry), "alpha");
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90008, nullptr, 0, nullptr, nullptr));
    length = sizeof entry;
    ASSERT_TRUE(morvak_hw_object_io(server, 0x90007, nullptr, 0, entry, &length));
    EXPECT_EQ(length, 0u);
}

} // namespace
