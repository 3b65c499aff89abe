// The peer library's connections as a server uses them: a payload buffer that grows with the
// bytes that arrived, a frame cap, and a budget shared by the incomplete frames of all connections.
#include "frame.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using MorvakNwPeer::FrameBudget;
using Account = MorvakNw::FrameBudget::Account;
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
    // A TCP connection to `listener` whose client end leaves from `from` (127.0.0.x): pairs from
    // different addresses are different peers of a budget.
    Pair(MorvakNwPeer::Listener& listener, uint32_t from)
    {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in source = MorvakNwPeer::socketAddress(from, 0);
        const sockaddr_in target = MorvakNwPeer::socketAddress(0x7F000001, listener.port());
        if (client < 0 || ::bind(client, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0
            || ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
            throw std::runtime_error("connect");
        connection = listener.accept(5s);
        if (!connection)
            throw std::runtime_error("accept");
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

    std::shared_ptr<PeerConnection> connection;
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
    // Room for the first frame to grow to its whole length: its old buffer and the new one are
    // held together while the bytes move (2 + 3 MiB).
    const auto budget = std::make_shared<FrameBudget>(5 * MiB);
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
    EXPECT_LE(budget->used(), 5 * MiB);

    // The first connection completes its frame and gives everything back.
    std::thread rest([&] { first.sendBytes(std::vector<uint8_t>(1 * MiB, 2)); });
    const auto frame = first.connection->receive(10s);
    rest.join();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 3 * MiB);
    EXPECT_EQ(budget->used(), 0u);
}

// One peer holds at most its share; when the budget is full the refusal falls on the peer that
// holds the most: another peer's largest account is taken back (its owner told once), the
// charging peer is refused when it would hold the most itself, ties included.
TEST(FrameBudgetShares, APeerHoldsItsShareAndTheRefusalFallsOnTheBiggestHolder)
{
    FrameBudget budget(10, 6);
    int toldA1 = 0;
    const std::unique_ptr<Account> a1 = budget.open("A", [&] { ++toldA1; });
    const std::unique_ptr<Account> a2 = budget.open("A");
    const std::unique_ptr<Account> b = budget.open("B");
    const std::unique_ptr<Account> c = budget.open("C");

    EXPECT_TRUE(a1->charge(4));
    EXPECT_TRUE(a2->charge(1));
    EXPECT_FALSE(a1->charge(2)); // A's share: 6, and a1 would hold the most of A
    EXPECT_TRUE(b->charge(5));
    EXPECT_EQ(budget.used(), 10u);
    // Full: B would hold 6 against A's 5, C 5 against 5 (a tie falls on the charging peer).
    EXPECT_FALSE(b->charge(1));
    EXPECT_FALSE(c->charge(5));
    EXPECT_EQ(toldA1, 0);

    // C asks for less: A's largest account is taken back (A comes first of the two holding 5).
    EXPECT_TRUE(c->charge(2));
    EXPECT_EQ(toldA1, 1);
    EXPECT_TRUE(a1->takenBack());
    EXPECT_FALSE(a2->takenBack());
    EXPECT_EQ(budget.usedBy("A"), 1u);
    EXPECT_EQ(budget.used(), 8u);
    // What was taken back is neither charged again nor released twice.
    EXPECT_FALSE(a1->charge(1));
    a1->release(4);
    EXPECT_EQ(budget.used(), 8u);
    // Released and closed accounts give their bytes back.
    b->release(5);
    EXPECT_EQ(budget.usedBy("B"), 0u);
    {
        const std::unique_ptr<Account> d = budget.open("D");
        EXPECT_TRUE(d->charge(3));
        EXPECT_EQ(budget.used(), 6u);
    }
    EXPECT_EQ(budget.used(), 3u);
    EXPECT_EQ(toldA1, 1);
}

// A peer at its share: its largest account gives way to a charge that leaves the charging
// account holding less (a small request is not kept out by the large frames of its own address),
// while one that would hold as much or more is refused.
TEST(FrameBudgetShares, APeerAtItsShareTakesBackItsOwnLargestAccountForASmallerOne)
{
    FrameBudget budget(100, 6);
    int toldBig = 0;
    const std::unique_ptr<Account> big = budget.open("A", [&] { ++toldBig; });
    const std::unique_ptr<Account> small = budget.open("A");
    const std::unique_ptr<Account> other = budget.open("B");
    EXPECT_TRUE(big->charge(5));
    EXPECT_TRUE(other->charge(6));
    EXPECT_FALSE(small->charge(5)); // would hold as much as the holder
    EXPECT_FALSE(big->charge(2));   // the holder itself
    EXPECT_EQ(toldBig, 0);
    EXPECT_TRUE(small->charge(2));
    EXPECT_EQ(toldBig, 1);
    EXPECT_TRUE(big->takenBack());
    EXPECT_EQ(budget.usedBy("A"), 2u);
    EXPECT_EQ(budget.usedBy("B"), 6u);
    EXPECT_EQ(budget.used(), 8u);
}

// A connection whose bytes the budget took back for another address ends at once (its receiving
// thread is woken) and names its frame, so the request can be refused with a reply.
// A grown buffer's old one, held beside it until the bytes have moved, counts against the limit
// until it is released, not against the peer's share.
TEST(FrameBudgetShares, WhatIsHeldAlongsideCountsAgainstTheLimitNotTheShare)
{
    FrameBudget budget(10, 4);
    const std::unique_ptr<Account> a = budget.open("A");
    EXPECT_TRUE(a->charge(2));
    EXPECT_TRUE(a->charge(2, 2)); // 2 grown to 4: within A's share of 4, 6 held for now
    EXPECT_EQ(budget.used(), 6u);
    EXPECT_EQ(budget.usedBy("A"), 6u);
    a->release(2); // the old buffer is gone
    EXPECT_EQ(budget.used(), 4u);
    EXPECT_TRUE(a->charge(0, 6));   // up to the limit
    EXPECT_FALSE(a->charge(0, 1));  // beyond it, with A holding the most
    EXPECT_FALSE(a->charge(0, 11)); // never more than the limit at once
    EXPECT_EQ(budget.used(), 10u);
}

TEST(PeerFrames, AConnectionWhoseFrameIsTakenBackEndsAndNamesItsRequest)
{
    const auto budget = std::make_shared<FrameBudget>(3 * MiB, 3 * MiB);
    MorvakNwPeer::Listener listener;
    Pair holder(listener, 0x7F000002);
    Pair other(listener, 0x7F000003);
    holder.connection->limitFrames(8 * MiB, budget);
    other.connection->limitFrames(8 * MiB, budget);
    holder.sendHeader(5, 3 * MiB);
    holder.sendPayload(1 * MiB); // its buffer doubled to 2 MiB
    ASSERT_EQ(budget->usedBy("127.0.0.2"), 2 * MiB);

    std::optional<PeerConnection::Received> held;
    std::thread waiting([&] { held = holder.connection->receive(10s); });
    // 1.5 MiB: its last growth finds the budget full while it would hold less than the holder.
    other.sendHeader(6, 3 * MiB / 2);
    std::thread writer([&] { other.sendBytes(std::vector<uint8_t>(3 * MiB / 2, 9)); });
    const auto frame = other.connection->receive(10s);
    writer.join();
    waiting.join();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 3 * MiB / 2);
    EXPECT_FALSE(held.has_value());
    EXPECT_TRUE(holder.connection->ended());
    EXPECT_EQ(holder.connection->end(), PeerConnection::End::OverBudget);
    EXPECT_EQ(holder.connection->refusedHeader().requestId, 5u);
    EXPECT_EQ(budget->used(), 0u);
}

// A frame under way must keep coming: no pause longer than the stall limit, and after the grace
// time at least the given rate. A connection between frames may idle as long as it likes.
TEST(PeerFrames, AFrameThatStallsOrTricklesEndsTheConnection)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::size_t headerBytes; // of the header sent at once
        std::size_t trickle;     // then bytes one at a time, one per step
        std::chrono::milliseconds step;
        bool ends;
    } cases[] = {
        {"idle between frames", 0, 0, 0ms, false},
        {"half a header, then nothing", 10, 0, 0ms, true},
        {"a payload that stops", 21 + 100, 0, 0ms, true},
        {"a header trickled byte by byte", 0, 40, 10ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.connection->limitFrameTime(150ms, 250ms, 1000);
        MorvakNw::FrameHeader header;
        header.requestId = 3;
        header.payloadLength = 4096;
        std::vector<uint8_t> bytes = MorvakNw::encodeFrame(header, std::vector<uint8_t>(4096, 1));
        pair.sendBytes({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.headerBytes)});
        std::size_t sent = c.headerBytes;
        const auto start = Clock::now();
        while (!pair.connection->ended() && Clock::now() - start < 1s) {
            if (sent < c.headerBytes + c.trickle)
                pair.sendBytes({bytes[sent++]});
            EXPECT_FALSE(pair.connection->receive(c.step.count() ? c.step : 50ms).has_value());
        }
        EXPECT_EQ(pair.connection->ended(), c.ends);
        if (c.ends) {
            EXPECT_EQ(pair.connection->end(), PeerConnection::End::TooSlow);
            // The trickle was still coming: it is the rate that ended it, after the grace time.
            if (c.trickle) {
                EXPECT_LT(sent, c.headerBytes + c.trickle);
            }
        }
    }
    // A frame in pieces with pauses below the stall limit, at a good rate, arrives whole.
    Pair pair;
    pair.connection->limitFrameTime(150ms, 250ms, 1000);
    MorvakNw::FrameHeader header;
    header.requestId = 4;
    header.payloadLength = 3000;
    const std::vector<uint8_t> bytes = MorvakNw::encodeFrame(header, std::vector<uint8_t>(3000, 2));
    std::optional<PeerConnection::Received> frame;
    for (std::size_t at = 0; at < bytes.size() && !frame; at += 1000) {
        pair.sendBytes({bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1000))});
        frame = pair.connection->receive(100ms);
    }
    if (!frame)
        frame = pair.connection->receive(100ms);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 3000u);
}

// The rate is an average from the frame's first byte: once the grace time has passed, the frame
// ends as soon as fewer bytes have come than the rate for the whole time since then. 1,500 bytes
// sent at once at 1,000 bytes a second last 1.5 s, then a trickle (below the stall limit) cannot
// keep up: the connection ends at about 1.5 s, not 0.5 s (the grace) later.
TEST(PeerFrames, ABurstBuysTimeOnlyAtTheAverageRate)
{
    using Clock = std::chrono::steady_clock;
    Pair pair;
    pair.connection->limitFrameTime(300ms, 500ms, 1000);
    MorvakNw::FrameHeader header;
    header.requestId = 5;
    header.payloadLength = 4096;
    const std::vector<uint8_t> bytes = MorvakNw::encodeFrame(header, std::vector<uint8_t>(4096, 3));
    const auto start = Clock::now();
    pair.sendBytes({bytes.begin(), bytes.begin() + 1500});
    std::size_t sent = 1500;
    while (!pair.connection->ended() && Clock::now() - start < 1750ms) {
        EXPECT_FALSE(pair.connection->receive(100ms).has_value());
        pair.sendBytes({bytes[sent++]});
    }
    EXPECT_TRUE(pair.connection->ended()) << "still open after " << sent << " bytes";
    EXPECT_EQ(pair.connection->end(), PeerConnection::End::TooSlow);
    EXPECT_GE(Clock::now() - start, 1400ms);
}

// The pages of memory this thread touched for the first time so far.
long pageFaults()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A payload buffer grows by reserving: what no byte has reached yet is never written, so a frame
// half arrived touches only the pages its bytes reached, in each buffer it grew through, and not
// the rest of its last buffer (zero-filled as it grew, that was written too). Not under the
// sanitizers, whose allocators touch memory of their own.
TEST(PeerFrames, AGrowingPayloadBufferTouchesOnlyWhatArrived)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator touches the memory it hands out";
#endif
    constexpr std::size_t PAGE = 4096;
    Pair pair;
    pair.connection->limitFrames(64 * MiB);
    pair.sendHeader(1, 32 * MiB);
    const long before = pageFaults();
    // 8 MiB and a byte: the buffer has grown through 64 KiB ... 8 MiB to 16 MiB.
    pair.sendPayload(8 * MiB + 1);
    const long touched = pageFaults() - before;
    // The buffers up to 8 MiB were filled (16 MiB in all), the last one of 16 MiB half: 24 MiB.
    // Filled with zeros as they grew, all 32 MiB would be touched.
    EXPECT_LT(static_cast<std::size_t>(touched), 28 * MiB / PAGE) << touched << " pages touched";
    RecordProperty("pages_touched", static_cast<int>(touched));
    EXPECT_FALSE(pair.connection->ended());
}

// A listener that cannot listen says where and why.
TEST(PeerListener, ACannotListenSaysTheAddressThePortAndTheSystemsReason)
{
    MorvakNwPeer::Listener taken;
    struct Case {
        uint32_t address;
        uint16_t port;
        std::string where;
        std::string reason;
    };
    const std::vector<Case> cases {
        {0x7F000001, taken.port(), "127.0.0.1:" + std::to_string(taken.port()), std::strerror(EADDRINUSE)},
        // An address of no interface of this machine (TEST-NET-1).
        {0xC0000201, 0, "192.0.2.1:0", std::strerror(EADDRNOTAVAIL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        try {
            MorvakNwPeer::Listener listener(c.address, c.port);
            ADD_FAILURE() << "listening";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "peer: cannot listen on " + c.where + ": " + c.reason);
        }
    }
}

} // namespace
