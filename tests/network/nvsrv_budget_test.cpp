// The instrument server program held to its budget table (the README's): every request it
// answers, from the server's own list of them (budget.h), held to the dispatch, and each driven
// into its wait a thousand times from one address while a client of another address is served,
// the server's threads, descriptors and memory staying within the table; an open waiting for an
// instrument's holder; and the entries of addresses that have left.
#include "libmorvakhw.h"

#include "budget.h"
#include "peer.h"

#include "frame.h"
#include "nw_peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvsrv_peer_fixture.h"
#include "nvsrv_wire_client.h"

namespace {

using namespace NvsrvPeerTest;
namespace Budget = Nvsrv::Budget;
namespace Wire = Nvsrv::Wire;

constexpr int32_t NOT_SUPPORTED = 6;

// The most threads, descriptors and resident bytes a process had while it was watched.
class Watch {
public:
    explicit Watch(const PeerProcess& process) : m_process(process)
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~Watch()
    {
        m_stop = true;
        m_thread.join();
    }
    void sample()
    {
        m_threads = std::max(m_threads.load(), m_process.threads());
        m_descriptors = std::max(m_descriptors.load(), openDescriptors(m_process.pid()));
        m_resident = std::max(m_resident.load(), m_process.residentBytes());
    }
    std::size_t threads() const { return m_threads; }
    std::size_t descriptors() const { return m_descriptors; }
    std::size_t resident() const { return m_resident; }

private:
    const PeerProcess& m_process;
    std::atomic<std::size_t> m_threads {0}, m_descriptors {0}, m_resident {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The serial numbers of the served device list, in its order.
std::vector<uint32_t> servedSerials(Client& control)
{
    const auto list = control.request(Wire::DEVICE_LIST);
    std::vector<uint32_t> serials;
    if (!isReply(list))
        return serials;
    // One record a block, its serial number first.
    Wire::Reader in(list->payload);
    while (in.remaining() > 0)
        serials.push_back(in.block().u32());
    return serials;
}

// A verify of `count` sample rates: its reply carries eight bytes a rate.
Bytes verifyRates(uint32_t count)
{
    Wire::Writer out;
    out.u32(count);
    for (uint32_t i = 0; i < count; ++i)
        out.f64(1e6);
    out.u8(1); // block
    out.u8(0);
    out.u8(8);
    out.u32(0); // no channels named
    return out.bytes();
}

// The descriptors of one address's connections that are no session: those waiting for their first
// request, the refused ones lingering (at most their cap),
// and the connections of sessions that ended since that thread last joined them (at most those
// it admitted in one pass: the waiting ones and a burst of accepted ones).
std::size_t descriptorsBeyondSessions(const Nvsrv::PeerLimits& limits)
{
    constexpr std::size_t ACCEPTED_A_PASS = 64;
    return limits.connectionsPerAddress + 2 * (limits.waiting + ACCEPTED_A_PASS);
}

Bytes frame(uint16_t command, uint32_t id, const Bytes& payload = {})
{
    MorvakNw::FrameHeader header;
    header.kind = MorvakNw::FrameKind::Request;
    header.command = command;
    header.requestId = id;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    return MorvakNw::encodeFrame(header, payload);
}

// Scenario: an address opens the served oscilloscope on a device connection, asks a verify of
// 1,048,576 sample rates (an 8 MiB reply, beyond the room of its queue), reads nothing and shuts
// its sending side: its session waits for room it never gets. Then the address opens the same
// instrument 1,000 times on new connections, reading nothing. One open at a time waits for an
// instrument, the holder whose client has closed is ended for it, and opens in progress are
// capped per address: every open is answered well before an open's wait could end, and the
// server's threads and descriptors stay within the table's rows while a client of another
// address is served.
TEST(BudgetLimits, OpensOfAnInstrumentWhoseHolderHasClosedWaitOneAtATime)
{
    constexpr uint32_t ATTACKER = 0x7F090001;
    constexpr int OPENS = 1000;
    PeerProcess process({"--port", "0", "--demo", "22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    Client other(0x7F000002, port);
    const std::vector<uint32_t> serials = servedSerials(other);
    ASSERT_FALSE(serials.empty());
    const std::size_t threads = process.threads();
    const std::size_t descriptors = openDescriptors(process.pid());
    Watch watch(process);

    Client holder(ATTACKER, port);
    ASSERT_TRUE(isReply(holder.request(Wire::OPEN_OSCILLOSCOPE, openRequest(serials[0]))));
    ASSERT_TRUE(
        holder.connection().sendRaw(frame(Wire::Scope::VERIFY_SAMPLE_RATES, 99, verifyRates(1u << 20))));
    ::shutdown(holder.connection().descriptor(), SHUT_WR);

    std::vector<int> opens;
    const auto start = Clock::now();
    for (int i = 0; i < OPENS; ++i) {
        const int fd = connectFrom(ATTACKER, port);
        ASSERT_GE(fd, 0) << i;
        const Bytes open = frame(Wire::OPEN_OSCILLOSCOPE, 1, openRequest(serials[0]));
        ASSERT_EQ(::send(fd, open.data(), open.size(), MSG_NOSIGNAL), static_cast<ssize_t>(open.size()));
        opens.push_back(fd);
    }
    // Each is answered (an open, "in use" or "busy") and closed by the server. What tells the
    // bound from its absence is the threads (one open waiting, not every one); the answers are
    // only waited for, however slow the machine.
    std::size_t answered = 0;
    while (answered + 1 < opens.size() && Clock::now() - start < 60s) {
        answered = static_cast<std::size_t>(std::count_if(opens.begin(), opens.end(), closedByServer));
        std::this_thread::sleep_for(20ms);
    }
    RecordProperty("opens_answered", static_cast<int>(answered));
    // The first open takes the instrument and holds it (it does not close): it is the one left.
    EXPECT_GE(answered, opens.size() - 1);
    EXPECT_TRUE(isReply(other.request(Wire::SERVER_HELLO)));
    watch.sample();
    const Nvsrv::PeerLimits limits;
    RecordProperty("threads_added", static_cast<int>(watch.threads() - threads));
    RecordProperty("descriptors_added", static_cast<int>(watch.descriptors() - descriptors));
    // The holder's instrument, and the opens of the address in progress.
    EXPECT_LE(watch.threads(), threads + Budget::THREADS_AN_INSTRUMENT * (1 + limits.opening));
    // Those, and the address's connections that are no session.
    EXPECT_LE(watch.descriptors(), descriptors + 1 + limits.opening + descriptorsBeyondSessions(limits));
    for (int fd : opens)
        ::close(fd);
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

// Scenario: a client opens the served oscilloscope, asks one verify of as many sample rates as a
// request may carry (about 2 M: a 16 MiB reply, four times the room of its queue) and reads
// nothing. The server holds its queue's bound, the room and that reply, and no more once it is
// answered; while answering, the request and the rates being verified beside it.
TEST(BudgetLimits, AVerifyOfTwoMillionRatesHeldUnreadStaysWithinTheDeviceQueueBound)
{
    const Nvsrv::PeerLimits limits;
    PeerProcess process({"--port", "0", "--demo", "22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    Client other(0x7F000002, port);
    const std::vector<uint32_t> serials = servedSerials(other);
    ASSERT_FALSE(serials.empty());
    Client device(0x7F0C0001, port);
    ASSERT_TRUE(isReply(device.request(Wire::OPEN_OSCILLOSCOPE, openRequest(serials[0]))));
    const std::size_t resident = process.residentBytes();
    // The most rates a request may carry: its count, the rates and the settings after them.
    const auto count = static_cast<uint32_t>((limits.requestLimit - 4 - 3 - 4) / 8);
    const Bytes question = verifyRates(count);
    ASSERT_LE(question.size(), limits.requestLimit);
    ASSERT_TRUE(device.connection().sendRaw(frame(Wire::Scope::VERIFY_SAMPLE_RATES, 7, question)));
    // A request after it stays unread while the reply waits: its answer cannot be told from
    // outside, so the server's memory is watched until it has settled.
    ASSERT_TRUE(device.connection().sendRaw(frame(Wire::Scope::IS_FORCE_TRIGGERED, 8)));
    std::size_t held = 0;
    const auto deadline = Clock::now() + 20s;
    for (int settled = 0; settled < 10 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = process.residentBytes();
        settled = now == held ? settled + 1 : 0;
        held = now;
    }
    const std::size_t peak = process.residentPeakBytes();
    RecordProperty("held_kib", static_cast<int>((held - std::min(held, resident)) >> 10));
    RecordProperty("peak_kib", static_cast<int>((peak - std::min(peak, resident)) >> 10));
    EXPECT_TRUE(isReply(other.request(Wire::SERVER_HELLO)));
    if (RESIDENT_MEMORY_TELLS) {
        const std::size_t bound = Budget::queueBound(Nvsrv::Outbox::DEVICE, limits.requestLimit);
        EXPECT_LE(held, resident + bound + 2 * MiB) << "held beyond the queue's bound";
        // The request, the rates being verified and the reply.
        EXPECT_LE(peak, resident + 3 * limits.requestLimit + 4 * MiB)
            << "beyond the request, its rates and the reply";
    }
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

// The answers of one connection to `count` requests sent in one go, by request id (each reply,
// error reply or none).
std::map<uint32_t, Received> answers(Client& client, const std::vector<Bytes>& requests,
                                     std::chrono::milliseconds bound)
{
    std::map<uint32_t, Received> got;
    std::thread reader([&] {
        const auto deadline = Clock::now() + bound;
        while (got.size() < requests.size() && Clock::now() < deadline && !client.connection().ended())
            if (auto reply = client.connection().receive(100ms))
                if (reply->kind != MorvakNw::FrameKind::Unsolicited)
                    got.emplace(reply->id, std::move(*reply));
    });
    Bytes batch;
    for (const Bytes& request : requests) {
        batch.insert(batch.end(), request.begin(), request.end());
        if (batch.size() > (256u << 10)) {
            client.connection().sendRaw(batch);
            batch.clear();
        }
    }
    client.connection().sendRaw(batch);
    reader.join();
    return got;
}

// Every command a connection can carry, on every road: those of the server's list of requests
// (budget.h) are answered as the road's own (a reply, or an error other than "not supported"),
// and every other is answered "not supported". So the list the budget tests drive is the whole
// surface of the dispatch.
TEST(BudgetLimits, TheListOfRequestsIsTheWholeSurfaceOfTheDispatch)
{
    PeerProcess process({"--port", "0", "--demo", "22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    Client control(INADDR_LOOPBACK, port);
    const std::vector<uint32_t> serials = servedSerials(control);
    ASSERT_FALSE(serials.empty());
    const std::pair<Budget::Road, uint16_t> roads[] = {{Budget::Road::Control, Wire::SERVER_HELLO},
                                                       {Budget::Road::Oscilloscope, Wire::OPEN_OSCILLOSCOPE},
                                                       {Budget::Road::Generator, Wire::OPEN_GENERATOR}};
    for (const auto& [road, first] : roads) {
        SCOPED_TRACE(static_cast<int>(road));
        Client client(INADDR_LOOPBACK, port);
        const auto opened
            = client.request(first, first == Wire::SERVER_HELLO ? Bytes {} : openRequest(serials[0]));
        ASSERT_TRUE(isReply(opened));
        std::set<uint16_t> listed;
        for (const Budget::RequestKind& kind : Budget::REQUESTS)
            if (kind.road == road)
                listed.insert(kind.command);
        std::vector<Bytes> requests;
        for (uint32_t command = 0; command <= 0xFFFF; ++command)
            requests.push_back(frame(static_cast<uint16_t>(command), command + 1));
        const std::map<uint32_t, Received> got = answers(client, requests, 60s);
        ASSERT_EQ(got.size(), requests.size());
        std::vector<uint16_t> wrong;
        for (const auto& [id, reply] : got) {
            const auto command = static_cast<uint16_t>(id - 1);
            if (isErrorWith(reply, NOT_SUPPORTED) == (listed.count(command) != 0))
                wrong.push_back(command);
        }
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " commands answered against the list, the first "
                                   << (wrong.empty() ? 0 : wrong.front());
    }
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

// A block measurement of `length` samples on both channels of the demo oscilloscope that ends at
// once (trigger time-out 0), with more "none" trigger elements than it has (the rest is not read).
Bytes blockStart(uint64_t length)
{
    Wire::Writer settings;
    for (uint8_t byte : {1, 255, 255, 0}) // block mode, no clock source or output, resolution kept
        settings.u8(byte);
    settings.f64(1e7); // fast: a long record does not take long
    settings.u64(length);
    settings.u32(1);
    for (int i = 0; i < 6; ++i) // pre-sample ratio, its flag, time-out, delay, clock frequencies
        i == 1 ? settings.u64(0) : settings.f64(0.0);
    settings.u8(0);
    Wire::Writer message;
    message.block(settings);
    for (int ch = 0; ch < 2; ++ch) {
        Wire::Writer channel;
        for (uint8_t byte : {1, 255})
            channel.u8(byte);
        channel.f64(0.0);
        channel.u8(0);
        channel.u8(255);
        for (double value : {0.5, 0.5, 0.1, 0.1})
            channel.f64(value);
        channel.u8(255);
        for (int i = 0; i < 3; ++i)
            channel.f64(0.0);
        message.block(channel);
    }
    for (int i = 0; i < 32; ++i) {
        message.u32(2);
        message.u8(0);
        message.u8(255);
    }
    return message.bytes();
}

// Block data of the whole record, both channels.
Bytes wholeRecord()
{
    Wire::Writer request;
    request.u32(0);
    request.u32(0xFFFFFFFF);
    request.u16(2);
    request.u32(2);
    request.u8(0xC0);
    return request.bytes();
}

// Measures a block on an opened oscilloscope and waits for its data to be ready: the reply to the
// start and the data's description, in either order (a short block may be ready before the reply).
bool measure(Client& scope, uint64_t length, uint32_t id)
{
    if (!scope.connection().sendRaw(frame(Wire::Scope::START, id, blockStart(length))))
        return false;
    bool started = false, ready = false;
    const auto deadline = Clock::now() + HANG_GUARD;
    while (!(started && ready) && Clock::now() < deadline && !scope.connection().ended())
        if (auto got = scope.connection().receive(100ms)) {
            if (got->kind == MorvakNw::FrameKind::Unsolicited)
                ready = ready || got->command == Wire::Scope::CHANNEL_CONFIGURATION;
            else if (got->id == id)
                started = isReply(got);
        }
    return started && ready;
}

// A thousand requests of one kind from one address, none of whose answers is read, each on the
// road of its kind: for a request answered on a served connection, in one go on one connection
// (its replies wait for room; block data, of a record measured, waits in its send); for an open, each on a
// connection of its own that shuts its sending side once sent (so each finds the holder before it closing: an
// open waiting for it). The connections stay until the test ends, so what every kind holds adds up.
TEST(BudgetLimits, EachRequestKindDrivenIntoItsWaitAThousandTimesStaysWithinTheTable)
{
    constexpr uint32_t ATTACKER = 0x7F0B0001;
    constexpr int TIMES = 1000;
    // The record block data is asked of: two channels of two-byte samples.
    constexpr uint64_t BLOCK_LENGTH = 100'000;
    constexpr std::size_t BLOCK_BYTES = 2 * 2 * BLOCK_LENGTH;
    PeerProcess process({"--port", "0", "--demo", "22,22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    Client other(0x7F000002, port);
    const std::vector<uint32_t> serials = servedSerials(other);
    ASSERT_EQ(serials.size(), 2u);
    const Nvsrv::PeerLimits limits;
    const std::size_t threads = process.threads();
    const std::size_t descriptors = openDescriptors(process.pid());
    const std::size_t resident = process.residentBytes();
    Watch watch(process);

    std::vector<std::unique_ptr<Client>> held; // the attacker's control connections
    std::unique_ptr<Client> device;            // and its device connection of the moment
    std::size_t controls = 0;
    std::size_t heldBytes = 0; // what the table lets the connections held queue
    std::vector<int> openers;
    for (const Budget::RequestKind& kind : Budget::REQUESTS) {
        SCOPED_TRACE(kind.command);
        if (kind.road == Budget::Road::Open) {
            // The first instrument, on connections of their own.
            for (int i = 0; i < TIMES; ++i) {
                const int fd = connectFrom(ATTACKER, port);
                ASSERT_GE(fd, 0);
                const Bytes open = frame(kind.command, 1, openRequest(serials[0]));
                ASSERT_EQ(::send(fd, open.data(), open.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(open.size()));
                ::shutdown(fd, SHUT_WR);
                openers.push_back(fd);
            }
            // Every one is answered and closed in the end (the last holder's client has closed
            // too); until then the address's opens in progress are at their cap, and its next
            // open would hear "busy".
            const auto start = Clock::now();
            std::vector<int> open = {openers.end() - TIMES, openers.end()};
            while (!open.empty() && Clock::now() - start < 60s) {
                std::erase_if(open, closedByServer);
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_TRUE(open.empty()) << open.size() << " opens unanswered";
        } else {
            auto client = std::make_unique<Client>(ATTACKER, port);
            if (kind.road == Budget::Road::Control) {
                ASSERT_TRUE(isReply(client->request(Wire::SERVER_HELLO)));
                ++controls;
                heldBytes += Budget::queueBound(Nvsrv::Outbox::CONTROL, 0)
                    + Nvsrv::entryListLimit(Nvsrv::EntryLimits {});
            } else {
                // The second instrument, one connection at a time: the one before is closed.
                device.reset();
                const uint16_t open = kind.road == Budget::Road::Oscilloscope ? Wire::OPEN_OSCILLOSCOPE
                                                                              : Wire::OPEN_GENERATOR;
                ASSERT_TRUE(isReply(client->request(open, openRequest(serials[1]))));
                // Block data is sent only of a record measured: one is there before it is asked for.
                if (kind.wait == Budget::Wait::BlockSend) {
                    ASSERT_TRUE(isReply(client->request(Wire::Scope::INFORMATION)));
                    ASSERT_TRUE(measure(*client, BLOCK_LENGTH, 1));
                }
            }
            Bytes requests;
            for (int i = 0; i < TIMES; ++i) {
                const Bytes payload = kind.command == Wire::ENTRY_SET
                    ? entrySet("entry " + std::to_string(i), "value")
                    : kind.wait == Budget::Wait::BlockSend ? wholeRecord()
                                                           : Bytes {};
                const Bytes request = frame(kind.command, 1000 + i, payload);
                requests.insert(requests.end(), request.begin(), request.end());
            }
            ASSERT_TRUE(client->connection().sendRaw(requests));
            if (kind.wait == Budget::Wait::BlockSend) {
                // It reached its wait: what the client finds first is the block, whole.
                std::optional<Received> first;
                while ((first = client->connection().receive(HANG_GUARD))
                       && first->kind == MorvakNw::FrameKind::Unsolicited) { }
                ASSERT_TRUE(first.has_value());
                EXPECT_TRUE(isReply(first) && first->id == 1000 && first->payload.size() >= BLOCK_BYTES)
                    << "block data asked " << TIMES
                    << " times was not sent: " << static_cast<int>(first->kind) << ", "
                    << first->payload.size() << " bytes";
            }
            if (kind.road == Budget::Road::Control)
                held.push_back(std::move(client));
            else
                device = std::move(client);
        }
        // A client of another address is served meanwhile.
        EXPECT_TRUE(isReply(other.request(Wire::SERVER_HELLO)));
        watch.sample();
        // The attacker's control sessions, the instrument it holds and the one its opens take in
        // turn, an open of each waiting, and its opens in progress.
        const std::size_t threadBound = threads + Budget::THREADS_A_SESSION * controls
            + Budget::THREADS_AN_INSTRUMENT * (2 + 2 + limits.opening);
        EXPECT_LE(watch.threads(), threadBound);
        // Those, and the address's connections that are no session.
        EXPECT_LE(watch.descriptors(),
                  descriptors + controls + 2 + 2 + limits.opening + descriptorsBeyondSessions(limits));
        if (RESIDENT_MEMORY_TELLS) {
            // The queues of the connections held, a device connection's with the largest reply,
            // the request it answers, and the allocator's slack.
            EXPECT_LE(watch.resident(),
                      resident + heldBytes + Budget::queueBound(Nvsrv::Outbox::DEVICE, limits.requestLimit)
                          + limits.requestLimit + 16 * MiB);
        }
    }
    RecordProperty("threads_added", static_cast<int>(watch.threads() - threads));
    RecordProperty("descriptors_added", static_cast<int>(watch.descriptors() - descriptors));
    RecordProperty("resident_added_kib", static_cast<int>((watch.resident() - resident) >> 10));
    for (int fd : openers)
        ::close(fd);
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

// Scenario: a client opens the first demo oscilloscope, measures large blocks and asks for each
// whole, again and again, reading none of the replies: its session's thread waits in sending the
// block data, from the record itself. Meanwhile a client of another address lists the instruments,
// measures on the second and reads its data. The server makes no thread or descriptor for the
// unread data and holds no copy of it; once the client goes, its instrument is free again and the
// server is back to what it had before.
TEST(BudgetLimits, BlockDataToAClientThatDoesNotReadHoldsTheRecordOnlyAndIsFreedWhenItGoes)
{
    constexpr uint64_t LENGTH = 1'000'000; // the demo's samples are two bytes: 4 MB a block
    constexpr int TIMES = 200;
    PeerProcess process({"--port", "0", "--demo", "22,22"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    Client other(0x7F000003, port);
    const std::vector<uint32_t> serials = servedSerials(other);
    ASSERT_EQ(serials.size(), 2u);
    Client otherScope(0x7F000003, port);
    ASSERT_TRUE(isReply(otherScope.request(Wire::OPEN_OSCILLOSCOPE, openRequest(serials[1]))));
    ASSERT_TRUE(isReply(otherScope.request(Wire::Scope::INFORMATION)));
    const std::size_t threadsBefore = process.threads();
    const std::size_t descriptorsBefore = openDescriptors(process.pid());

    auto reader = std::make_unique<Client>(0x7F000002, port);
    ASSERT_TRUE(isReply(reader->request(Wire::OPEN_OSCILLOSCOPE, openRequest(serials[0]))));
    ASSERT_TRUE(isReply(reader->request(Wire::Scope::INFORMATION)));
    // Two blocks read whole: the record and the spare the next block is read into are the
    // instrument's own, before any is left unread.
    std::size_t blockBytes = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(measure(*reader, LENGTH, 100 + i));
        const auto data = reader->request(Wire::Scope::GET_DATA, wholeRecord());
        ASSERT_TRUE(isReply(data));
        blockBytes = data->payload.size();
    }
    ASSERT_GT(blockBytes, 2 * MiB);
    const std::size_t threads = process.threads();
    const std::size_t descriptors = openDescriptors(process.pid());
    const std::size_t resident = process.residentBytes();
    Watch watch(process);

    // Measure and fetch, again and again, in one go and never read.
    Bytes requests;
    for (int i = 0; i < TIMES; ++i) {
        const Bytes start = frame(Wire::Scope::START, 1000 + 2 * i, blockStart(LENGTH));
        const Bytes data = frame(Wire::Scope::GET_DATA, 1001 + 2 * i, wholeRecord());
        requests.insert(requests.end(), start.begin(), start.end());
        requests.insert(requests.end(), data.begin(), data.end());
    }
    ASSERT_TRUE(reader->connection().sendRaw(requests));

    // The other address is served throughout: it lists, measures and reads its data.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(servedSerials(other).size(), 2u) << i;
        ASSERT_TRUE(measure(otherScope, 1000, 100 + i)) << i;
        const auto data = otherScope.request(Wire::Scope::GET_DATA, wholeRecord());
        EXPECT_TRUE(isReply(data)) << i;
    }
    watch.sample();
    RecordProperty("block_kib", static_cast<int>(blockBytes >> 10));
    RecordProperty("threads_without_it", static_cast<int>(threadsBefore));
    RecordProperty("descriptors_without_it", static_cast<int>(descriptorsBefore));
    RecordProperty("threads", static_cast<int>(threads));
    RecordProperty("threads_most", static_cast<int>(watch.threads()));
    RecordProperty("descriptors", static_cast<int>(descriptors));
    RecordProperty("descriptors_most", static_cast<int>(watch.descriptors()));
    RecordProperty("resident_kib", static_cast<int>(resident >> 10));
    RecordProperty("resident_most_kib", static_cast<int>(watch.resident() >> 10));
    // No thread and no descriptor for the data waiting to be sent (the other's measurement may
    // hold one for a moment); no copy of a block.
    constexpr std::size_t A_MEASUREMENTS_OWN = 2;
    EXPECT_LE(watch.threads(), threads + A_MEASUREMENTS_OWN);
    EXPECT_LE(watch.descriptors(), descriptors + A_MEASUREMENTS_OWN);
    if (RESIDENT_MEMORY_TELLS) {
        EXPECT_LT(watch.resident(), resident + blockBytes / 2) << "a block copied";
    }

    // The client goes: its instrument is free for another, and the server is back to what it had.
    reader.reset();
    Client next(0x7F000003, port);
    const auto deadline = Clock::now() + HANG_GUARD;
    bool opened = false;
    while (!opened && Clock::now() < deadline) {
        opened = isReply(next.request(Wire::OPEN_OSCILLOSCOPE, openRequest(serials[0])));
        if (!opened)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(opened) << "the instrument still held";
    // next's threads and descriptors stand in for the ones the client had.
    while ((process.threads() > threads || openDescriptors(process.pid()) > descriptors)
           && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(process.threads(), threads);
    EXPECT_LE(openDescriptors(process.pid()), descriptors);
    RecordProperty("threads_after", static_cast<int>(process.threads()));
    RecordProperty("descriptors_after", static_cast<int>(openDescriptors(process.pid())));
    RecordProperty("resident_after_kib", static_cast<int>(process.residentBytes() >> 10));
    EXPECT_GT(threads, threadsBefore);
    EXPECT_GT(descriptors, descriptorsBefore);
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

class BudgetTest : public PeerTest { };

// Scenario: eight addresses fill the entry table (32 entries each) while the library's host is
// connected; its set is refused and says why through the status (a full table: unsuccessful; a
// text longer than the server stores: an invalid value). The eight leave: once they have had no
// session for the keep time their entries go, and the host's set is stored.
TEST_F(BudgetTest, EntriesOfAddressesThatHaveLeftGoAndARefusedSetSaysWhy)
{
    PeerProcess process({"--port", "0", "--test-limits", "entry_keep_ms=300"});
    const uint16_t port = process.readPort("listening on ");
    ASSERT_NE(port, 0);
    const uint32_t server = connect("127.0.0.1:" + std::to_string(port));
    struct TextPair {
        const char* first;
        const char* second;
    };
    const auto set = [&](const std::string& first, uint8_t& done) {
        const TextPair pair {first.c_str(), "value"};
        uint32_t length = 1;
        done = 0xFF;
        return morvak_hw_object_io(server, 0x90005, &pair, sizeof pair, &done, &length);
    };
    {
        std::vector<std::unique_ptr<Client>> fillers;
        for (uint32_t a = 0; a < 8; ++a) {
            fillers.push_back(std::make_unique<Client>(0x7F0A0001 + a, port));
            for (int i = 0; i < 32; ++i)
                ASSERT_TRUE(isReply(fillers.back()->request(
                    Wire::ENTRY_SET, entrySet(std::to_string(a) + "/" + std::to_string(i), "v"))));
        }
        uint8_t done = 0;
        EXPECT_FALSE(set("host", done));
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(done, 0);
        EXPECT_FALSE(set(std::string(300, 'x'), done));
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
        EXPECT_EQ(done, 0);
    }
    uint8_t done = 0;
    EXPECT_TRUE(notices.waitFor([&] { return set("host", done); })) << morvak_hw_get_last_status_str();
    EXPECT_EQ(done, 1);
    // The eight left one after another: each one's entries go in turn, all within the bound.
    uint8_t records[4 * 84] = {};
    uint32_t length = 0;
    EXPECT_TRUE(notices.waitFor(
        [&] {
            length = sizeof records;
            return morvak_hw_object_io(server, 0x90006, nullptr, 0, records, &length) && length == 84;
        },
        10s))
        << "entries of the addresses that left are still listed: " << length / 84;
    EXPECT_STREQ(reinterpret_cast<const char*>(records), "host");
    EXPECT_FALSE(process.waitExit(0ms).has_value());
}

} // namespace
