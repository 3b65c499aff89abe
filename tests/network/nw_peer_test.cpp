// The peer library's connections as a server uses them: a payload buffer that grows with the
// bytes that arrived, a frame cap, and a budget shared by the incomplete frames of all connections.
#include "frame.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using MorvakNwPeer::FrameBudget;
using MorvakNwPeer::PeerConnection;

constexpr std::size_t MiB = 1u << 20;

// A connection of the peer library on one end of a socket pair; the test writes the other end.
struct Pair {
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        connection = std::make_unique<PeerConnection>(fds[0]);
        client = fds[1];
    }
    ~Pair() { ::close(client); }

    void sendHeader(uint32_t id, uint32_t payloadLength)
    {
        MorvakNw::FrameHeader header;
        header.command = 0x510;
        header.requestId = id;
        header.payloadLength = payloadLength;
        sendBytes(MorvakNw::encodeFrame(header, {}));
    }
    // Writes on a thread of its own while the connection receives on this one, until all is
    // written: the connection then holds what arrived.
    void sendPayload(std::size_t count)
    {
        std::atomic<bool> written {false};
        std::thread writer([&] {
            sendBytes(std::vector<uint8_t>(count, 0xA5));
            written = true;
        });
        while (!written)
            EXPECT_FALSE(connection->receive(5ms).has_value());
        writer.join();
        EXPECT_FALSE(connection->receive(20ms).has_value()); // what is still in the socket
    }
    void sendBytes(const std::vector<uint8_t>& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::unique_ptr<PeerConnection> connection;
    int client = -1;
};

TEST(PeerFrames, AnIncompletePayloadHoldsWhatArrivedNotWhatItsHeaderClaims)
{
    const auto budget = std::make_shared<FrameBudget>(64 * MiB);
    Pair pair;
    pair.connection->limitFrames(200 * MiB, budget);
    pair.sendHeader(1, 100 * MiB);
    pair.sendPayload(1000);
    EXPECT_LE(budget->used(), 64u * 1024);
    pair.sendPayload(3 * MiB);
    EXPECT_GE(budget->used(), 3 * MiB);
    EXPECT_LE(budget->used(), 6 * MiB + 2000);
    EXPECT_FALSE(pair.connection->ended());
}

TEST(PeerFrames, ACompleteFrameArrivesWholeAndGivesItsBudgetBack)
{
    const auto budget = std::make_shared<FrameBudget>(64 * MiB);
    Pair pair;
    pair.connection->limitFrames(8 * MiB, budget);
    for (const std::size_t size : std::vector<std::size_t> {0, 1, 64 * 1024, 64 * 1024 + 1, 5 * MiB}) {
        SCOPED_TRACE(size);
        pair.sendHeader(7, static_cast<uint32_t>(size));
        std::thread writer([&] { pair.sendBytes(std::vector<uint8_t>(size, 0x3C)); });
        const auto frame = pair.connection->receive(10s);
        writer.join();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->id, 7u);
        EXPECT_EQ(frame->payload, std::vector<uint8_t>(size, 0x3C));
        EXPECT_EQ(budget->used(), 0u);
    }
}

TEST(PeerFrames, AFrameAboveTheCapEndsTheConnectionNamingTheRefusedRequest)
{
    Pair pair;
    pair.connection->limitFrames(1 * MiB);
    pair.sendHeader(9, 1 * MiB + 1);
    EXPECT_FALSE(pair.connection->receive(5s).has_value());
    EXPECT_TRUE(pair.connection->ended());
    EXPECT_EQ(pair.connection->end(), PeerConnection::End::TooLong);
    EXPECT_EQ(pair.connection->refusedHeader().requestId, 9u);
    EXPECT_EQ(pair.connection->refusedHeader().command, 0x510);
}

TEST(PeerFrames, IncompleteFramesOfAllConnectionsStayWithinTheBudget)
{
    const auto budget = std::make_shared<FrameBudget>(4 * MiB);
    Pair first;
    Pair second;
    first.connection->limitFrames(8 * MiB, budget);
    second.connection->limitFrames(8 * MiB, budget);
    first.sendHeader(1, 3 * MiB);
    first.sendPayload(2 * MiB);
    second.sendHeader(2, 3 * MiB);
    std::thread writer([&] { second.sendBytes(std::vector<uint8_t>(3 * MiB, 1)); });
    while (!second.connection->ended())
        ASSERT_FALSE(second.connection->receive(5s).has_value());
    ::shutdown(second.client, SHUT_RDWR); // the writer ends
    writer.join();
    EXPECT_EQ(second.connection->end(), PeerConnection::End::OverBudget);
    EXPECT_EQ(second.connection->refusedHeader().requestId, 2u);
    EXPECT_LE(budget->used(), 4 * MiB);

    // The first connection completes its frame and gives everything back.
    std::thread rest([&] { first.sendBytes(std::vector<uint8_t>(1 * MiB, 2)); });
    const auto frame = first.connection->receive(10s);
    rest.join();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 3 * MiB);
    EXPECT_EQ(budget->used(), 0u);
}

} // namespace
