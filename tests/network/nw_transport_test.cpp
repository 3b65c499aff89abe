// libmorvak-nw's connections against the scripted server: connecting, pairing replies with their
// requests by id, time-outs, closing, event delivery and deletion from every thread.
#include "eventually.h"
#include "nw_test_helpers.h"
#include "scripted_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>

using namespace NwTest;
using namespace std::chrono_literals;
using Morvak::Testing::RawFrame;
using Morvak::Testing::ScriptedServer;
using Morvak::Testing::ScriptStep;

namespace {

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// A loopback port nothing listens on: bound once, then closed.
uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    ::close(fd);
    return ntohs(sa.sin_port);
}

struct Reply {
    int32_t status;
    morvak_nw_handle handle = 0;
};

Reply requestAndWait(morvak_nw_handle connection, uint32_t command, std::vector<uint8_t> payload,
                     double timeout = 30.0)
{
    Message request(command, std::move(payload));
    Reply reply {};
    reply.status = morvak_nw_connection_send_message_and_wait_for_response(connection, request.handle(),
                                                                           &reply.handle, timeout);
    return reply;
}

using NwTransport = NwLibrary;

} // namespace

TEST_F(NwTransport, EveryStatusHasItsOwnText)
{
    std::set<std::string> texts;
    for (int32_t status = 0; status >= -19; --status) {
        const std::string text = morvak_nw_get_status_str(status);
        EXPECT_NE(text, "Unknown status") << status;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 20u);
    EXPECT_STREQ(morvak_nw_get_status_str(-20), "Unknown status");
    EXPECT_STREQ(morvak_nw_get_status_str(7), "Unknown status");
}

TEST_F(NwTransport, BadOrGuardedUrlsFailAtOnceWithoutSocketOrReport)
{
    const char* urls[] = {"",
                          "127.0.0.1",
                          "127.0.0.1:",
                          "127.0.0.1:0",
                          "127.0.0.1:65536",
                          "127.0.0.1:8x",
                          "256.0.0.1:80",
                          "1.2.3:80",
                          " 127.0.0.1:80",
                          "127.0.0.01234:80",
                          "10.0.0.1:80",
                          "8.8.8.8:53",
                          "localhost:80",
                          "server.example:1",
                          "127.0.0.1:+80"};
    ConnectReport report;
    const int before = openDescriptors();
    for (const char* url : urls)
        EXPECT_EQ(morvak_nw_client_connect_legacy(url, &ConnectReport::callback, &report, &report.handle, 0),
                  MORVAK_NW_ERROR_INVALID_ARGUMENT)
            << url;
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(morvak_nw_client_connect_legacy(nullptr, &ConnectReport::callback, &report, &report.handle, 0),
              MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(morvak_nw_client_connect_legacy("127.0.0.1:1", &ConnectReport::callback, &report, nullptr, 0),
              MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(
        morvak_nw_client_connect_legacy("127.0.0.1:1", &ConnectReport::callback, &report, &report.handle, 1),
        MORVAK_NW_ERROR_INVALID_ARGUMENT);
    morvak_nw_fini(); // runs every queued report
    EXPECT_EQ(report.count(), 0u);
    morvak_nw_init();
}

TEST_F(NwTransport, ConnectWithoutInitFailsWithoutReport)
{
    morvak_nw_fini();
    ConnectReport report;
    EXPECT_EQ(
        morvak_nw_client_connect_legacy("127.0.0.1:1", &ConnectReport::callback, &report, &report.handle, 0),
        MORVAK_NW_ERROR_CONNECTION_NOT_STARTED);
    morvak_nw_init();
    EXPECT_EQ(report.count(), 0u);
}

TEST_F(NwTransport, RefusedPortReportsOnceMinusNine)
{
    const std::string url = "127.0.0.1:" + std::to_string(closedPort());
    ConnectReport report;
    ASSERT_EQ(
        morvak_nw_client_connect_legacy(url.c_str(), &ConnectReport::callback, &report, &report.handle, 0),
        MORVAK_NW_SUCCESS);
    EXPECT_EQ(report.wait(), MORVAK_NW_ERROR_CONNECTION_REFUSED);
    morvak_nw_fini();
    EXPECT_EQ(report.count(), 1u);
    EXPECT_EQ(report.handle, 0u);
    morvak_nw_init();
}

TEST_F(NwTransport, RequestAndWaitGetsReplyOrErrorReply)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::reply(0x400, {1, 2, 3}), ScriptStep::errorReply(0x102, 7)});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);

    const char* address = nullptr;
    uint16_t port = 0;
    ASSERT_EQ(morvak_nw_connection_get_remote_address(connection, &address), MORVAK_NW_SUCCESS);
    EXPECT_STREQ(address, "127.0.0.1");
    ASSERT_EQ(morvak_nw_connection_get_remote_port(connection, &port), MORVAK_NW_SUCCESS);
    EXPECT_EQ(port, server.port());

    const Reply ok = requestAndWait(connection, 0x400, {9, 9});
    ASSERT_EQ(ok.status, MORVAK_NW_SUCCESS);
    Message okReply(Message::Adopt {}, ok.handle);
    EXPECT_EQ(okReply.command(), 0x400u);
    EXPECT_EQ(okReply.payload(), (std::vector<uint8_t> {1, 2, 3}));
    bool isError = true;
    EXPECT_EQ(morvak_nw_message_is_error(ok.handle, &isError), MORVAK_NW_SUCCESS);
    EXPECT_FALSE(isError);

    const Reply refused = requestAndWait(connection, 0x102, {});
    ASSERT_EQ(refused.status, MORVAK_NW_SUCCESS);
    Message refusedReply(Message::Adopt {}, refused.handle);
    uint16_t code = 0;
    bool empty = false;
    EXPECT_EQ(morvak_nw_message_is_error(refused.handle, &isError), MORVAK_NW_SUCCESS);
    EXPECT_TRUE(isError);
    EXPECT_EQ(morvak_nw_message_error_code(refused.handle, &code), MORVAK_NW_SUCCESS);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(morvak_nw_message_empty(refused.handle, &empty), MORVAK_NW_SUCCESS);
    EXPECT_TRUE(empty);

    ASSERT_TRUE(server.waitForArrivals(2));
    const auto arrived = server.arrived();
    EXPECT_EQ(arrived[0].command, 0x400);
    EXPECT_EQ(arrived[0].payload, (std::vector<uint8_t> {9, 9}));
    EXPECT_EQ(arrived[0].kind, 1);
    EXPECT_NE(arrived[0].id, arrived[1].id);
    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
}

TEST_F(NwTransport, EightWaitersOnOneCommandEachGetTheirOwnReply)
{
    constexpr int threads = 8;
    ScriptedServer server;
    server.setScript(0, {ScriptStep::gather(0x401, threads)}); // answered last first
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    EventRecorder events;
    morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);

    std::vector<std::thread> workers;
    std::atomic<int> matched {0};
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            const std::vector<uint8_t> mine {static_cast<uint8_t>(i), 0xA5};
            const Reply reply = requestAndWait(connection, 0x401, mine);
            if (reply.status == MORVAK_NW_SUCCESS) {
                Message owned(Message::Adopt {}, reply.handle);
                if (owned.payload() == mine)
                    ++matched;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(matched.load(), threads);
    EXPECT_TRUE(events.snapshot().empty()); // waited replies are never events
    morvak_nw_connection_delete(connection);
}

// A wait ends at its time-out while the server still holds its reply, which the server sends
// only once the next request has come, ahead of that one's reply: the late reply is neither paired
// with the next request nor delivered as an event. The time-out is scaled to a tenth of a second
// from far beyond the hang guard, so that the wait ends by its scaled time-out or not in time.
TEST_F(NwTransport, LateReplyAfterTimeOutIsNeitherPairedNorDelivered)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::silence(0x402), ScriptStep::lateReply(0x402, {1})});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    EventRecorder events;
    morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
    constexpr double TIME_OUT = 1000.0;
    ASSERT_EQ(morvak_nw_test_set_time_scale(1e-4), MORVAK_NW_SUCCESS); // 1000 s -> 100 ms

    std::atomic<int32_t> status {1};
    std::thread waiter([&] { status = requestAndWait(connection, 0x402, {}, TIME_OUT).status; });
    const bool ended = Morvak::Testing::eventually([&] { return status.load() != 1; });
    if (!ended)
        morvak_nw_connection_delete(connection); // fails the wait
    waiter.join();
    morvak_nw_test_set_time_scale(1.0);
    ASSERT_TRUE(ended) << "the wait did not end by its scaled time-out";
    EXPECT_EQ(status.load(), MORVAK_NW_ERROR_TIMEOUT);

    // The late reply {1} comes before this one's on the wire.
    const Reply next = requestAndWait(connection, 0x402, {2});
    ASSERT_EQ(next.status, MORVAK_NW_SUCCESS);
    EXPECT_EQ(Message(Message::Adopt {}, next.handle).payload(), std::vector<uint8_t> {2});
    EXPECT_TRUE(events.snapshot().empty());
    morvak_nw_connection_delete(connection);
}

// The server closes the connection while a request waits for its reply: the wait ends by the
// close, not by its time-out, which lies beyond the hang guard.
TEST_F(NwTransport, ClosedConnectionFailsWaitersAndReportsEventOne)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::silence(0x403), ScriptStep::close(100ms)});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    EventRecorder events;
    morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);

    const double timeOut
        = std::chrono::duration<double>(Morvak::Testing::HANG_GUARD).count() + 60.0; // never reached
    std::atomic<int32_t> status {1};
    std::thread waiter([&] { status = requestAndWait(connection, 0x403, {}, timeOut).status; });
    const bool ended = Morvak::Testing::eventually([&] { return status.load() != 1; });
    waiter.join();
    ASSERT_TRUE(ended) << "the wait did not end by the close";
    EXPECT_EQ(status.load(), MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.snapshot()[0].event, MORVAK_NW_EVENT_CLOSED);
    EXPECT_EQ(requestAndWait(connection, 0x403, {}).status, MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED);
    Message request(0x403);
    EXPECT_EQ(morvak_nw_connection_send_message(connection, request.handle()),
              MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED);
    // Clearing the callback of a closed connection works.
    EXPECT_EQ(morvak_nw_connection_set_event_callback(connection, nullptr, nullptr), MORVAK_NW_SUCCESS);
    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
}

TEST_F(NwTransport, EventsWaitForTheCallbackAndArriveInOrder)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::push(0x205, {1}), ScriptStep::push(0x206, {2})});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    // The echo's reply follows the pushes on the wire: once it is here, both are queued.
    const Reply echo = requestAndWait(connection, 0x207, {});
    ASSERT_EQ(echo.status, MORVAK_NW_SUCCESS);
    morvak_nw_message_delete(echo.handle);
    Message request(0x207, {3});
    ASSERT_EQ(morvak_nw_connection_send_message(connection, request.handle()), MORVAK_NW_SUCCESS);

    EventRecorder events;
    morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
    ASSERT_TRUE(events.waitFor(3));
    const auto got = events.snapshot();
    EXPECT_EQ(got[0].command, 0x205u);
    EXPECT_EQ(got[1].command, 0x206u);
    EXPECT_EQ(got[2].command, 0x207u); // a reply to a request sent without waiting is an event
    EXPECT_EQ(got[2].payload, std::vector<uint8_t> {3});
    morvak_nw_connection_delete(connection);
}

namespace {
struct SelfDeleting {
    morvak_nw_handle connection = 0;
    std::atomic<int> calls {0};
    std::atomic<int32_t> deleteStatus {1};

    static void callback(int32_t, morvak_nw_handle message, void* user)
    {
        auto* self = static_cast<SelfDeleting*>(user);
        morvak_nw_message_delete(message);
        if (self->calls++ == 0)
            self->deleteStatus = morvak_nw_connection_delete(self->connection);
    }
};
} // namespace

TEST_F(NwTransport, CallbackMayDeleteItsOwnConnection)
{
    ScriptedServer server;
    server.setScript(0,
                     {ScriptStep::push(0x300), ScriptStep::push(0x300, {}, 100ms), ScriptStep::push(0x300)});
    SelfDeleting state;
    state.connection = connectTo(server.url());
    ASSERT_NE(state.connection, 0u);
    ASSERT_EQ(morvak_nw_connection_set_event_callback(state.connection, &SelfDeleting::callback, &state),
              MORVAK_NW_SUCCESS);
    ASSERT_TRUE(server.waitClosedByClient(0));
    EXPECT_EQ(state.deleteStatus.load(), MORVAK_NW_SUCCESS);
    std::this_thread::sleep_for(200ms); // the later pushes had their chance
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_EQ(morvak_nw_connection_delete(state.connection), MORVAK_NW_ERROR_INVALID_HANDLE);
}

namespace {
struct SlowCallback {
    std::atomic<bool> entered {false};
    std::atomic<bool> finished {false};
    std::atomic<int> afterDelete {0};
    std::atomic<bool> deleted {false};

    static void callback(int32_t, morvak_nw_handle message, void* user)
    {
        auto* self = static_cast<SlowCallback*>(user);
        morvak_nw_message_delete(message);
        if (self->deleted)
            ++self->afterDelete;
        if (!self->entered.exchange(true)) {
            std::this_thread::sleep_for(150ms);
            self->finished = true;
        }
    }
};
} // namespace

TEST_F(NwTransport, DeleteFromOutsideWaitsForTheRunningCallbackAndEndsDelivery)
{
    ScriptedServer server;
    std::vector<ScriptStep> pushes;
    for (int i = 0; i < 50; ++i)
        pushes.push_back(ScriptStep::push(0x300, {}, 2ms));
    server.setScript(0, pushes);
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    SlowCallback state;
    morvak_nw_connection_set_event_callback(connection, &SlowCallback::callback, &state);
    while (!state.entered)
        std::this_thread::yield();
    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
    state.deleted = true;
    EXPECT_TRUE(state.finished.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state.afterDelete.load(), 0);
}

TEST_F(NwTransport, ClearingTheCallbackWaitsForTheRunningCall)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::push(0x300)});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    SlowCallback state;
    morvak_nw_connection_set_event_callback(connection, &SlowCallback::callback, &state);
    while (!state.entered)
        std::this_thread::yield();
    EXPECT_EQ(morvak_nw_connection_set_event_callback(connection, nullptr, nullptr), MORVAK_NW_SUCCESS);
    EXPECT_TRUE(state.finished.load());
    morvak_nw_connection_delete(connection);
}

TEST_F(NwTransport, MalformedFramesCloseTheConnectionWithEventOne)
{
    ASSERT_EQ(morvak_nw_test_set_frame_cap(1024), MORVAK_NW_SUCCESS);
    std::vector<std::pair<const char*, RawFrame>> cases;
    RawFrame frame;
    frame.magic = 0x4B56524E;
    cases.push_back({"bad magic", frame});
    frame = {};
    frame.version = 2;
    cases.push_back({"bad version", frame});
    frame = {};
    frame.kind = 0;
    cases.push_back({"kind 0", frame});
    frame = {};
    frame.kind = 5;
    cases.push_back({"kind 5", frame});
    frame = {};
    frame.length = 1025;
    cases.push_back({"length above the cap", frame});
    frame = {};
    frame.length = 0xFFFFFFFFu;
    cases.push_back({"length 4 GiB", frame});
    frame = {};
    frame.kind = 3;
    frame.errorCode = -1;
    cases.push_back({"error code -1", frame});
    frame = {};
    frame.kind = 3;
    frame.errorCode = 65536;
    cases.push_back({"error code 65536", frame});

    for (const auto& [name, bad] : cases) {
        ScriptedServer server;
        server.setScript(0, {ScriptStep::raw(bad.bytes(), 50ms)});
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u) << name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
        ASSERT_TRUE(events.waitFor(1)) << name;
        const auto got = events.snapshot();
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].event, MORVAK_NW_EVENT_CLOSED) << name;
        morvak_nw_connection_delete(connection);
    }
}

namespace {
// Resident bytes of this process.
std::size_t residentBytes()
{
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}
} // namespace

// A hostile server's headers claim 250 MiB and send almost nothing after them: the client holds
// no more than the bytes that came.
TEST_F(NwTransport, AHeaderClaimingAHugePayloadCostsOnlyTheBytesThatCame)
{
    RawFrame claim;
    claim.length = 250u * 1024u * 1024u;
    claim.payload.assign(1000, 0x5A);
    ScriptedServer server;
    constexpr std::size_t CONNECTIONS = 2;
    for (std::size_t i = 0; i < CONNECTIONS; ++i)
        server.setScript(i, {ScriptStep::raw(claim.bytes())});
    const std::size_t before = residentBytes();
    std::vector<morvak_nw_handle> connections;
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        connections.push_back(connectTo(server.url()));
        ASSERT_NE(connections.back(), 0u);
        // The echo of this request follows the claim on the stream, so it only ends as more of
        // the claimed payload: by the time-out the client has read the header and what followed.
        EXPECT_EQ(requestAndWait(connections.back(), 0x400, {1, 2, 3}, 0.3).status, MORVAK_NW_ERROR_TIMEOUT);
    }
    const std::size_t after = residentBytes();
    EXPECT_LT(after, before + 64u * 1024u * 1024u) << "grew by " << (after - before) / 1024 << " KiB";
    for (morvak_nw_handle connection : connections)
        morvak_nw_connection_delete(connection);
}

// The buffers of incomplete frames of all connections share one budget, of which one server holds
// a quarter at most: a frame that would pass its server's share closes its connection, a frame
// within it arrives whole.
TEST_F(NwTransport, IncompleteFramesStayWithinTheSharedBudget)
{
    ASSERT_EQ(morvak_nw_test_set_frame_budget(0), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(morvak_nw_test_set_frame_budget(1024u * 1024u), MORVAK_NW_SUCCESS);
    struct Case {
        const char* name;
        uint32_t claimed;
        std::size_t sent;
        bool closes;
    } cases[] = {
        {"4 MiB claimed, 2 MiB sent", 4u << 20, 2u << 20, true},
        {"128 KiB whole", 128u << 10, 128u << 10, false},
        {"256 KiB whole: the server's share", 256u << 10, 256u << 10, false},
        {"512 KiB whole: above the server's share", 512u << 10, 512u << 10, true},
    };
    for (const Case& c : cases) {
        RawFrame frame;
        frame.command = 0x300;
        frame.length = c.claimed;
        frame.payload.resize(c.sent);
        for (std::size_t i = 0; i < c.sent; ++i)
            frame.payload[i] = static_cast<uint8_t>(i * 7);
        ScriptedServer server;
        server.setScript(0, {ScriptStep::raw(frame.bytes(), 20ms)});
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u) << c.name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
        ASSERT_TRUE(events.waitFor(1)) << c.name;
        const auto got = events.snapshot();
        if (c.closes) {
            EXPECT_EQ(got[0].event, MORVAK_NW_EVENT_CLOSED) << c.name;
        } else {
            EXPECT_EQ(got[0].event, MORVAK_NW_EVENT_MESSAGE) << c.name;
            EXPECT_EQ(got[0].payload, frame.payload) << c.name;
        }
        morvak_nw_connection_delete(connection);
    }
}

// A server that begins a frame and then sends nothing, or only a trickle, is closed at the frame's
// time limit; a frame in pieces with short pauses at a good rate arrives whole.
TEST_F(NwTransport, AFrameThatStallsOrTricklesClosesTheConnection)
{
    ASSERT_EQ(morvak_nw_test_set_time_scale(0.05), MORVAK_NW_SUCCESS); // stall 250 ms, grace 500 ms
    RawFrame frame;
    frame.command = 0x300;
    frame.payload.assign(4096, 0x6C);
    const std::vector<uint8_t> bytes = frame.bytes();
    const auto piece = [&](std::size_t from, std::size_t to, std::chrono::milliseconds delay) {
        return ScriptStep::raw({bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                bytes.begin() + static_cast<std::ptrdiff_t>(to)},
                               delay);
    };
    std::vector<ScriptStep> trickle {piece(0, 21, 0ms)};
    for (std::size_t at = 21; at < 21 + 60; ++at)
        trickle.push_back(piece(at, at + 1, 25ms)); // 40 bytes a second, for 1.5 s
    struct Case {
        const char* name;
        std::vector<ScriptStep> steps;
        bool closes;
    } cases[] = {
        {"half a header, then nothing", {piece(0, 10, 0ms)}, true},
        {"a payload that stops", {piece(0, 21 + 100, 0ms)}, true},
        {"a trickle", trickle, true},
        {"paused pieces",
         {piece(0, 2000, 0ms), piece(2000, 3000, 50ms), piece(3000, bytes.size(), 50ms)},
         false},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        server.setScript(0, c.steps);
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u) << c.name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
        ASSERT_TRUE(events.waitFor(1)) << c.name;
        const auto got = events.snapshot();
        EXPECT_EQ(got[0].event, c.closes ? MORVAK_NW_EVENT_CLOSED : MORVAK_NW_EVENT_MESSAGE) << c.name;
        if (!c.closes) {
            EXPECT_EQ(got[0].payload, frame.payload) << c.name;
        }
        morvak_nw_connection_delete(connection);
    }
}

// The rate is an average from the frame's first byte: 240 KiB sent at once buy 15 s at 16 KiB/s
// (3 s under the time scale), and a trickle after them, a byte every few milliseconds, cannot
// keep up, so the connection closes then: not at the grace time (2 s), nor the grace time later
// (5 s). Judged on the sending side's clock, which the frame's times cannot precede: the close
// comes no earlier than 3 s after the first byte was sent, and one reported less than 5 s after
// it came before the grace time after. A run in which the sender itself paused as long as the
// stall limit (which then closes the frame, as it should) proves nothing, nor one whose close was
// reported 5 s or more after the first byte (the report may have been held up): each is run again.
TEST_F(NwTransport, ABurstBuysAFrameTimeOnlyAtTheAverageRate)
{
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(morvak_nw_test_set_time_scale(0.2), MORVAK_NW_SUCCESS); // stall 1 s, grace 2 s
    constexpr auto STALL = 1s;
    constexpr auto GRACE = 2s;
    constexpr auto BOUGHT = 3s;
    RawFrame frame;
    frame.command = 0x300;
    frame.payload.assign(512u << 10, 0x6C);
    const std::vector<uint8_t> bytes = frame.bytes();
    constexpr std::size_t BURST = 21 + (240u << 10);
    const auto bound = Clock::now() + Morvak::Testing::HANG_GUARD;
    bool decided = false;
    int runs = 0;
    while (!decided && Clock::now() < bound) {
        ++runs;
        MorvakNwPeer::Listener listener;
        const morvak_nw_handle connection = connectTo(listener.url());
        ASSERT_NE(connection, 0u);
        const auto sender = listener.accept(Morvak::Testing::HANG_GUARD);
        ASSERT_TRUE(sender);
        EventRecorder events;
        morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
        const auto start = Clock::now();
        ASSERT_TRUE(sender->sendRaw(std::span<const uint8_t>(bytes.data(), BURST)));
        // The longest the receiving side may have gone without a byte: from a send's start to the
        // next one's end.
        auto lastStart = start;
        auto longestPause = Clock::now() - start;
        for (std::size_t at = BURST; events.snapshot().empty() && Clock::now() < bound && at < bytes.size();
             ++at) {
            std::this_thread::sleep_for(5ms);
            const auto sending = Clock::now();
            sender->sendRaw(std::span<const uint8_t>(&bytes[at], 1)); // fails once the connection is closed
            longestPause = std::max(longestPause, Clock::now() - lastStart);
            lastStart = sending;
        }
        const auto reported = Clock::now() - start;
        ASSERT_FALSE(events.snapshot().empty());
        EXPECT_EQ(events.snapshot()[0].event, MORVAK_NW_EVENT_CLOSED);
        if (longestPause < STALL) {
            EXPECT_GE(reported, BOUGHT);
            decided = reported < BOUGHT + GRACE;
        }
        morvak_nw_connection_delete(connection);
    }
    RecordProperty("runs", runs);
    EXPECT_TRUE(decided) << "no close was reported within the grace time after the bought time";
}

// The reader of a large frame waits for many bytes at once (not woken at every segment): a frame
// that comes in pieces with pauses between them still arrives whole, and one cut off part-way
// still ends the connection at once, wherever the cut falls against what the reader waits for.
TEST_F(NwTransport, ALargeFrameInPausedPiecesArrivesWholeAndOneCutOffEndsTheConnection)
{
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t HEADER = 21;
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> pieces; // bytes of the frame sent before each pause
        bool cut;                        // closed after the pieces instead of sent whole
    } cases[] = {
        {"2 MiB in three pieces", 2048 * KiB, {HEADER + 100 * KiB, 900 * KiB}, false},
        {"2 MiB cut after 300 KiB", 2048 * KiB, {HEADER + 300 * KiB}, true},
        {"2 MiB cut after 1 MiB", 2048 * KiB, {HEADER + 1024 * KiB}, true},
        {"100 KiB in two pieces", 100 * KiB, {HEADER + 10}, false},
    };
    for (const Case& c : cases) {
        RawFrame frame;
        frame.command = 0x301;
        frame.payload.resize(c.length);
        for (std::size_t i = 0; i < c.length; ++i)
            frame.payload[i] = static_cast<uint8_t>(i * 13 + i / 4096);
        const std::vector<uint8_t> bytes = frame.bytes();
        std::vector<ScriptStep> script;
        std::size_t sent = 0;
        for (std::size_t piece : c.pieces) {
            script.push_back(ScriptStep::raw({bytes.begin() + static_cast<std::ptrdiff_t>(sent),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(sent + piece)},
                                             30ms));
            sent += piece;
        }
        if (c.cut)
            script.push_back(ScriptStep::close(30ms));
        else
            script.push_back(
                ScriptStep::raw({bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end()}, 30ms));
        ScriptedServer server;
        server.setScript(0, script);
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u) << c.name;
        EventRecorder events;
        morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
        ASSERT_TRUE(events.waitFor(1)) << c.name;
        const auto got = events.snapshot();
        if (c.cut) {
            EXPECT_EQ(got[0].event, MORVAK_NW_EVENT_CLOSED) << c.name;
        } else {
            EXPECT_EQ(got[0].event, MORVAK_NW_EVENT_MESSAGE) << c.name;
            EXPECT_EQ(got[0].command, 0x301u) << c.name;
            EXPECT_TRUE(got[0].payload == frame.payload) << c.name;
        }
        morvak_nw_connection_delete(connection);
    }
}

TEST_F(NwTransport, ReplyCutInsideItsPayloadClosesAndFailsTheWaiter)
{
    for (std::size_t cut : {std::size_t {10}, std::size_t {21}, std::size_t {25}}) {
        ScriptedServer server;
        server.setScript(0, {ScriptStep::cutReply(0x40D, std::vector<uint8_t>(16, 7), cut)});
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u);
        EXPECT_EQ(requestAndWait(connection, 0x40D, {}).status, MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED)
            << cut;
        morvak_nw_connection_delete(connection);
    }
}

TEST_F(NwTransport, HandlesArgumentsAndTimeOutsAreChecked)
{
    ScriptedServer server;
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    Message request(0x400);
    morvak_nw_handle reply = 0;
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(morvak_nw_connection_send_message_and_wait_for_response(connection, request.handle(),
                                                                          &reply, bad),
                  MORVAK_NW_ERROR_INVALID_ARGUMENT)
            << bad;
    EXPECT_EQ(
        morvak_nw_connection_send_message_and_wait_for_response(connection, request.handle(), nullptr, 1.0),
        MORVAK_NW_ERROR_NULLPTR);
    // A message handle is no connection, and the other way round.
    EXPECT_EQ(morvak_nw_connection_send_message(request.handle(), request.handle()),
              MORVAK_NW_ERROR_INVALID_HANDLE);
    uint32_t command = 0;
    EXPECT_EQ(morvak_nw_message_command(connection, &command), MORVAK_NW_ERROR_INVALID_HANDLE);
    EXPECT_EQ(morvak_nw_message_command(request.handle(), nullptr), MORVAK_NW_ERROR_NULLPTR);
    EXPECT_EQ(morvak_nw_connection_set_event_callback(0, nullptr, nullptr), MORVAK_NW_ERROR_INVALID_HANDLE);

    morvak_nw_handle message = 0;
    EXPECT_EQ(morvak_nw_message_new_request(0x10000, 0, nullptr, &message), MORVAK_NW_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_nw_message_new_request(1, 4, nullptr, &message), MORVAK_NW_ERROR_NULLPTR);
    ASSERT_EQ(morvak_nw_test_set_frame_cap(8), MORVAK_NW_SUCCESS);
    const uint8_t nine[9] {};
    EXPECT_EQ(morvak_nw_message_new_request(1, 9, nine, &message), MORVAK_NW_ERROR_MESSAGE_TOO_LARGE);
    const void* data = &message;
    EXPECT_EQ(morvak_nw_message_data(request.handle(), &data), MORVAK_NW_SUCCESS);
    EXPECT_EQ(data, nullptr);

    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_ERROR_INVALID_HANDLE); // stale
    EXPECT_EQ(morvak_nw_connection_send_message(connection, request.handle()),
              MORVAK_NW_ERROR_INVALID_HANDLE);
}

TEST_F(NwTransport, LastFiniClosesConnectionsAndFailsWaiters)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::silence(0x404)});
    const morvak_nw_handle connection = connectTo(server.url());
    ASSERT_NE(connection, 0u);
    EventRecorder events;
    morvak_nw_connection_set_event_callback(connection, &EventRecorder::callback, &events);
    std::atomic<int32_t> status {1};
    std::thread waiter([&] { status = requestAndWait(connection, 0x404, {}).status; });
    ASSERT_TRUE(server.waitForArrivals(1));
    morvak_nw_fini();
    waiter.join();
    EXPECT_EQ(status.load(), MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.snapshot()[0].event, MORVAK_NW_EVENT_CLOSED);
    EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
    morvak_nw_init();
}

// The last fini leaves none of the library's descriptors open once every handle is deleted: the
// I/O thread's polling descriptors go with it, through several init and fini rounds, after a
// connection that carried a request, an attempt that was refused and a discovery client.
TEST_F(NwTransport, TheLastFiniLeavesNoDescriptorOpen)
{
    const uint16_t refused = closedPort();
    morvak_nw_fini(); // the fixture's init
    const int before = openDescriptors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        morvak_nw_init();
        {
            ScriptedServer server; // its sockets are gone with it
            server.setScript(0, {ScriptStep::reply(0x401, {1})});
            const morvak_nw_handle connection = connectTo(server.url());
            ASSERT_NE(connection, 0u);
            const Reply reply = requestAndWait(connection, 0x401, {});
            EXPECT_EQ(reply.status, MORVAK_NW_SUCCESS);
            morvak_nw_message_delete(reply.handle);
            ConnectReport report;
            const std::string url = "127.0.0.1:" + std::to_string(refused);
            ASSERT_EQ(morvak_nw_client_connect_legacy(url.c_str(), &ConnectReport::callback, &report,
                                                      &report.handle, 0),
                      MORVAK_NW_SUCCESS);
            EXPECT_EQ(report.wait(), MORVAK_NW_ERROR_CONNECTION_REFUSED);
            const morvak_nw_discovery_client_settings settings {"NVSRV", 0};
            morvak_nw_handle client = 0;
            ASSERT_EQ(morvak_nw_discovery_client_new(&settings, &client), MORVAK_NW_SUCCESS);
            EXPECT_EQ(morvak_nw_discovery_client_delete(client), MORVAK_NW_SUCCESS);
            EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
            ASSERT_TRUE(server.waitClosedByClient(0));
        }
        EXPECT_GT(openDescriptors(), before); // the library's own, while it runs
        morvak_nw_fini();
        EXPECT_EQ(openDescriptors(), before);
    }
    morvak_nw_init(); // for the fixture's fini
}

// The scripted server keeps nothing of a connection that has ended, neither its descriptor nor
// its thread: a racing test makes as many connections as its machine is fast enough for, tens of
// thousands on a quick one, and all of them kept would reach the process's descriptor limit, after
// which the test's own next connect fails.
TEST_F(NwTransport, TheScriptedServerKeepsNothingOfAConnectionThatEnded)
{
    constexpr std::size_t CONNECTIONS = 64;
    ScriptedServer server;
    const int before = openDescriptors();
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.port());
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
        ASSERT_TRUE(server.waitClosedByClient(i)) << i;
    }
    EXPECT_EQ(server.connectionsAccepted(), CONNECTIONS);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(Morvak::Testing::eventually([&] { return server.threadsHeld() == 0; }));
}

// A connection deleted on one thread while the last fini runs on another: whichever comes first,
// its socket is closed and the fini ends (the delete took the connection off the list the fini
// closes, and then could no longer post its close to the I/O thread, which waited on the open
// socket for ever). The two race over many rounds; a hang ends the process.
TEST_F(NwTransport, AConnectionDeletedWhileTheLastFiniRunsIsClosedAndTheFiniEnds)
{
    constexpr int ROUNDS = 300;
    ScriptedServer server;
    for (int round = 0; round < ROUNDS; ++round)
        server.setScript(std::size_t(round), {ScriptStep::silence(0x404)});
    for (int round = 0; round < ROUNDS; ++round) {
        const morvak_nw_handle connection = connectTo(server.url());
        ASSERT_NE(connection, 0u);
        std::atomic<int> ready {0};
        std::atomic<bool> go {false};
        const auto together = [&] {
            ++ready;
            while (!go)
                std::this_thread::yield();
        };
        Watchdog watchdog(30s, "a delete racing the last fini");
        std::thread deleter([&] {
            together();
            EXPECT_EQ(morvak_nw_connection_delete(connection), MORVAK_NW_SUCCESS);
        });
        std::thread finisher([&] {
            together();
            EXPECT_EQ(morvak_nw_fini(), 0u);
        });
        while (ready < 2)
            std::this_thread::yield();
        go = true;
        deleter.join();
        finisher.join();
        morvak_nw_init();
        ASSERT_TRUE(server.waitClosedByClient(std::size_t(round)));
    }
}
