// The library's side of the network protocol: payload encoding, statuses as exceptions, the
// bridges and the two exchanges (connect-and-wait, request-and-wait) over the scripted server.
#include "eventually.h"
#include "network/wire/commands.h"
#include "network/wire/connection.h"
#include "network/wire/datapacker.h"
#include "network/wire/status.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace Morvak;
using namespace Morvak::Network;
using Morvak::Testing::ScriptedServer;
using Morvak::Testing::ScriptStep;
using namespace std::chrono_literals;

// Pins down the byte format of payloads and the client-side exchanges built on it. The encoding
// tests work on plain buffers: DataPacker output is compared with fixed bytes, and DataUnpacker
// reads packed or hand-written input, including input that ends too early. The status and bridge
// tests call the mapping and the callback thunks directly, with no server. The NetworkExchange
// tests run a ScriptedServer, give it any script before connecting, and follow requests and events
// through a Connection. The fixture calls morvak_nw_init before a test body and morvak_nw_fini
// after the body's locals are gone.
TEST(NetworkEncoding, GoldenBytes)
{
    DataPacker version;
    writeVersion(version, Version(1, 2, 3, 4));
    EXPECT_EQ(version.bytes(), (std::vector<uint8_t> {0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00}));

    DataPacker bits;
    std::vector<bool> set(10, false);
    set[0] = set[9] = true;
    bits.writeBits(set);
    // A 32-bit bit count comes first, then the bits from the top of each byte down. Ten bits take
    // two bytes: bit 0 gives 0x80 in the first, bit 9 is the second bit of the second and gives
    // 0x40.
    EXPECT_EQ(bits.bytes(), (std::vector<uint8_t> {0x0A, 0x00, 0x00, 0x00, 0x80, 0x40}));

    DataPacker mixed;
    mixed.writeU8(0xFF);
    mixed.writeU32(0x01020304);
    mixed.writeDouble(1.0);
    mixed.writeText("ab");
    // Values follow each other without padding or type marks. 1.0 is 0x3FF0000000000000, so its F0
    // 3F comes last; text is a 32-bit length and its characters, with no terminator.
    EXPECT_EQ(mixed.bytes(),
              (std::vector<uint8_t> {0xFF, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 2, 0, 0, 0,
                                     'a', 'b'}));
}

TEST(NetworkEncoding, UnpackerReadsWhatThePackerWrote)
{
    DataPacker packer;
    packer.writeBool(true);
    packer.writeU16(0xBEEF);
    packer.writeDouble(-2.5);
    packer.writeText("server");
    // The true flag adds the "-rc1" suffix to the four numbers. The reader must pass the same
    // flag, or every later field would be read from the wrong place.
    writeVersion(packer, Version(5, 6, 7, 8, "-rc1"), true);
    // There is no packer call for arrays here, so the count and its elements are written by hand
    // in the layout readDoubles expects; the 3 below does the same for readBlock.
    packer.writeU32(2);
    packer.writeDouble(1.5);
    packer.writeDouble(2.5);
    packer.writeU32(3);
    packer.writeU8(1);
    packer.writeU8(2);
    packer.writeU8(0x7F);

    DataUnpacker unpacker(packer.data(), packer.size());
    EXPECT_TRUE(unpacker.readBool());
    EXPECT_EQ(unpacker.readU16(), 0xBEEF);
    EXPECT_EQ(unpacker.readDouble(), -2.5);
    EXPECT_EQ(unpacker.readText(), "server");
    const Version version = readVersion(unpacker, true);
    EXPECT_EQ(version.toString(), "5.6.7.8-rc1");
    EXPECT_EQ(unpacker.readDoubles(), (std::vector<double> {1.5, 2.5}));
    DataUnpacker block = unpacker.readBlock();
    EXPECT_EQ(block.size(), 3u);
    EXPECT_EQ(block.readU8(), 1);
    // Only one of the block's three bytes was read, yet the outer reader is at the end: readBlock
    // steps over the whole block at once, and the two readers then move independently.
    EXPECT_EQ(unpacker.remaining(), 0u);
    EXPECT_THROW(unpacker.readU8(), std::out_of_range);
}

TEST(NetworkEncoding, ZeroBlobIsNullAndTakesFourBytes)
{
    const uint8_t bytes[] = {0, 0, 0, 0, 9};
    DataUnpacker unpacker(bytes, sizeof bytes);
    const auto blob = unpacker.readBlob();
    EXPECT_EQ(blob.data, nullptr);
    EXPECT_EQ(blob.size, 0u);
    // Only the count is consumed; the trailing 9 is left for the next read.
    EXPECT_EQ(unpacker.position(), 4u);
}

TEST(NetworkEncoding, ShortPayloadsThrowAndDoNotMove)
{
    // Each case: the bytes, and a read that runs short of them. Forged counts ask for up to
    // 4 GiB elements; nothing may be allocated before the check. A failed read does not move;
    // the reads a composite one completed before it (a version's first numbers) stay done.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<void(DataUnpacker&)> read;
        uint64_t position = 0; // where the failed read leaves the reader
    };
    // Position 0 after a counted read means the count is given back too. In "doubles one byte
    // short", two doubles need 16 bytes and 15 follow. In "version cut", three 16-bit numbers
    // succeed and the fourth finds one byte, which leaves the reader at 6.
    const Case cases[] = {
        {"text past the end", {5, 0, 0, 0, 'a', 'b'}, [](DataUnpacker& u) { u.readText(); }},
        {"blob past the end", {3, 0, 0, 0, 1}, [](DataUnpacker& u) { u.readBlob(); }},
        {"bytes with a forged count", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, [](DataUnpacker& u) { u.readBytes(); }},
        {"doubles with a forged count",
         {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
         [](DataUnpacker& u) { u.readDoubles(); }},
        {"doubles one byte short",
         {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7},
         [](DataUnpacker& u) { u.readDoubles(); }},
        {"block past the end", {9, 0, 0, 0}, [](DataUnpacker& u) { u.readBlock(); }},
        {"count itself cut", {1, 0}, [](DataUnpacker& u) { u.readText(); }},
        {"u32 cut", {1, 2, 3}, [](DataUnpacker& u) { u.readU32(); }},
        {"double cut", {1, 2, 3, 4, 5, 6, 7}, [](DataUnpacker& u) { u.readDouble(); }},
        {"version cut", {4, 0, 3, 0, 2, 0, 1}, [](DataUnpacker& u) { readVersion(u, false); }, 6},
        {"require", {1, 2}, [](DataUnpacker& u) { u.require(3); }},
    };
    for (const Case& c : cases) {
        DataUnpacker unpacker(c.bytes.data(), c.bytes.size());
        try {
            c.read(unpacker);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "DataUnpacker: Out of range") << c.name;
        }
        EXPECT_EQ(unpacker.position(), c.position) << c.name;
    }
}

TEST(NetworkStatus, EveryStatusMapsToItsClassOrTheGenericText)
{
    // One row per status class. The check is a function pointer because the type to test for
    // differs from row to row and cannot be stored as data.
    struct Case {
        Status status;
        const char* text;
        bool (*isClass)(const std::exception&);
    };
// The list holds positive magnitudes, so the sign is turned here to get the status. The cast also
// accepts classes derived from the named one.
#define CASE(name, magnitude, what)                                                                          \
    {-(magnitude), what, [](const std::exception& e) { return dynamic_cast<const name*>(&e) != nullptr; }},
    const Case cases[] = {MORVAK_NETWORK_EXCEPTIONS(CASE)};
#undef CASE
    // The table is expanded from the list itself, so a dropped entry would simply vanish from the
    // loop. The fixed count makes that visible and has to change together with the list.
    ASSERT_EQ(std::size(cases), 18u);
    for (const Case& c : cases) {
        try {
            checkStatus(c.status);
            ADD_FAILURE() << c.status;
        } catch (const Exception& e) {
            EXPECT_TRUE(c.isClass(e)) << c.status;
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.status(), c.status);
        }
    }
    // These negative statuses have no class of their own and must arrive as a plain runtime_error.
    // Exception is caught first, so a status that gained a class is reported instead of passing as
    // generic.
    for (Status generic : {-18, -20, -1000}) {
        try {
            checkStatus(generic);
            ADD_FAILURE() << generic;
        } catch (const Exception&) {
            ADD_FAILURE() << generic << " is not one of the classes";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "libmorvak-nw error " + std::to_string(generic) + ": "
                          + morvak_nw_get_status_str(generic));
        }
    }
    // Zero and every positive value count as success, up to the largest 32-bit one; only negative
    // statuses throw.
    EXPECT_NO_THROW(checkStatus(0));
    EXPECT_NO_THROW(checkStatus(1));
    EXPECT_NO_THROW(checkStatus(0x7FFFFFFF));
}

TEST(NetworkStatus, ErrorReplyExceptionHasEmptyTextAndTheCode)
{
    // The code travels only in errorCode(), so a handler that logs what() alone would print
    // nothing.
    const NVLP::ErrorException e(0x1234);
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.errorCode(), 0x1234);
}

TEST(NetworkBridges, NoExceptionLeavesABridge)
{
    // An empty discovery handler throws bad_function_call inside the bridge.
    DiscoveryClient holder;
    const morvak_nw_discovery_client_callback_data data {"NVSRV", "127.0.0.1", 1, 0};
    EXPECT_NO_THROW(discoveryThunk(&holder, &data));
    holder.handler = [](const morvak_nw_discovery_client_callback_data*) { throw std::runtime_error("x"); };
    EXPECT_NO_THROW(discoveryThunk(&holder, &data));

    // A throwing completion: the context is still destroyed (ASan sees a leak otherwise).
    auto* context = new ConnectContext;
    // The completion refers to this local, so both reports have to be made before the test
    // returns.
    int calls = 0;
    context->completion = [&calls](Status) {
        ++calls;
        throw std::runtime_error("completion failed");
    };
    EXPECT_NO_THROW(connectCompletionThunk(context, 1)); // kept for the final report
    // A negative status is final: the thunk destroys the context even though the completion
    // throws, so the pointer must not be used after this call.
    EXPECT_NO_THROW(connectCompletionThunk(context, -9));
    // Two calls show that the exception from the first report did not stop the second from being
    // delivered.
    EXPECT_EQ(calls, 2);

    // A throwing event handler, and an event 0 without message (bad_variant_access).
    morvak_nw_init();
    {
        // The inner block destroys the connection before morvak_nw_fini runs. With handle 0,
        // setEventHandler throws, which leaves the object without a handler for the thunk call
        // below.
        Connection connection(0);
        morvak_nw_handle message = 0;
        ASSERT_EQ(morvak_nw_message_new_request(1, 0, nullptr, &message), MORVAK_NW_SUCCESS);
        EXPECT_THROW(connection.setEventHandler([](Connection::Event, const Connection::Payload&) {}),
                     ErrorInvalidHandleException);
        EXPECT_NO_THROW(connectionEventThunk(0, message, &connection)); // no handler: the message is freed
        // The second delete is a probe: an invalid handle here proves that the thunk had already
        // released the message.
        EXPECT_EQ(morvak_nw_message_delete(message), MORVAK_NW_ERROR_INVALID_HANDLE);
    }
    morvak_nw_fini();
}

namespace {

class NetworkExchange : public testing::Test {
protected:
    void SetUp() override { morvak_nw_init(); }
    void TearDown() override
    {
        // The time scale is shared by the whole library, so it is put back even when a test stops
        // at a failed assertion; otherwise later tests would run with shortened timeouts.
        morvak_nw_test_set_time_scale(1.0);
        morvak_nw_fini();
    }

    // ASSERT macros cannot be used in a function that returns a value, so a failure is only
    // recorded here and the pointer may be empty. Callers have to check it before use.
    std::shared_ptr<Connection> connect(const std::string& url)
    {
        std::shared_ptr<Connection> connection;
        EXPECT_EQ(connectAndWait(url, connection), 0);
        EXPECT_TRUE(connection);
        return connection;
    }
};

} // namespace

TEST_F(NetworkExchange, ConnectAndWaitReportsSuccessOrTheFailure)
{
    ScriptedServer server;
    const auto connection = connect(server.url());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->remoteAddress(), "127.0.0.1");
    EXPECT_EQ(connection->remotePort(), server.port());

    // A refused port ends the wait with its status and leaves the slot empty.
    uint16_t closed;
    {
        // Taking a port from a server that is then destroyed gives a number nobody listens on any
        // more.
        ScriptedServer gone;
        closed = gone.port();
    }
    std::shared_ptr<Connection> none;
    EXPECT_EQ(connectAndWait("127.0.0.1:" + std::to_string(closed), none),
              MORVAK_NW_ERROR_CONNECTION_REFUSED);
    EXPECT_FALSE(none);
    // A refused call throws and no report ever touches the gone frame.
    EXPECT_THROW(connectAndWait("10.0.0.1:80", none), ErrorInvalidArgument);
    // Bad arguments are reported by an exception at the call, while a failed connection attempt
    // comes back as a returned status; callers need to handle both.
    EXPECT_THROW(connectAndWait("not a url", none), ErrorInvalidArgument);
}

TEST_F(NetworkExchange, RequestAndWaitReturnsTheReplyOrThrows)
{
    ScriptedServer server;
    // One step for each outcome: a normal reply, an error reply and no answer at all.
    server.setScript(0,
                     {ScriptStep::reply(Command::OSCILLOSCOPE_INFORMATION, {4, 0, 3, 0, 2, 0, 1, 0}),
                      ScriptStep::errorReply(Command::OPEN_OSCILLOSCOPE, 3), ScriptStep::silence(0x401)});
    const auto connection = connect(server.url());
    ASSERT_TRUE(connection);

    auto reply = requestAndWait(*connection, Command::OSCILLOSCOPE_INFORMATION);
    EXPECT_FALSE(reply->isError());
    EXPECT_EQ(reply->command(), Command::OSCILLOSCOPE_INFORMATION);
    DataUnpacker unpacker = reply->unpacker();
    EXPECT_EQ(readVersion(unpacker, false).toString(), "1.2.3.4");

    DataPacker payload;
    payload.writeU32(7);
    reply = requestAndWait(*connection, Command::OPEN_OSCILLOSCOPE, &payload);
    // An error reply is still a reply: requestAndWait returns it without throwing, so callers must
    // look at isError() before they read the payload.
    EXPECT_TRUE(reply->isError());
    EXPECT_EQ(reply->errorCode(), 3);

    morvak_nw_test_set_time_scale(0.002); // 30 s -> 60 ms
    EXPECT_THROW(requestAndWait(*connection, 0x401), ErrorTimeoutException);
    // The scale is still 0.002 here, yet the full seconds are returned, so scaling is applied to
    // the wait and not in requestTimeout.
    EXPECT_EQ(requestTimeout(Command::OSCILLOSCOPE_BLOCK_DATA), 120.0);
    EXPECT_EQ(requestTimeout(0x40C), 30.0);

    // The third request timed out on the client, which does not prove that the server has recorded
    // it yet; hence the wait before the list is read. Index 1 is the request that carried the 7.
    ASSERT_TRUE(server.waitForArrivals(3));
    EXPECT_EQ(server.arrived()[1].payload, (std::vector<uint8_t> {7, 0, 0, 0}));
}

TEST_F(NetworkExchange, TwoWaitersOnOneCommandNeverCross)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::gather(0x402, 2)}); // the second request is answered first
    const auto connection = connect(server.url());
    ASSERT_TRUE(connection);
    std::atomic<int> right {0};
    std::vector<std::thread> threads;
    for (uint8_t i = 0; i < 2; ++i) {
        // The index is copied because the loop changes it; the rest is shared by reference, which
        // holds because the threads are joined before those locals go away.
        threads.emplace_back([&, i] {
            DataPacker payload;
            payload.writeU8(i);
            auto reply = requestAndWait(*connection, 0x402, &payload);
            // The reply must carry the sender's own byte. Replies come in reverse order, so
            // matching by command alone would hand each thread the other's byte and leave the
            // counter at 0.
            if (reply->dataSize() == 1 && reply->data()[0] == i)
                ++right;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), 2);
}

TEST_F(NetworkExchange, EventsReachTheHandlerWhichMayReleaseItsConnection)
{
    ScriptedServer server;
    server.setScript(0, {ScriptStep::push(Command::DEVICE_ADDED, {1, 2}), ScriptStep::close(50ms)});
    auto connection = connect(server.url());
    ASSERT_TRUE(connection);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<Connection::Event, std::vector<uint8_t>>> seen;
    std::shared_ptr<Connection> keep = connection;
    connection->setEventHandler([&](Connection::Event event, const Connection::Payload& payload) {
        std::vector<uint8_t> bytes;
        if (event == Connection::Event::MessageArrived) {
            // Only MessageArrived is read as a message; std::get throws bad_variant_access when
            // the payload holds another type. The bytes are copied so they can be compared after
            // the handler returns.
            const auto& message = std::get<std::shared_ptr<const Message>>(payload);
            bytes.assign(message->data(), message->data() + message->dataSize());
        }
        std::lock_guard lock(mutex);
        seen.emplace_back(event, bytes);
        // Destroying the connection from inside its handler means its teardown must not wait for
        // that handler to finish, and the handler's captures must stay valid for the notify below.
        if (event == Connection::Event::Closed)
            keep.reset(); // the last reference: the connection goes while its handler runs
        cv.notify_all();
    });
    // From here keep holds the only reference. The scripted 50 ms before the close leaves time for
    // this; if Closed came earlier, the connection would be destroyed on this thread instead.
    connection.reset();
    std::unique_lock lock(mutex);
    // Both conditions are needed: the second event is stored before keep is cleared, and the lock
    // makes the two appear as one step.
    ASSERT_TRUE(cv.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return seen.size() == 2 && !keep; }));
    EXPECT_EQ(seen[0].first, Connection::Event::MessageArrived);
    EXPECT_EQ(seen[0].second, (std::vector<uint8_t> {1, 2}));
    EXPECT_EQ(seen[1].first, Connection::Event::Closed);
}
