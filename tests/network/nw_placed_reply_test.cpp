// libmorvak-nw's replies received into memory the waiting caller lends: a reply of the lent size
// lands in the caller's parts, any other reply is a whole message, and nothing is written into
// the parts once the call has returned, whatever ended it (time-out, deletion, the peer's close,
// the last fini), even when the rest of the reply arrives afterwards.
#include "nw_test_helpers.h"
#include "scripted_server.h"

#include "nw_peer.h"

#include <cstring>
#include <optional>
#include <thread>

using namespace NwTest;
using namespace std::chrono_literals;
using Morvak::Testing::RawFrame;

namespace {

using NwPlacedReply = NwLibrary;

constexpr uint8_t UNTOUCHED = 0xEE;
constexpr uint8_t AFTER_RETURN = 0xC3;

std::vector<uint8_t> pattern(std::size_t size, unsigned seed)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + seed + i / 997);
    return bytes;
}

// The frame of a reply (kind 2) or error reply (kind 3) to request `id`.
std::vector<uint8_t> replyFrame(uint32_t id, const std::vector<uint8_t>& payload, uint8_t kind = 2)
{
    RawFrame frame;
    frame.kind = kind;
    frame.command = 0x40D;
    frame.requestId = id;
    frame.payload = payload;
    return frame.bytes();
}

// The caller's memory: one buffer per part, filled with UNTOUCHED.
struct Lent {
    std::vector<std::vector<uint8_t>> memory;
    std::vector<morvak_nw_reply_part> parts;

    explicit Lent(const std::vector<std::pair<uint32_t, uint32_t>>& layout)
    {
        memory.reserve(layout.size());
        for (const auto& [offset, size] : layout) {
            memory.emplace_back(size, UNTOUCHED);
            parts.push_back({offset, size, memory.back().data()});
        }
    }
    void fill(uint8_t value)
    {
        for (auto& m : memory)
            std::memset(m.data(), value, m.size());
    }
    bool allAre(uint8_t value) const
    {
        for (const auto& m : memory)
            for (uint8_t b : m)
                if (b != value)
                    return false;
        return true;
    }
};

struct PlacedReply {
    int32_t status = 0;
    morvak_nw_handle handle = 0;
    bool placed = false;
};

PlacedReply requestInto(morvak_nw_handle connection, uint32_t payloadSize, Lent& lent, double timeout = 30.0)
{
    Message request(0x40D, {1, 2, 3});
    PlacedReply reply;
    reply.status = morvak_nw_connection_send_message_and_wait_for_response_into(
        connection, request.handle(), &reply.handle, timeout, payloadSize, lent.parts.data(),
        static_cast<uint32_t>(lent.parts.size()), &reply.placed);
    return reply;
}

struct Peer {
    MorvakNwPeer::Listener listener;
    morvak_nw_handle connection = 0;
    std::shared_ptr<MorvakNwPeer::PeerConnection> accepted;

    Peer()
    {
        connection = connectTo(listener.url());
        accepted = listener.accept(5000ms);
    }
    bool ready() const { return connection != 0 && accepted != nullptr; }
    // The id of the next request, 0 when none came.
    uint32_t nextRequest()
    {
        const auto request = accepted->receive(5000ms);
        return request ? request->id : 0;
    }
};

} // namespace

TEST_F(NwPlacedReply, AReplyOfTheLentSizeLandsInThePartsAndAnyOtherIsWhole)
{
    constexpr uint32_t MiB = 1u << 20;
    struct Case {
        const char* name;
        uint32_t lentSize;
        std::vector<std::pair<uint32_t, uint32_t>> layout;
        uint32_t replySize;
        uint8_t kind;
        std::vector<std::size_t> pieces; // frame bytes sent before each further send
        bool placed;
    } cases[] = {
        {"fields around two parts", 4040, {{8, 1000}, {1024, 3000}}, 4040, 2, {}, true},
        {"one part from the first byte to the last", 500, {{0, 500}}, 500, 2, {}, true},
        {"two 1 MiB parts sent in pieces",
         2 * MiB + 24,
         {{16, MiB}, {MiB + 24, MiB}},
         2 * MiB + 24,
         2,
         {21 + 5, 300000, 900000},
         true},
        {"a reply one byte longer", 4040, {{8, 1000}, {1024, 3000}}, 4041, 2, {}, false},
        {"a reply one byte shorter", 4040, {{8, 1000}, {1024, 3000}}, 4039, 2, {}, false},
        {"an error reply of the lent size", 4040, {{8, 1000}, {1024, 3000}}, 4040, 3, {}, false},
    };
    for (const Case& c : cases) {
        Peer peer;
        ASSERT_TRUE(peer.ready()) << c.name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(peer.connection, &EventRecorder::callback, &events);
        Lent lent(c.layout);
        const std::vector<uint8_t> payload = pattern(c.replySize, 5);
        std::optional<PlacedReply> reply;
        std::thread caller([&] { reply = requestInto(peer.connection, c.lentSize, lent); });
        const uint32_t id = peer.nextRequest();
        ASSERT_NE(id, 0u) << c.name;
        const std::vector<uint8_t> frame = replyFrame(id, payload, c.kind);
        std::size_t sent = 0;
        for (std::size_t piece : c.pieces) {
            ASSERT_TRUE(peer.accepted->sendRaw({frame.data() + sent, piece})) << c.name;
            sent += piece;
            std::this_thread::sleep_for(5ms); // separate segments, not one read
        }
        ASSERT_TRUE(peer.accepted->sendRaw({frame.data() + sent, frame.size() - sent})) << c.name;
        caller.join();

        ASSERT_EQ(reply->status, MORVAK_NW_SUCCESS) << c.name;
        EXPECT_EQ(reply->placed, c.placed) << c.name;
        Message message(Message::Adopt {}, reply->handle);
        std::vector<uint8_t> own = message.payload();
        if (c.placed) {
            std::vector<uint8_t> rest;
            uint32_t at = 0;
            for (std::size_t i = 0; i < c.layout.size(); ++i) {
                const auto [offset, size] = c.layout[i];
                rest.insert(rest.end(), payload.begin() + at, payload.begin() + offset);
                EXPECT_TRUE(
                    std::equal(lent.memory[i].begin(), lent.memory[i].end(), payload.begin() + offset))
                    << c.name << " part " << i;
                at = offset + size;
            }
            rest.insert(rest.end(), payload.begin() + at, payload.end());
            EXPECT_TRUE(own == rest) << c.name;
        } else {
            EXPECT_TRUE(own == payload) << c.name;
            EXPECT_TRUE(lent.allAre(UNTOUCHED)) << c.name;
        }
        EXPECT_TRUE(events.snapshot().empty()) << c.name;
        morvak_nw_connection_delete(peer.connection);
    }
}

// The reply's header has arrived and half of its first part; then the wait ends. Once the call has
// returned the caller writes its parts again; the rest of the reply, arriving afterwards, lands
// nowhere in them (under TSan a late write would also be a race with the caller's).
TEST_F(NwPlacedReply, NothingIsWrittenIntoThePartsOnceTheWaitEnded)
{
    enum class End { TimeOut, Deleted, PeerClosed, LastFini };
    // The last fini stops the library: it comes last.
    const struct {
        const char* name;
        End end;
        int32_t status;
    } cases[] = {
        {"time-out", End::TimeOut, MORVAK_NW_ERROR_TIMEOUT},
        {"connection deleted", End::Deleted, MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED},
        {"peer closed", End::PeerClosed, MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED},
        {"last fini", End::LastFini, MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED},
    };
    constexpr uint32_t PART = 256 * 1024;
    for (const auto& c : cases) {
        Peer peer;
        ASSERT_TRUE(peer.ready()) << c.name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(peer.connection, &EventRecorder::callback, &events);
        Lent lent({{8, PART}, {PART + 16, PART}});
        const uint32_t size = 2 * PART + 16;
        std::optional<PlacedReply> reply;
        // A time-out well inside the time limit of a frame under way (5 s), which would close
        // the connection instead.
        std::thread caller([&] {
            reply = requestInto(peer.connection, size, lent, c.end == End::TimeOut ? 0.2 : 30.0);
            lent.fill(AFTER_RETURN);
        });
        const uint32_t id = peer.nextRequest();
        ASSERT_NE(id, 0u) << c.name;
        const std::vector<uint8_t> frame = replyFrame(id, pattern(size, 9));
        const std::size_t first = 21 + 8 + PART / 2;
        ASSERT_TRUE(peer.accepted->sendRaw({frame.data(), first})) << c.name;
        switch (c.end) {
        case End::TimeOut:
            break;
        case End::Deleted:
            morvak_nw_connection_delete(peer.connection);
            break;
        case End::PeerClosed:
            peer.accepted->close();
            break;
        case End::LastFini:
            morvak_nw_fini();
            break;
        }
        caller.join();
        ASSERT_EQ(reply->status, c.status) << c.name;

        // The rest of the reply; then, where the connection lives on, a request answered after it,
        // so that every byte of the late reply has been read when its answer is back.
        peer.accepted->sendRaw({frame.data() + first, frame.size() - first});
        if (c.end == End::TimeOut) {
            Message request(0x400, {7});
            morvak_nw_handle answer = 0;
            std::thread echo([&] {
                const auto received = peer.accepted->receive(5000ms);
                if (received)
                    peer.accepted->reply(received->id, 0x400, received->payload);
            });
            EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response(
                          peer.connection, request.handle(), &answer, 30.0),
                      MORVAK_NW_SUCCESS)
                << c.name;
            echo.join();
            EXPECT_EQ(Message(Message::Adopt {}, answer).payload(), std::vector<uint8_t> {7}) << c.name;
            // The late reply, partly placed, is no event either.
            EXPECT_TRUE(events.snapshot().empty()) << c.name;
        } else {
            // The library closed its end (or saw ours closed): it reads nothing more.
            while (peer.accepted->receive(5000ms)) { }
            EXPECT_TRUE(peer.accepted->ended()) << c.name;
        }
        EXPECT_TRUE(lent.allAre(AFTER_RETURN)) << c.name;
        if (c.end != End::Deleted)
            morvak_nw_connection_delete(peer.connection);
    }
}

// Replies that race their time-outs: whichever wins, once the call returned the parts are the
// caller's again, checked after a later round trip has drained the connection.
TEST_F(NwPlacedReply, RepliesRacingTheirTimeOutsNeverLandAfterTheCall)
{
    constexpr uint32_t PART = 128 * 1024;
    const uint32_t size = 2 * PART + 16;
    Peer peer;
    ASSERT_TRUE(peer.ready());
    std::thread server([&] {
        const std::vector<uint8_t> payload = pattern(size, 3);
        while (const auto request = peer.accepted->receive(10000ms)) {
            if (request->command == 0x40D)
                peer.accepted->sendRaw(replyFrame(request->id, payload));
            else
                peer.accepted->reply(request->id, request->command, request->payload);
        }
    });
    int placed = 0;
    int timedOut = 0;
    for (int round = 0; round < 40; ++round) {
        Lent lent({{8, PART}, {PART + 16, PART}});
        const PlacedReply reply = requestInto(peer.connection, size, lent, 0.0001 * (1 + round % 10));
        lent.fill(AFTER_RETURN);
        if (reply.status == MORVAK_NW_SUCCESS) {
            EXPECT_TRUE(reply.placed);
            morvak_nw_message_delete(reply.handle);
            ++placed;
        } else {
            ASSERT_EQ(reply.status, MORVAK_NW_ERROR_TIMEOUT);
            ++timedOut;
        }
        Message ping(0x400, {static_cast<uint8_t>(round)});
        morvak_nw_handle answer = 0;
        ASSERT_EQ(morvak_nw_connection_send_message_and_wait_for_response(peer.connection, ping.handle(),
                                                                          &answer, 30.0),
                  MORVAK_NW_SUCCESS);
        morvak_nw_message_delete(answer);
        ASSERT_TRUE(lent.allAre(AFTER_RETURN)) << "round " << round;
    }
    EXPECT_EQ(placed + timedOut, 40);
    morvak_nw_connection_delete(peer.connection);
    server.join();
}

TEST_F(NwPlacedReply, PartsThatCannotPlaceAReplyAreRefused)
{
    Peer peer;
    ASSERT_TRUE(peer.ready());
    uint8_t a[100];
    uint8_t b[100];
    std::vector<uint8_t> large(200000);
    using P = morvak_nw_reply_part;
    P none {0, 100, a};
    std::vector<P> sixtyFiveParts;
    for (uint32_t i = 0; i < 65; ++i)
        sixtyFiveParts.push_back({i * 100, 1, a});
    const struct {
        const char* name;
        uint32_t size;
        std::vector<P> parts;
    } cases[] = {
        {"no part", 300, {}},
        {"overlapping", 300, {{0, 100, a}, {50, 100, b}}},
        {"out of order", 300, {{150, 100, a}, {0, 100, b}}},
        {"beyond the payload", 300, {{250, 100, a}}},
        {"an empty part", 300, {{0, 0, a}}},
        {"a null destination", 300, {{0, 100, nullptr}}},
        {"more than 64 KiB outside the parts", 200000 + 65537, {{0, 200000, large.data()}}},
        {"65 parts", 6500, sixtyFiveParts},
    };
    for (const auto& c : cases) {
        Message request(0x40D);
        morvak_nw_handle reply = 0;
        bool placed = false;
        EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                      peer.connection, request.handle(), &reply, 1.0, c.size,
                      c.parts.empty() ? &none : c.parts.data(), static_cast<uint32_t>(c.parts.size()),
                      &placed),
                  MORVAK_NW_ERROR_INVALID_ARGUMENT)
            << c.name;
    }
    P good {0, 100, a};
    Message request(0x40D);
    morvak_nw_handle reply = 0;
    bool placed = false;
    EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                  peer.connection, request.handle(), nullptr, 1.0, 100, &good, 1, &placed),
              MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                  peer.connection, request.handle(), &reply, 1.0, 100, nullptr, 1, &placed),
              MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                  peer.connection, request.handle(), &reply, 1.0, 100, &good, 1, nullptr),
              MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                  peer.connection + 1000, request.handle(), &reply, 1.0, 100, &good, 1, &placed),
              MORVAK_NW_ERROR_INVALID_HANDLE);
    EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response_into(
                  peer.connection, request.handle(), &reply, 0.0, 100, &good, 1, &placed),
              MORVAK_NW_ERROR_INVALID_ARGUMENT);
    // Nothing was sent for any of them.
    EXPECT_FALSE(peer.accepted->receive(50ms));
    morvak_nw_connection_delete(peer.connection);
}
