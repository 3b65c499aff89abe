// A served connection's outbox over a socket pair whose other end never reads: how much it holds
// before the connection's next request waits, and how many pushes before the connection is
// closed, for each kind of connection.
#include "outbox.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Nvsrv::Outbox;

// An outbox whose client never reads; the socket's own buffer is made small so that what the
// outbox holds is what it queued.
struct Stalled {
    explicit Stalled(Outbox::Bounds bounds)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        server = std::make_shared<MorvakNwPeer::PeerConnection>(fds[0]);
        client = std::make_shared<MorvakNwPeer::PeerConnection>(fds[1]);
        outbox = std::make_unique<Outbox>(server, bounds);
    }
    // Whether the outbox closed the connection (shut down: its own end reads the end at once).
    bool closed()
    {
        server->receive(0ms);
        return server->ended();
    }
    ~Stalled()
    {
        server->close(); // the send under way ends
        outbox.reset();
    }
    std::shared_ptr<MorvakNwPeer::PeerConnection> server;
    std::shared_ptr<MorvakNwPeer::PeerConnection> client;
    std::unique_ptr<Outbox> outbox;
};

TEST(Outbox, RepliesBeyondItsRoomHoldTheNextRequestBack)
{
    struct Case {
        const char* what;
        Outbox::Bounds bounds;
        std::size_t replies; // of 64 KiB each
        bool room;
    };
    const Case cases[] = {
        {"a control connection within its 256 KiB", Outbox::CONTROL, 3, true},
        {"a control connection past its 256 KiB", Outbox::CONTROL, 5, false},
        {"a device connection within its 4 MiB", Outbox::DEVICE, 5, true},
        {"a device connection past its 4 MiB", Outbox::DEVICE, 65, false},
    };
    for (const Case& c : cases) {
        Stalled stalled(c.bounds);
        for (std::size_t i = 0; i < c.replies; ++i)
            stalled.outbox->reply(static_cast<uint32_t>(i + 1), 0x10B, Nvsrv::Wire::Bytes(64u << 10, 0x55));
        // Nothing is taken by the client, so the room found at once is all there is.
        EXPECT_EQ(stalled.outbox->waitForRoom(c.room ? 5000ms : 100ms), c.room) << c.what;
    }
}

TEST(Outbox, PushesBeyondItsBoundCloseTheConnection)
{
    struct Case {
        const char* what;
        Outbox::Bounds bounds;
        std::size_t pushes;
        bool closed;
    };
    const Case cases[] = {
        {"a control connection: 2,048 messages", Outbox::CONTROL, 1000, false},
        {"a control connection: past 2,048 messages", Outbox::CONTROL, 2600, true},
        {"a device connection: 16,384 messages", Outbox::DEVICE, 2100, false},
        {"a device connection: past 16,384 messages", Outbox::DEVICE, 17000, true},
    };
    const Nvsrv::Wire::Bytes change(64, 0x21);
    for (const Case& c : cases) {
        Stalled stalled(c.bounds);
        for (std::size_t i = 0; i < c.pushes && !stalled.closed(); ++i)
            stalled.outbox->push(0x208, change);
        EXPECT_EQ(stalled.closed(), c.closed) << c.what;
    }
    // The bytes bound of a control connection: 256 KiB of larger changes.
    Stalled stalled(Outbox::CONTROL);
    std::size_t pushed = 0;
    for (; pushed < 1000 && !stalled.closed(); ++pushed)
        stalled.outbox->push(0x205, Nvsrv::Wire::Bytes(1024, 0x21));
    EXPECT_TRUE(stalled.closed());
    EXPECT_LE(pushed, 300u);
}

} // namespace
