// End-to-end tests against the instrument server program (nvsrv_peer_process.h): the host side's
// fixture, which waits on the library's callbacks, and a client of the peer's device connections
// at the wire level.
#pragma once

#include "libmorvakhw.h"

#include "frame.h"
#include "morvak_nw.h"
#include "nvsrv_peer_process.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace NvsrvPeerTest {

using Bytes = std::vector<uint8_t>;

// ---- the host side: notices from the library's callbacks ----

struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> serversAdded;

    void bump()
    {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
    // Waits, woken by the library's callbacks, until the condition holds or the bound passes (by
    // default only when something hangs, HANG_GUARD).
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = HANG_GUARD)
    {
        const auto deadline = Clock::now() + bound;
        std::unique_lock lock(mutex);
        while (!condition()) {
            if (Clock::now() >= deadline)
                return false;
            // The condition reads the library, not this record, so a change may fall between the
            // test and the wait: wake now and then to look again.
            changed.wait_for(lock, 50ms);
        }
        return true;
    }
};

inline void onServerAdded(void* data, uint32_t handle)
{
    auto* notices = static_cast<Notices*>(data);
    std::lock_guard lock(notices->mutex);
    notices->serversAdded.push_back(handle);
    notices->changed.notify_all();
}

inline void onListChange(void* data, uint32_t, uint32_t)
{
    static_cast<Notices*>(data)->bump();
}

inline void onEvent(void* data, uint32_t, uint32_t)
{
    static_cast<Notices*>(data)->bump();
}

inline std::string text(const std::function<uint32_t(char*, uint32_t)>& getter)
{
    const uint32_t length = getter(nullptr, 0);
    std::string value(length + 1, '\0');
    getter(value.data(), length + 1);
    value.resize(length);
    return value;
}

inline std::string serverUrl(uint32_t server)
{
    return text([&](char* b, uint32_t n) { return morvak_hw_server_get_url(server, b, n); });
}

// The entries of the device list, served (by the url of their server) or local (key "").
inline std::multimap<std::string, uint32_t> entriesByServer()
{
    std::multimap<std::string, uint32_t> entries;
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (!item)
            continue;
        std::string url;
        if (morvak_hw_devicelistitem_has_server(item)) {
            const uint32_t server = morvak_hw_devicelistitem_get_server(item);
            url = serverUrl(server);
            morvak_hw_object_close(server);
        }
        entries.emplace(url, item);
    }
    return entries;
}

inline void closeAll(const std::multimap<std::string, uint32_t>& entries)
{
    for (const auto& [url, item] : entries)
        morvak_hw_object_close(item);
}

inline std::size_t servedCount()
{
    const auto entries = entriesByServer();
    std::size_t served = 0;
    for (const auto& [url, item] : entries)
        served += url.empty() ? 0 : 1;
    closeAll(entries);
    return served;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_hw_init();
        morvak_hw_devicelist_set_callback_device_added(onListChange, &notices);
        morvak_hw_devicelist_set_callback_device_removed(onListChange, &notices);
        morvak_hw_devicelist_set_callback_device_can_open_changed(onListChange, &notices);
        morvak_hw_network_servers_set_callback_added(onServerAdded, &notices);
    }
    void TearDown() override
    {
        morvak_hw_network_set_auto_detect_enabled(0);
        morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
        morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
        morvak_hw_devicelist_set_callback_device_can_open_changed(nullptr, nullptr);
        morvak_hw_network_servers_set_callback_added(nullptr, nullptr);
        for (uint32_t handle : handles)
            morvak_hw_object_close(handle);
        morvak_hw_fini();
        morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    }

    // Adds the peer by url and connects it synchronously; the server's handle.
    uint32_t connect(const ServingPeer& peer) { return connect(peer.url()); }
    uint32_t connect(const std::string& url)
    {
        uint32_t server = 0;
        EXPECT_TRUE(morvak_hw_network_servers_add(url.c_str(), 0, &server));
        handles.push_back(server);
        morvak_hw_object_set_event_callback(server, onEvent, &notices);
        EXPECT_TRUE(morvak_hw_server_connect(server, 0));
        EXPECT_EQ(morvak_hw_server_get_status(server), uint32_t(MORVAK_HW_SERVER_STATUS_CONNECTED));
        return server;
    }

    // The one entry the peer serves, kept open till the end of the test; 0 unless there is
    // exactly one.
    uint32_t soleEntryOf(const ServingPeer& peer) { return soleEntryOf(peer.url()); }
    uint32_t soleEntryOf(const std::string& url)
    {
        auto entries = entriesByServer();
        uint32_t item = 0;
        if (entries.count(url) == 1) {
            item = entries.find(url)->second;
            entries.erase(url);
            handles.push_back(item);
        }
        closeAll(entries);
        return item;
    }

    bool waitGone(uint32_t server)
    {
        return notices.waitFor([&] {
            return morvak_hw_server_get_status(server) == MORVAK_HW_SERVER_STATUS_DISCONNECTED
                && servedCount() == 0;
        });
    }

    Notices notices;
    std::vector<uint32_t> handles;
};

// ---- the device connections at the wire level ----

// One connection to the peer, sending requests as a client does.
class WireClient {
public:
    explicit WireClient(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        m_connection = std::make_shared<MorvakNwPeer::PeerConnection>(fd);
    }
    // Sends the request and returns its reply (pushes in between are skipped); throws when the
    // connection ends first or the peer hangs (HANG_GUARD).
    MorvakNwPeer::PeerConnection::Received request(uint16_t command, const Bytes& payload = {})
    {
        MorvakNw::FrameHeader header;
        header.kind = MorvakNw::FrameKind::Request;
        header.command = command;
        header.requestId = ++m_id;
        header.payloadLength = static_cast<uint32_t>(payload.size());
        if (!m_connection->sendRaw(MorvakNw::encodeFrame(header, payload)))
            throw std::runtime_error("send");
        const auto deadline = Clock::now() + HANG_GUARD;
        while (Clock::now() < deadline) {
            auto frame = m_connection->receive(1s);
            if (frame && frame->kind == MorvakNw::FrameKind::Unsolicited)
                pushes.push_back(std::move(*frame));
            else if (frame && frame->id == m_id)
                return *frame;
            if (m_connection->ended())
                break;
        }
        throw std::runtime_error("no reply");
    }
    // The next push, empty when none comes within the bound (by default only a hung peer's,
    // HANG_GUARD) or the connection ends.
    std::optional<MorvakNwPeer::PeerConnection::Received> nextPush(std::chrono::milliseconds bound
                                                                   = HANG_GUARD)
    {
        const auto deadline = Clock::now() + bound;
        while (pushes.empty() && Clock::now() < deadline && !m_connection->ended()) {
            auto frame = m_connection->receive(100ms);
            if (frame && frame->kind == MorvakNw::FrameKind::Unsolicited)
                pushes.push_back(std::move(*frame));
        }
        if (pushes.empty())
            return std::nullopt;
        auto push = std::move(pushes.front());
        pushes.erase(pushes.begin());
        return push;
    }
    void close() { m_connection->close(); }

    // The pushes that arrived while a reply was awaited, in order.
    std::vector<MorvakNwPeer::PeerConnection::Received> pushes;

private:
    std::shared_ptr<MorvakNwPeer::PeerConnection> m_connection;
    uint32_t m_id = 0;
};

// A request frame's header alone, announcing `payloadLength` bytes (which the caller sends, or not).
inline Bytes requestFrame(uint16_t command, uint32_t id, uint32_t payloadLength = 0)
{
    MorvakNw::FrameHeader header;
    header.kind = MorvakNw::FrameKind::Request;
    header.command = command;
    header.requestId = id;
    header.payloadLength = payloadLength;
    return MorvakNw::encodeFrame(header, {});
}

enum class NonBlocking { No, Yes };

// A connection to the peer on loopback leaving from `from` (any 127.x.y.z: every local user has all
// of 127/8), connected blocking and then made non-blocking where asked; -1 when it cannot be made.
inline int connectFrom(uint32_t from, uint16_t port, NonBlocking nonBlocking = NonBlocking::No)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is chosen at the connect, for the whole address pair: thousands of connections
    // from one address, and those in TIME_WAIT from the runs before, do not use up its ports.
    const int late = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    const sockaddr_in source = MorvakNwPeer::socketAddress(from, 0);
    const sockaddr_in target = MorvakNwPeer::socketAddress(INADDR_LOOPBACK, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0
        || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (nonBlocking == NonBlocking::Yes)
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// True once the server closed the connection (anything it sent before, such as an error reply, is
// read and dropped).
inline bool closedByServer(int fd)
{
    uint8_t dropped[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (got < 0)
            return false;
    }
}

inline Bytes le32(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t value : values)
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<uint8_t>(value >> (8 * b)));
    return out;
}

inline Bytes openRequest(uint32_t serialNumber)
{
    Bytes payload = le32({serialNumber});
    payload.push_back(1);
    const Bytes zero = le32({0});
    payload.insert(payload.end(), zero.begin(), zero.end());
    return payload;
}

inline bool isErrorWith(const MorvakNwPeer::PeerConnection::Received& reply, int32_t code)
{
    return reply.kind == MorvakNw::FrameKind::ErrorReply && reply.errorCode == code;
}

} // namespace NvsrvPeerTest
