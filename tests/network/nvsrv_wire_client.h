// A client of the instrument server program at the wire level, from any loopback address, and
// what the tests read of the program's process beside it: shared by the tests that attack the
// server and those that hold it to its budget table.
#pragma once

#include "frame.h"
#include "nw_peer.h"

#include "nvsrv_peer_fixture.h"

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace NvsrvPeerTest {

using Received = MorvakNwPeer::PeerConnection::Received;

constexpr int32_t FAILED = 1;
constexpr int32_t INVALID_VALUE = 7;
constexpr std::size_t MiB = 1u << 20;

// A client at the wire level from a given address: sends a request and waits for its reply, or
// for the connection's end (by default until the hang guard: a server answers every request it
// keeps, with an error at least).
class Client {
public:
    Client(uint32_t from, uint16_t port)
    {
        const int fd = connectFrom(from, port);
        if (fd >= 0)
            m_connection = std::make_unique<MorvakNwPeer::PeerConnection>(fd);
    }
    bool connected() const { return m_connection != nullptr; }
    // The reply (pushes skipped), empty when none came within the bound or the server closed.
    std::optional<Received> request(uint16_t command, const Bytes& payload = {},
                                    std::chrono::milliseconds bound = HANG_GUARD)
    {
        if (!m_connection)
            return std::nullopt;
        MorvakNw::FrameHeader header;
        header.kind = MorvakNw::FrameKind::Request;
        header.command = command;
        header.requestId = ++m_id;
        header.payloadLength = static_cast<uint32_t>(payload.size());
        if (!m_connection->sendRaw(MorvakNw::encodeFrame(header, payload)))
            return std::nullopt;
        return reply(bound);
    }
    std::optional<Received> reply(std::chrono::milliseconds bound)
    {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline && !m_connection->ended()) {
            auto frame = m_connection->receive(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (frame && frame->kind != MorvakNw::FrameKind::Unsolicited && frame->id == m_id)
                return frame;
        }
        return std::nullopt;
    }
    MorvakNwPeer::PeerConnection& connection() { return *m_connection; }

private:
    std::unique_ptr<MorvakNwPeer::PeerConnection> m_connection;
    uint32_t m_id = 0;
};

inline bool isReply(const std::optional<Received>& reply)
{
    return reply && reply->kind == MorvakNw::FrameKind::Reply;
}

inline bool isBusy(const std::optional<Received>& reply)
{
    return reply && isErrorWith(*reply, FAILED);
}

// The 0x10A payload: two texts, and whatever follows.
inline Bytes entrySet(const std::string& first, const std::string& second, const Bytes& after = {})
{
    Bytes payload;
    for (const std::string* text : {&first, &second}) {
        const auto n = static_cast<uint32_t>(text->size());
        for (int i = 0; i < 4; ++i)
            payload.push_back(static_cast<uint8_t>(n >> (8 * i)));
        payload.insert(payload.end(), text->begin(), text->end());
    }
    payload.insert(payload.end(), after.begin(), after.end());
    return payload;
}

// AddressSanitizer keeps freed buffers in its quarantine: resident memory says nothing of what
// the server holds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RESIDENT_MEMORY_TELLS = false;
#else
constexpr bool RESIDENT_MEMORY_TELLS = true;
#endif

// The open descriptors of a process, 0 when they cannot be read.
inline std::size_t openDescriptors(int pid)
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

} // namespace NvsrvPeerTest
