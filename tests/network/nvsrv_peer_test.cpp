// End to end against the instrument server program morvak-nvsrv: the peer runs as its own process
// on loopback, this process is a host of the shared library (public header only) that finds it,
// connects and lists what it serves. The device connections of the peer are driven at the wire
// level by a small client speaking the stand-in's frame.
#include "libmorvakhw.h"

#include "dns.h"
#include "frame.h"
#include "morvak_nw.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
        const auto status = process.waitExit();
        ASSERT_TRUE(status.has_value()) << arguments[0];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
            << arguments[0] << " " << arguments.back();
    }
}

// ---- the helper's waits ----

// A peer is judged by what it prints and whether it ends, never by how fast: a line that comes
// late (a sanitized peer starting beside a busy machine) is read, and a process that ends without
// its line is seen as such, with its status.
TEST(PeerProcessWaits, ALateLineIsReadAndAnEndWithoutItIsSeen)
{
    struct Case {
        const char* name;
        const char* script;
        uint16_t port;
        int exitCode;
    } cases[] = {
        {"listening only after 11 s", "sleep 11; echo listening on 127.0.0.1:7; exit 0", 7, 0},
        {"ends with half a line", "printf 'listening on 127.0.0.1:'; exit 3", 0, 3},
    };
    for (const Case& c : cases) {
        PeerProcess process("/bin/sh", {"-c", c.script});
        EXPECT_EQ(process.readPort("listening on "), c.port) << c.name;
        const auto status = process.waitExit();
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exitCode) << c.name;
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

// A service announced with two addresses of which only one reaches the server (in either order) is
// listed once, at that address, and connects; the answers that keep coming list no second server.
void expectListedOnceAtTheAddressThatConnects(Notices& notices, std::vector<uint32_t> addresses)
{
    ServingPeer peer("13");
    ASSERT_NE(peer.port, 0);
    MorvakNwPeer::DnsSdResponder responder;
    MorvakNwPeer::DnsSdResponder::Options options;
    options.port = peer.port;
    options.addresses = std::move(addresses);
    responder.setOptions(options);
    ASSERT_EQ(morvak_nw_test_set_discovery_target("127.0.0.1", responder.port(), 20), MORVAK_NW_SUCCESS);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    const auto listed = [] {
        std::vector<std::pair<std::string, uint32_t>> servers;
        for (uint32_t i = 0; i < morvak_hw_network_servers_get_count(); ++i) {
            const uint32_t server = morvak_hw_network_servers_get_by_index(i);
            servers.emplace_back(serverUrl(server), morvak_hw_server_get_status(server));
            morvak_hw_object_close(server);
        }
        return servers;
    };
    EXPECT_TRUE(notices.waitFor([&] {
        const auto servers = listed();
        return !servers.empty() && servers.front().second == MORVAK_HW_SERVER_STATUS_CONNECTED;
    }));
    const int seen = responder.queries();
    for (const auto end = Clock::now() + HANG_GUARD; responder.queries() < seen + 10 && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    const auto servers = listed();
    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers.front().first, peer.url());
    EXPECT_EQ(servers.front().second, MORVAK_HW_SERVER_STATUS_CONNECTED);
}

TEST_F(PeerTest, ADiscoveredServiceWithAnUnreachableFirstAddressIsListedOnceAndConnects)
{
    expectListedOnceAtTheAddressThatConnects(notices, {0x7F000002, 0x7F000001});
}

TEST_F(PeerTest, ADiscoveredServiceWithAnUnreachableSecondAddressIsListedOnceAndConnects)
{
    expectListedOnceAtTheAddressThatConnects(notices, {0x7F000001, 0x7F000002});
}

// SIGTERM ends the peer while a client holds its instruments and does nothing more: its end waits
// for no client, so it comes however long a loaded machine takes over it (a peer that waited for
// the client would hang until the guard), and its entries leave the client's list.
TEST_F(PeerTest, SigtermEndsThePeerWhileAClientHoldsItsInstrumentsAndItsEntriesLeave)
{
    ServingPeer peer("13,22");
    const uint32_t server = connect(peer);
    EXPECT_EQ(servedCount(), 2u);

    peer.process.signal(SIGTERM);
    const auto status = peer.process.waitExit();
    ASSERT_TRUE(status.has_value()) << "still running long after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitGone(server));
}

TEST_F(PeerTest, AKilledPeerDisconnectsItsServerAndItsEntriesLeave)
{
    ServingPeer peer("13,22");
    const uint32_t server = connect(peer);
    EXPECT_EQ(servedCount(), 2u);
    peer.process.signal(SIGKILL);
    ASSERT_TRUE(peer.process.waitExit().has_value());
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

// ---- what a hostile or slow client costs ----

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    return fd;
}

constexpr std::size_t MiB = 1u << 20;

TEST(PeerLimits, HeadersClaiming250MiBAreRefusedWithAnErrorReplyAndCostNoMemory)
{
    ServingPeer peer("22");
    ASSERT_NE(peer.port, 0);
    WireClient warm(peer.port);
    ASSERT_EQ(warm.request(0x101).kind, MorvakNw::FrameKind::Reply);
    const std::size_t before = peer.process.residentBytes();
    ASSERT_GT(before, 0u);

    // Eight connections each send a header announcing 250 MiB and then nothing: an open (the
    // first request of a device connection) and a control request.
    std::vector<std::shared_ptr<MorvakNwPeer::PeerConnection>> idle;
    for (uint32_t i = 0; i < 8; ++i) {
        idle.push_back(std::make_shared<MorvakNwPeer::PeerConnection>(connectTo(peer.port)));
        ASSERT_TRUE(idle.back()->sendRaw(requestFrame(i % 2 ? 0x102 : 0x105, 100 + i, 250 * MiB)));
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t after = peer.process.residentBytes();
    EXPECT_LT(after, before + 16 * MiB) << "resident before " << before << ", after " << after;
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const auto reply = idle[i]->receive(5s);
        ASSERT_TRUE(reply.has_value()) << "no error reply";
        EXPECT_EQ(reply->id, 100 + i);
        EXPECT_EQ(reply->command, i % 2 ? 0x102 : 0x105);
        EXPECT_TRUE(isErrorWith(*reply, 7));
        // Then the server closes the connection.
        EXPECT_FALSE(idle[i]->receive(5s).has_value());
        EXPECT_TRUE(idle[i]->ended());
    }
    // The server serves on.
    WireClient later(peer.port);
    EXPECT_EQ(later.request(0x101).kind, MorvakNw::FrameKind::Reply);
}

// A peer whose server information replies are about 12 KB each.
struct WordyPeer {
    WordyPeer() : process({"--port", "0", "--description", std::string(12000, 'd'), "--demo", "22"})
    {
        port = process.readPort("listening on ");
    }
    PeerProcess process;
    uint16_t port = 0;
};

// Server information requests sent without waiting for their replies or for the socket.
class Pipeline {
public:
    Pipeline(int fd, uint32_t count) : m_fd(fd)
    {
        for (uint32_t id = 1; id <= count; ++id) {
            const Bytes frame = requestFrame(0x105, id);
            m_bytes.insert(m_bytes.end(), frame.begin(), frame.end());
        }
    }
    // Sends what the socket takes; returns once all is sent or the socket stayed full for
    // `patience`.
    void send(std::chrono::milliseconds patience)
    {
        auto progress = Clock::now();
        while (m_sent < m_bytes.size()) {
            const ssize_t n
                = ::send(m_fd, m_bytes.data() + m_sent, m_bytes.size() - m_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += static_cast<std::size_t>(n);
                progress = Clock::now();
                continue;
            }
            if (Clock::now() - progress >= patience)
                return;
            pollfd p {m_fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
    uint32_t requestsSent() const { return static_cast<uint32_t>(m_sent / MorvakNw::FRAME_HEADER_SIZE); }

private:
    const int m_fd;
    Bytes m_bytes;
    std::size_t m_sent = 0;
};

TEST(PeerLimits, AClientPipeliningWithoutReadingCostsABoundedAmountAndStillGetsEveryReplyInOrder)
{
    WordyPeer peer;
    ASSERT_NE(peer.port, 0);
    const int fd = connectTo(peer.port);
    MorvakNwPeer::PeerConnection connection(fd);
    // The server's notices (its demo instrument listed, which can come late on a loaded machine)
    // may fall between replies.
    const auto nextReply = [&connection] {
        auto frame = connection.receive(10s);
        while (frame && frame->kind == MorvakNw::FrameKind::Unsolicited)
            frame = connection.receive(10s);
        return frame;
    };
    ASSERT_TRUE(connection.sendRaw(requestFrame(0x105, 1)));
    const auto first = nextReply();
    ASSERT_TRUE(first && first->kind == MorvakNw::FrameKind::Reply);
    const std::size_t before = peer.process.residentBytes();

    // 20,000 more requests, about 240 MB of replies, and nothing read: the server stops
    // reading this connection's requests once its outbox is full. (The bound leaves room for
    // AddressSanitizer's quarantine of the replies already handed to the socket.)
    constexpr uint32_t COUNT = 20001;
    Pipeline requests(fd, COUNT);
    requests.send(1s);
    // Watched for 2 s: without the bound the server keeps growing while it answers them all.
    std::size_t held = 0;
    for (const auto end = Clock::now() + 2s; Clock::now() < end && held < before + 64 * MiB;) {
        std::this_thread::sleep_for(100ms);
        held = std::max(held, peer.process.residentBytes());
    }
    EXPECT_LT(held, before + 64 * MiB)
        << requests.requestsSent() << " requests sent; resident before " << before << ", at most " << held;

    // A slow reader gets every reply, in order, while the rest of the requests go out. (The
    // pipeline starts again at id 1; the first reply was read above.)
    ASSERT_TRUE(nextReply().has_value());
    for (uint32_t expected = 2; expected <= COUNT; ++expected) {
        requests.send(0ms);
        const auto reply = nextReply();
        ASSERT_TRUE(reply.has_value()) << "reply " << expected << " missing";
        ASSERT_EQ(reply->kind, MorvakNw::FrameKind::Reply);
        ASSERT_EQ(reply->id, expected);
        ASSERT_GT(reply->payload.size(), 12000u);
    }
}

TEST(PeerLimits, AClientThatNeverReadsDoesNotHoldUpTheServersEnd)
{
    WordyPeer peer;
    ASSERT_NE(peer.port, 0);
    const int fd = connectTo(peer.port);
    MorvakNwPeer::PeerConnection connection(fd);
    Pipeline(fd, 20000).send(1s);

    // The client reads nothing and keeps its connection until the peer has ended: a peer whose
    // end waited for room on that connection would hang until the guard.
    peer.process.signal(SIGTERM);
    const auto status = peer.process.waitExit();
    ASSERT_TRUE(status.has_value()) << "still running long after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// ---- cheap idle attacks: many connections that hold memory or trickle ----

bool sendSome(int fd, const Bytes& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The limits of the peer under attack, lowered by the test seam so that the attack is small and
// quick: a 1 MiB request, 8 MiB for all incomplete requests and 2 MiB of it for one address, 64
// connections per address, and an incomplete request given 400 ms between bytes and 16 KiB/s after
// 800 ms.
struct LimitedPeer {
    static constexpr const char* LIMITS
        = "request=1048576,budget=8388608,share=2097152,connections=64,stall_ms=400,grace_ms=800,rate=16384,"
          "idle_ms=60000";
    LimitedPeer() : process({"--port", "0", "--demo", "22", "--test-limits", LIMITS})
    {
        port = process.readPort("listening on ");
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(port); }
    PeerProcess process;
    uint16_t port = 0;
};

// While 24 connections from four addresses hold half-sent requests (each 600 KiB of 1 MiB, one
// more byte every 200 ms: the budget stays full) and 200 more from four other addresses trickle a
// request one byte per 150 ms, a well-behaved client from 127.0.0.1 opens the served oscilloscope,
// measures, reads and closes. The trickling connections are closed by the server, and an address
// gets no more than its connections.
TEST_F(PeerTest, AWellBehavedClientIsServedWhileIdleConnectionsHoldTheBudgetAndTrickle)
{
    LimitedPeer peer;
    ASSERT_NE(peer.port, 0);
    std::atomic<bool> stop {false};
    std::atomic<int> holdersOpened {0};
    std::thread holders;
    std::thread trickle;
    // Ends the attack however the test ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& a;
        std::thread& b;
        ~Joiner()
        {
            stop = true;
            if (a.joinable())
                a.join();
            if (b.joinable())
                b.join();
        }
    } joiner {stop, holders, trickle};

    // The holders: each address keeps six, replaced when the server ends one.
    holders = std::thread([&] {
        const Bytes head = requestFrame(0x105, 1, 1u << 20);
        Bytes first = head;
        first.resize(head.size() + 600 * 1024, 0x5A);
        std::vector<int> fds(24, -1);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size() && !stop; ++i) {
                if (fds[i] >= 0 && closedByServer(fds[i])) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i]
                        = connectFrom(0x7F000002 + static_cast<uint32_t>(i / 6), peer.port, NonBlocking::Yes);
                    if (fds[i] >= 0) {
                        ::fcntl(fds[i], F_SETFL, 0); // the first bytes sent whole
                        sendSome(fds[i], first);
                        ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
                        ++holdersOpened;
                    }
                } else {
                    sendSome(fds[i], {0x5A});
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    });

    // The tricklers, and one address with more connections than it may have.
    std::vector<int> slow;
    for (uint32_t i = 0; i < 200; ++i)
        slow.push_back(connectFrom(0x7F000006 + i / 50, peer.port, NonBlocking::Yes));
    std::vector<int> crowd;
    for (uint32_t i = 0; i < 64 + 6; ++i)
        crowd.push_back(connectFrom(0x7F00000A, peer.port, NonBlocking::Yes));
    ASSERT_TRUE(std::all_of(slow.begin(), slow.end(), [](int fd) { return fd >= 0; }));
    ASSERT_TRUE(std::all_of(crowd.begin(), crowd.end(), [](int fd) { return fd >= 0; }));
    // A request long enough that, trickled, it is never complete before the server's rate rule
    // ends it, however slowly a loaded machine runs the server.
    Bytes trickled = requestFrame(0x105, 7, 200);
    trickled.resize(trickled.size() + 200, 0x5A);
    std::atomic<std::size_t> slowClosed {0};
    // The trickle's position when the last of them was found closed.
    std::atomic<std::size_t> slowPosition {0};
    trickle = std::thread([&] {
        std::vector<bool> closed(slow.size(), false);
        for (std::size_t at = 0; !stop; ++at) {
            if (slowClosed.load() < slow.size())
                slowPosition = at;
            std::size_t count = 0;
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (!closed[i] && closedByServer(slow[i]))
                    closed[i] = true;
                if (!closed[i] && at < trickled.size())
                    sendSome(slow[i], {trickled[at]});
                count += closed[i] ? 1 : 0;
            }
            slowClosed = count;
            std::this_thread::sleep_for(150ms);
        }
    });

    // The attack is in place once the holders have filled what they may.
    std::this_thread::sleep_for(600ms);
    connect(peer.url());
    const uint32_t item = soleEntryOf(peer.url());
    ASSERT_NE(item, 0u);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
    ASSERT_EQ(morvak_hw_oscilloscope_set_record_length(scope, 1000), 1000u);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    ASSERT_TRUE(notices.waitFor([&] { return morvak_hw_oscilloscope_is_data_ready(scope); }));
    std::vector<float> a(1000), b(1000);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 1000), 1000u);
    morvak_hw_object_close(scope);

    // The tricklers were all closed, though the last of them was still sending its request.
    EXPECT_TRUE(notices.waitFor([&] { return slowClosed.load() == slow.size(); }))
        << slowClosed.load() << " of " << slow.size() << " closed";
    EXPECT_LT(slowPosition.load(), trickled.size());
    // Of one address's 70 idle connections, the six beyond its 64 were closed at once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), closedByServer), 6);
    stop = true;
    holders.join();
    trickle.join();
    // The holders were replaced as the server took their requests back or refused them.
    EXPECT_GT(holdersOpened.load(), 24);
    for (int fd : slow)
        ::close(fd);
    for (int fd : crowd)
        ::close(fd);
}

// Connections that hold nothing yet are only waiting for their first request: those of one
// address beyond its 64 end the oldest of them, not the newcomer, so that the clients sharing an
// address (every local one shares 127.0.0.1, every client behind a NAT its public one) are not
// shut out by idle connections; and a small request of an address whose share is full takes back
// that address's largest incomplete request. Here six connections from 127.0.0.1 hold half-sent
// requests filling its share (6 MiB; each trickles on, and is replaced when the server ends it),
// and 64 and then 264 connections from it stand idle: the library, from 127.0.0.1 too, connects,
// opens the served oscilloscope and reads a block each time.
TEST_F(PeerTest, IdleConnectionsAndBudgetHoldersOfTheLocalAddressDoNotShutTheLibraryOut)
{
    PeerProcess process({"--port", "0", "--demo", "22", "--test-limits",
                         "request=1048576,budget=25165824,share=6291456,connections=64,stall_ms=2000,"
                         "grace_ms=800,rate=16384,idle_ms=60000"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    std::atomic<bool> stop {false};
    std::atomic<int> holdersOpened {0};
    std::vector<int> holding;
    std::thread holders;
    Bytes held = requestFrame(0x105, 1, (1u << 20) - 1);
    held.resize(held.size() + (512u << 10) + 1, 0x5A); // its buffer grown to the whole 1 MiB - 1
    const auto hold = [&] {
        const int fd = connectFrom(INADDR_LOOPBACK, port, NonBlocking::Yes);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, 0);
            sendSome(fd, held);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ++holdersOpened;
        }
        return fd;
    };
    for (int i = 0; i < 6; ++i)
        holding.push_back(hold());
    // Ends the holders however the test ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } joiner {stop, holders};

    holders = std::thread([&] {
        while (!stop) {
            std::this_thread::sleep_for(300ms);
            for (int& fd : holding) {
                if (fd >= 0 && closedByServer(fd)) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd < 0)
                    fd = hold();
                else
                    sendSome(fd, {0x5A});
            }
        }
        for (int fd : holding)
            if (fd >= 0)
                ::close(fd);
    });

    std::vector<int> idle;
    const auto standIdle = [&](int count) {
        for (int i = 0; i < count; ++i)
            idle.push_back(connectFrom(INADDR_LOOPBACK, port, NonBlocking::Yes));
        std::this_thread::sleep_for(300ms); // all accepted
    };
    const auto measure = [&](uint32_t item) {
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        if (scope == 0)
            return std::string("open failed: ") + morvak_hw_get_last_status_str();
        std::string fault;
        std::vector<float> a(1000), b(1000);
        if (morvak_hw_oscilloscope_set_record_length(scope, 1000) != 1000
            || !morvak_hw_oscilloscope_start(scope)
            || !notices.waitFor([&] { return morvak_hw_oscilloscope_is_data_ready(scope); })
            || morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 1000) != 1000)
            fault = "no block";
        morvak_hw_object_close(scope);
        return fault;
    };

    standIdle(64);
    const uint32_t server = connect(url);
    const uint32_t item = soleEntryOf(url);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(measure(item), "");

    standIdle(200);
    EXPECT_EQ(measure(item), "");
    // A new control connection too.
    ASSERT_TRUE(morvak_hw_server_disconnect(server, 1));
    ASSERT_TRUE(morvak_hw_server_connect(server, 0));
    const uint32_t again = soleEntryOf(url);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(measure(again), "");

    // The idle connections beyond the 64 an address may have waiting were ended, oldest first.
    EXPECT_GE(std::count_if(idle.begin(), idle.end(), closedByServer), 264 - 64);
    EXPECT_FALSE(closedByServer(idle.back()));
    stop = true;
    holders.join();
    for (int fd : idle)
        if (fd >= 0)
            ::close(fd);
}

// Idle connections from many addresses, and more connections that sent one request and then sit,
// cost a bounded number of server threads: those waiting for their first request have none of
// their own (and at most 48 wait here, lowered from the usual 512), and at most 16 (lowered from
// 256) are served at a time: beyond them a newcomer is answered "busy" while every session made
// a request within the last 300 ms (lowered from 10 s), and ends the session idle longest
// afterwards. The server stays up and a client from an address it has not seen is served.
TEST(PeerLimits, ManyAddressesOfIdleConnectionsCostBoundedThreadsAndAFreshAddressIsServed)
{
    PeerProcess process({"--port", "0", "--demo", "22", "--test-limits",
                         "waiting=48,sessions=16,idle_ms=60000,recent_ms=300"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    std::this_thread::sleep_for(200ms);
    const std::size_t before = process.threads();
    ASSERT_GT(before, 0u);

    std::vector<int> fds;
    for (uint32_t address = 0; address < 12; ++address)
        for (int i = 0; i < 40; ++i)
            fds.push_back(connectFrom(0x7F000010 + address, port, NonBlocking::Yes));
    ASSERT_TRUE(std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    std::this_thread::sleep_for(500ms);
    const std::size_t waiting = process.threads();
    EXPECT_LE(waiting, before + 2) << "threads before " << before;

    // Four from each address say hello, read the reply, and sit.
    int answered = 0;
    std::vector<std::unique_ptr<MorvakNwPeer::PeerConnection>> sitting;
    for (uint32_t address = 0; address < 12; ++address) {
        for (int i = 0; i < 4; ++i) {
            const int fd = connectFrom(0x7F000010 + address, port, NonBlocking::Yes);
            ASSERT_GE(fd, 0);
            ::fcntl(fd, F_SETFL, 0);
            sitting.push_back(std::make_unique<MorvakNwPeer::PeerConnection>(fd));
            if (sitting.back()->sendRaw(requestFrame(0x101, 1)) && sitting.back()->receive(2s).has_value())
                ++answered;
        }
    }
    EXPECT_EQ(answered, 48);
    std::this_thread::sleep_for(500ms);
    const std::size_t served = process.threads();
    EXPECT_LE(served, before + 2 * 16 + 2) << "threads before " << before;

    {
        const int fd = connectFrom(0x7F0000C8, port, NonBlocking::Yes);
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);
        MorvakNwPeer::PeerConnection fresh(fd);
        ASSERT_TRUE(fresh.sendRaw(requestFrame(0x105, 9)));
        std::optional<MorvakNwPeer::PeerConnection::Received> reply;
        do
            reply = fresh.receive(5s);
        while (reply && reply->kind == MorvakNw::FrameKind::Unsolicited);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, MorvakNw::FrameKind::Reply);
        EXPECT_EQ(reply->id, 9u);
    }
    EXPECT_FALSE(process.waitExit(0ms).has_value());
    for (int fd : fds)
        ::close(fd);
}

// Ten rounds of filling the budget with incomplete requests and ending them: the server gives the
// large buffers back to the system, so its resident memory after the last round is within 4 MiB of
// where it started (the budget is 8 MiB; held buffers kept by the allocator would show as about
// its size). Not under the sanitizers, whose allocators replace the system's.
TEST(PeerLimits, ResidentMemoryReturnsAfterRoundsOfFillingTheBudget)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator, not the system's, holds the freed buffers here";
#endif
    LimitedPeer peer;
    ASSERT_NE(peer.port, 0);
    WireClient warm(peer.port);
    ASSERT_EQ(warm.request(0x101).kind, MorvakNw::FrameKind::Reply);
    const std::size_t before = peer.process.residentBytes();
    ASSERT_GT(before, 0u);
    std::size_t held = 0;
    for (int round = 0; round < 10; ++round) {
        // Four addresses, two requests each of 1 MiB less one byte: the whole 8 MiB.
        std::vector<int> fds;
        // A hello first: a first request is small, the large one comes on a served connection.
        Bytes frame = requestFrame(0x101, 0);
        const Bytes large = requestFrame(0x105, 1, 1u << 20);
        frame.insert(frame.end(), large.begin(), large.end());
        frame.resize(frame.size() + (1u << 20) - 1, 0x33);
        for (uint32_t i = 0; i < 8; ++i) {
            fds.push_back(connectFrom(0x7F000002 + i / 2, peer.port, NonBlocking::Yes));
            ASSERT_GE(fds.back(), 0);
            ::fcntl(fds.back(), F_SETFL, 0);
            ASSERT_TRUE(sendSome(fds.back(), frame));
        }
        // Until the server has read them (a loaded machine may take a while).
        for (const auto end = Clock::now() + HANG_GUARD; held < before + 6 * MiB && Clock::now() < end;) {
            std::this_thread::sleep_for(50ms);
            held = std::max(held, peer.process.residentBytes());
        }
        for (int fd : fds)
            ::close(fd);
        std::this_thread::sleep_for(50ms);
    }
    // The server lets go of them once their connections have ended.
    WireClient later(peer.port);
    ASSERT_EQ(later.request(0x101).kind, MorvakNw::FrameKind::Reply);
    std::size_t after = peer.process.residentBytes();
    for (const auto end = Clock::now() + HANG_GUARD; after >= before + 4 * MiB && Clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        after = peer.process.residentBytes();
    }
    EXPECT_GT(held, before + 6 * MiB) << "the rounds did not fill the budget";
    EXPECT_LT(after, before + 4 * MiB)
        << "resident before " << before << ", at most " << held << ", after " << after;
}

// Sixteen addresses with four connections each send the first half and one byte of requests one
// byte short of the largest (4 MiB here), again as soon as the server ends one: buffers grow from half to the
// whole length and are taken back for other addresses all the time. What the server holds at its
// peak, grown buffers with their old ones and taken-back buffers not yet freed included, stays
// within the budget and a few MiB above its usual size: what the session threads touch of their
// stacks (each reads through a 64 KiB piece on its own; 2 to 4 MiB with these 64 connections).
// Freed buffers kept by the allocator are not in that margin: a heap per thread kept them, and
// with 8 cores under load the peak passed this bound. Not under the sanitizers, whose allocators
// replace the system's.
TEST(PeerLimits, PeakResidentMemoryStaysWithinTheBudgetWhileManyAddressesSendHalfRequests)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator, not the system's, holds the freed buffers here";
#endif
    constexpr std::size_t request = 4 * MiB;
    constexpr std::size_t budget = 16 * MiB;
    PeerProcess process({"--port", "0", "--demo", "22", "--test-limits",
                         "request=4194304,budget=16777216,share=4194304,connections=64,stall_ms=3000,"
                         "grace_ms=6000,rate=1024,idle_ms=60000"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    WireClient warm(port);
    ASSERT_EQ(warm.request(0x101).kind, MorvakNw::FrameKind::Reply);
    const std::size_t before = process.residentBytes();
    ASSERT_GT(before, 0u);

    // A hello first: a first request is small, the large one comes on a served connection.
    Bytes half = requestFrame(0x101, 0);
    const Bytes large = requestFrame(0x105, 1, request - 1);
    half.insert(half.end(), large.begin(), large.end());
    half.resize(half.size() + request / 2 + 1, 0x33);
    struct Sender {
        uint32_t from;
        int fd = -1;
        std::size_t sent = 0;
    };
    std::vector<Sender> senders;
    for (uint32_t address = 0; address < 16; ++address)
        for (int i = 0; i < 4; ++i)
            senders.push_back({0x7F000002 + address});
    int ended = 0; // connections the server ended: their requests taken back or refused
    // At least 3 s of sending, and on until the requests have filled the budget and the server
    // has ended a connection (a loaded machine may take longer over that).
    const auto begun = Clock::now();
    const auto attacked = [&] {
        return Clock::now() - begun >= 3s && ended > 0 && process.residentPeakBytes() > before + budget / 2;
    };
    while (!attacked() && Clock::now() - begun < HANG_GUARD) {
        bool progress = false;
        for (Sender& sender : senders) {
            if (sender.fd >= 0 && closedByServer(sender.fd)) {
                ::close(sender.fd);
                sender.fd = -1;
                ++ended;
            }
            if (sender.fd < 0) {
                sender.fd = connectFrom(sender.from, port, NonBlocking::Yes);
                sender.sent = 0;
                if (sender.fd < 0)
                    continue;
            }
            if (sender.sent == half.size())
                continue;
            const ssize_t got = ::send(sender.fd, half.data() + sender.sent, half.size() - sender.sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (got > 0) {
                sender.sent += static_cast<std::size_t>(got);
                progress = true;
            }
        }
        if (!progress)
            std::this_thread::sleep_for(1ms);
    }
    const std::size_t peak = process.residentPeakBytes();
    for (const Sender& sender : senders)
        if (sender.fd >= 0)
            ::close(sender.fd);
    EXPECT_GT(ended, 0) << "no request was taken back or refused";
    EXPECT_GT(peak, before + budget / 2) << "the requests did not fill the budget";
    EXPECT_LT(peak, before + budget + 6 * MiB)
        << "resident before " << before / MiB << " MiB, at its peak " << peak / MiB << " MiB";
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

// ---- the announcement on multicast DNS ----

// An mDNS listener on the group, as any other responder or browser of the machine.
class GroupListener {
public:
    GroupListener()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ip_mreq membership {};
        membership.imr_multiaddr.s_addr = htonl(0xE00000FBu);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        const in_addr outgoing {htonl(INADDR_LOOPBACK)};
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0
            || ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0
            || ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0)
            throw std::runtime_error("cannot listen on the multicast DNS group");
    }
    ~GroupListener() { ::close(m_fd); }

    // The source address (host order) of the next question on the group for `name`.
    std::optional<uint32_t> questionSource(const std::string& name)
    {
        const auto deadline = Clock::now() + HANG_GUARD;
        std::vector<uint8_t> buffer(9000);
        while (Clock::now() < deadline) {
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from {};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
            const auto message = MorvakNw::Dns::decode(
                {buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0))});
            if (!message || (message->flags & 0x8000))
                continue;
            for (const auto& question : message->questions)
                if (MorvakNw::Dns::nameToText(question.name) == name)
                    return ntohl(from.sin_addr.s_addr);
        }
        return std::nullopt;
    }

    // Asks a question on the group from the mDNS port, as a browser does (answers go to the group).
    void ask(const std::string& name, uint16_t type)
    {
        MorvakNw::Dns::Message query;
        query.questions = {{MorvakNw::Dns::nameFromText(name), type, MorvakNw::Dns::CLASS_IN}};
        const auto bytes = MorvakNw::Dns::encode(query);
        const sockaddr_in group = MorvakNwPeer::socketAddress(0xE00000FBu, 5353);
        if (!bytes
            || ::sendto(m_fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&group),
                        sizeof group)
                < 0)
            throw std::runtime_error("cannot ask on the multicast DNS group");
    }

    // The next response on the group that has `wanted` among its records.
    std::optional<MorvakNw::Dns::Message>
    responseWith(const std::function<bool(const MorvakNw::Dns::Record&)>& wanted)
    {
        const auto deadline = Clock::now() + HANG_GUARD;
        std::vector<uint8_t> buffer(9000);
        while (Clock::now() < deadline) {
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t size = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            const auto message = MorvakNw::Dns::decode(
                {buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0))});
            if (!message || !(message->flags & 0x8000))
                continue;
            for (const auto* section : {&message->answers, &message->additionals})
                for (const auto& record : *section)
                    if (wanted(record))
                        return message;
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
};

TEST_F(PeerTest, TheLibrarysMulticastDiscoveryFindsTheServerAnnouncingItself)
{
    if (!PrivateNetwork::inside()) {
        // Twice: with a route for the group, and with none, where only a client that sends out of
        // each multicast interface (here loopback) by itself reaches the server.
        PrivateNetwork::runCurrentTestInside(PrivateNetwork::Mounts::Shared,
                                             {"ip route add 224.0.0.0/4 dev lo", "true"});
        return;
    }

    // Inside: loopback is all there is, so nothing sent on the group leaves the namespace.
    ASSERT_TRUE(PrivateNetwork::onlyLoopback()) << "not in a network namespace of its own: nothing is sent";
    GroupListener group;
    PeerProcess process({"--port", "0", "--announce", "--name", "Announced", "--demo", "22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    const std::string announced = process.readLine();
    ASSERT_EQ(announced.rfind("announced as ", 0), 0u) << announced;
    EXPECT_NE(announced.find(".local on 127.0.0.1"), std::string::npos) << announced;

    // The library's production path: the group, no test target, the loopback guard lifted.
    morvak_nw_test_set_loopback_only(0);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    // Its questions leave loopback from loopback's own address (responders ignore 0.0.0.0).
    const auto source = group.questionSource("_nvsrv._tcp.local");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, uint32_t(INADDR_LOOPBACK));
    uint32_t server = 0;
    const bool found = notices.waitFor([&] {
        if (notices.serversAdded.empty())
            return false;
        server = notices.serversAdded.front();
        return morvak_hw_server_get_status(server) == MORVAK_HW_SERVER_STATUS_CONNECTED;
    });
    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_nw_test_set_loopback_only(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(serverUrl(server), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_name(server, b, n); }),
              "Announced");

    // What a standard browser reads: PTR, SRV, TXT (one empty text) and A, in one response.
    using MorvakNw::Dns::Record;
    const auto isPtr = [](uint32_t ttl) {
        return [ttl](const Record& r) {
            return r.type == MorvakNw::Dns::TYPE_PTR
                && MorvakNw::Dns::nameToText(r.name) == "_nvsrv._tcp.local"
                && MorvakNw::Dns::nameToText(r.target) == "Announced._nvsrv._tcp.local" && r.ttl == ttl;
        };
    };
    const auto announcement = group.responseWith(isPtr(120));
    ASSERT_TRUE(announcement.has_value());
    bool srv = false, txt = false, a = false;
    for (const auto* section : {&announcement->answers, &announcement->additionals}) {
        for (const Record& r : *section) {
            srv = srv || (r.type == MorvakNw::Dns::TYPE_SRV && r.port == port);
            txt = txt || (r.type == MorvakNw::Dns::TYPE_TXT && r.texts == std::vector<std::string> {""});
            a = a || (r.type == MorvakNw::Dns::TYPE_A && r.ipv4 == std::array<uint8_t, 4> {127, 0, 0, 1});
        }
    }
    EXPECT_TRUE(srv);
    EXPECT_TRUE(txt);
    EXPECT_TRUE(a);

    // A browser of every service type (avahi-browse -a) asks for the enumeration first: the
    // server's type is among the answers.
    group.ask("_services._dns-sd._udp.local", MorvakNw::Dns::TYPE_PTR);
    EXPECT_TRUE(group
                    .responseWith([](const Record& r) {
                        return r.type == MorvakNw::Dns::TYPE_PTR
                            && MorvakNw::Dns::nameToText(r.name) == "_services._dns-sd._udp.local"
                            && MorvakNw::Dns::nameToText(r.target) == "_nvsrv._tcp.local";
                    })
                    .has_value());

    // At exit, a goodbye: the records again with TTL 0.
    process.signal(SIGTERM);
    EXPECT_TRUE(group.responseWith(isPtr(0)).has_value());
    const auto status = process.waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// ---- a service another responder publishes ----

// Writes `content` to the file `path`; false when it cannot.
bool writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path);
    out << content;
    return static_cast<bool>(out.flush());
}

// `file` (an /etc/passwd or /etc/group) with the avahi user's or group's ids made 0.
std::string withAvahiAsRoot(const std::string& file, int idFields)
{
    std::ifstream in(file);
    std::string result, line;
    while (std::getline(in, line)) {
        if (line.rfind("avahi:", 0) == 0) {
            // avahi:x:UID:GID:... or avahi:x:GID:members
            std::size_t start = line.find(':', 6) + 1;
            for (int field = 0; field < idFields; ++field) {
                const std::size_t end = line.find(':', start);
                line.replace(start, end - start, "0");
                start += 2;
            }
        }
        result += line + "\n";
    }
    return result;
}

// avahi-daemon publishes the service from a service file on loopback alone, answering the
// library's questions as it answers any other browser's; the library connects the server behind it.
// The daemon runs inside a namespace of its own (network and mounts): a fresh runtime directory,
// its own service folder, its user mapped to the namespace's root (who owns that directory), and
// no D-Bus.
TEST_F(PeerTest, TheLibraryFindsAServicePublishedByAvahiOnLoopbackOnly)
{
    constexpr const char* AVAHI = "/usr/sbin/avahi-daemon";
    if (!PrivateNetwork::inside()) {
        if (::access(AVAHI, X_OK) != 0)
            GTEST_SKIP() << AVAHI << " is not installed (Debian package avahi-daemon)";
        PrivateNetwork::runCurrentTestInside(PrivateNetwork::Mounts::Private);
        return;
    }

    ASSERT_TRUE(PrivateNetwork::onlyLoopback()) << "not in a network namespace of its own: nothing is sent";
    PeerProcess peer({"--port", "0", "--name", "Behind avahi", "--demo", "22"});
    const uint16_t port = peer.readPort("listening on ");
    ASSERT_NE(port, 0);

    char folder[] = "/tmp/morvak-avahi-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string dir = folder;
    struct Remove {
        std::string dir;
        ~Remove() { std::filesystem::remove_all(dir); }
    } remove {dir};
    std::filesystem::create_directory(dir + "/services");
    ASSERT_TRUE(writeFile(dir + "/passwd", withAvahiAsRoot("/etc/passwd", 2)));
    ASSERT_TRUE(writeFile(dir + "/group", withAvahiAsRoot("/etc/group", 1)));
    ASSERT_TRUE(writeFile(dir + "/avahi-daemon.conf",
                          "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=no\n"
                          "[wide-area]\nenable-wide-area=no\n"
                          "[publish]\npublish-hinfo=no\npublish-workstation=no\n"));
    ASSERT_TRUE(writeFile(dir + "/services/nvsrv.service",
                          "<?xml version=\"1.0\" standalone='no'?>\n"
                          "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                          "<service-group>\n  <name>Published by avahi</name>\n"
                          "  <service>\n    <type>_nvsrv._tcp</type>\n    <port>"
                              + std::to_string(port) + "</port>\n  </service>\n</service-group>\n"));
    const auto mounted = PrivateNetwork::runProgram(
        {"sh", "-c",
         "mount -t tmpfs tmpfs /run && mount --bind \"$0/services\" /etc/avahi/services"
         " && mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group",
         dir});
    ASSERT_TRUE(mounted.has_value());
    if (mounted->first != 0)
        GTEST_SKIP() << "avahi-daemon's folders cannot be mounted here: " << mounted->second;

    GroupListener group;
    PeerProcess avahi(AVAHI,
                      {"--no-drop-root", "--no-chroot", "--no-rlimits", "-f", dir + "/avahi-daemon.conf"});
    if (const auto ended = avahi.waitExit(300ms))
        GTEST_SKIP() << "avahi-daemon cannot run here (it ended at once, status " << *ended << ")";
    // The library starts once avahi's announcements of the service are over (it makes three, a
    // second and then two apart): it finds the service only if avahi answers its questions, as
    // with an avahi that has long been running.
    const auto announced = [](const MorvakNw::Dns::Record& r) {
        return r.type == MorvakNw::Dns::TYPE_PTR && MorvakNw::Dns::nameToText(r.name) == "_nvsrv._tcp.local"
            && r.ttl > 0;
    };
    for (int announcement = 0; announcement < 3; ++announcement)
        ASSERT_TRUE(group.responseWith(announced).has_value()) << "avahi's announcement " << announcement + 1;

    morvak_nw_test_set_loopback_only(0);
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    uint32_t server = 0;
    const bool found = notices.waitFor([&] {
        if (notices.serversAdded.empty())
            return false;
        server = notices.serversAdded.front();
        return morvak_hw_server_get_status(server) == MORVAK_HW_SERVER_STATUS_CONNECTED;
    });
    morvak_hw_network_set_auto_detect_enabled(0);
    morvak_nw_test_set_loopback_only(1);
    ASSERT_TRUE(found) << "avahi's service was not found";
    EXPECT_EQ(serverUrl(server), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(text([&](char* b, uint32_t n) { return morvak_hw_server_get_name(server, b, n); }),
              "Behind avahi");
    EXPECT_NE(soleEntryOf(serverUrl(server)), 0u);
}

} // namespace
