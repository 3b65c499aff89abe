/*
 * Checks the C exports for handles, object io, event callbacks, pointer arrays, configuration and
 * spur compensation, along with the conversion helpers used at that boundary. The fixture tests
 * bring the library up, enter hand-made objects straight into its handle list and then work on
 * them by handle number. Results are mostly checked in pairs, the return value and then the last
 * status, since a 0 or false can be either an answer or a failure. Where work is left to the event
 * loop, the test stops the loop or posts a marker and waits for it. The remaining tests run
 * without initialising the library, and one depends on it being down.
 */
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "core/samples/spurcompensation.h"
#include "fake_device_item.h"
#include "fake_server.h"

#include "eventually.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

// The smallest object that can carry an event callback. It offers no interface and no io, so it
// stands for a valid handle of the wrong kind in those tests.
struct PlainEventObject : EventObject { };
// Counted like the other objects but without an event callback, so that setting one on it must be
// refused.
struct PlainObject : AbstractRefCountObject { };

// Initialises the library in the constructor and shuts it down in the destructor. GoogleTest
// builds a fresh fixture for each test, so handles do not carry over.
struct Exports : ::testing::Test {
    std::shared_ptr<LibraryContext> context;

    Exports()
    {
        morvak_hw_init();
        context = getLibraryContext();
    }
    ~Exports() override
    {
        // Dropped before the shutdown so that the fixture does not keep the context alive past it.
        context.reset();
        morvak_hw_fini();
    }
    // Returns the handle of the object. Entering the same object again gives the same number and
    // one more open, which takes one more close.
    uint32_t enter(const std::shared_ptr<AbstractRefCountObject>& object)
    {
        return context->getHandleList()->add(object);
    }
    // Posts a marker task and waits for it, so tasks queued earlier have run by then. The time
    // limit turns a stalled loop into a failure instead of a hang. The ASSERT leaves only this
    // function, so the calling test goes on after it fails.
    void drainLoop()
    {
        std::promise<void> done;
        context->getEventLoop()->post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    }
};

} // namespace

TEST_F(Exports, InterfacesOfEachKindOfObject)
{
    const uint32_t server = enter(makeObject<Morvak::Fakes::FakeServer>());
    const uint32_t plain = enter(makeObject<PlainEventObject>());
    EXPECT_EQ(morvak_hw_object_get_interfaces(server), uint64_t(MORVAK_HW_INTERFACE_SERVER));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // An empty mask with SUCCESS means a valid object without interfaces; 0 and 999, which were
    // not handed out, give the same mask with INVALID_HANDLE.
    EXPECT_EQ(morvak_hw_object_get_interfaces(plain), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_object_get_interfaces(0), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    EXPECT_EQ(morvak_hw_object_get_interfaces(999), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Exports, CloseOfAHandleOpenedTwiceKeepsItUsable)
{
    auto object = makeObject<PlainEventObject>();
    const uint32_t h = enter(object);
    // The second entry raises the open count to two, so the handle survives the first close and
    // ends with the second.
    ASSERT_EQ(enter(object), h);
    morvak_hw_object_close(h);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_FALSE(morvak_hw_object_is_removed(h));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_object_close(h);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_object_close(h);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    // False again, as for the live handle above; only the status shows that the handle is gone.
    EXPECT_FALSE(morvak_hw_object_is_removed(h));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Exports, IsRemovedReportsTheObjectsFlagUntilTheHandleIsErased)
{
    context->getEventLoop()->stop(); // hold the erasure back
    auto object = makeObject<PlainEventObject>();
    const uint32_t h = enter(object);
    EXPECT_FALSE(morvak_hw_object_is_removed(h));
    // The flag is set at once, but erasing the handle is left to the event loop. With the loop
    // stopped, the handle stays valid and the flag can be seen.
    object->markRemoved();
    EXPECT_TRUE(morvak_hw_object_is_removed(h));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    context->getEventLoop()->start();
    // The erasure was queued before the marker, so it has been carried out when this returns. From
    // then on the answer is false because the handle is unknown, not because the object came back.
    drainLoop();
    EXPECT_FALSE(morvak_hw_object_is_removed(h));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

namespace {
// Event and value pairs in order of arrival. There is no lock, as the test raises the events and
// reads the list on one thread.
struct Heard {
    std::vector<std::pair<uint32_t, uint32_t>> events;
};
void hear(void* data, uint32_t event, uint32_t value)
{
    static_cast<Heard*>(data)->events.emplace_back(event, value);
}
} // namespace

TEST_F(Exports, EventCallbackIsSetAndClearedThroughTheHandle)
{
    auto object = makeObject<PlainEventObject>();
    const uint32_t h = enter(object);
    Heard heard;
    morvak_hw_object_set_event_callback(h, &hear, &heard);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    object->emitEvent(Event::OSCILLOSCOPE_TERRABEL_ERROR, 3);
    // A null function clears the callback even though a data pointer is passed along, so the
    // DATA_READY that follows is not recorded.
    morvak_hw_object_set_event_callback(h, nullptr, &heard);
    object->emitEvent(Event::DATA_READY, 0);
    ASSERT_EQ(heard.events.size(), 1u);
    // The event reaches the host as its number, 9, with the value 3 unchanged.
    EXPECT_EQ(heard.events[0], std::make_pair(9u, 3u));

    // Objects without an event callback are the wrong kind of handle.
    const uint32_t plain = enter(makeObject<PlainObject>());
    morvak_hw_object_set_event_callback(plain, &hear, &heard);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_set_event_callback(0, &hear, &heard);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

namespace {
// An event callback whose first call holds until the test lets it go.
struct HeldCall {
    // Atomic, because the raising thread and the test thread both use it.
    std::atomic<int> calls {0};
    std::promise<void> entered;
    std::promise<void> release;
    // Members are initialised in order of declaration, so this has to stay below the promise it
    // takes its future from.
    std::shared_future<void> released = release.get_future().share();
};
// Only the first call reports its start and blocks. A later one just counts, so a call that should
// not have come shows up as a count of 2 instead of hanging or setting the promise a second time,
// which would throw.
void holdFirstCall(void* data, uint32_t, uint32_t)
{
    auto& held = *static_cast<HeldCall*>(data);
    if (held.calls++ == 0) {
        held.entered.set_value();
        held.released.wait();
    }
}
} // namespace

// The host lets go of an object's event callback by clearing it or by closing the object's last
// handle. Once either has returned no call of it runs: one under way at the time has ended (the
// let-go waits for it), and an event the object raises later (a combination's DATA_READY posted
// before keeps its front object alive, as the test's reference does here) reaches nothing.
TEST_F(Exports, NoEventCallbackRunsOnceTheHostLetItGo)
{
    // One way for the host to let go, as a plain function pointer; the lambdas below capture
    // nothing and so convert to it.
    struct Way {
        const char* name;
        void (*letGo)(uint32_t handle);
    };
    const Way ways[] = {
        {"cleared", [](uint32_t h) { morvak_hw_object_set_event_callback(h, nullptr, nullptr); }},
        {"last handle closed", [](uint32_t h) { morvak_hw_object_close(h); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        auto object = makeObject<PlainEventObject>();
        // Entered once, so a single close is the close of the last handle. The test's own
        // reference keeps the object alive to raise an event afterwards.
        const uint32_t h = enter(object);
        HeldCall held;
        morvak_hw_object_set_event_callback(h, &holdFirstCall, &held);
        // A call under way on an instrument's thread...
        std::thread raiser([&] { object->emitEvent(Event::DATA_READY, 0); });
        // Without this wait the let-go could run before the callback has started, and there would
        // be no call for it to wait for.
        held.entered.get_future().wait();
        // Runs on its own thread because it is expected to block until the callback is released
        // below.
        auto letGo = std::async(std::launch::async, [&] { way.letGo(h); });
        // ...holds the let-go back until it has ended (however long the test waits here).
        EXPECT_EQ(letGo.wait_for(300ms), std::future_status::timeout) << "returned while the call ran";
        held.release.set_value();
        raiser.join();
        ASSERT_EQ(letGo.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
        letGo.get();
        // Raised after the let-go has returned; the count must stay at the one call that was held.
        object->emitEvent(Event::DATA_READY, 0);
        EXPECT_EQ(held.calls.load(), 1) << "an event after the let-go reached the callback";
    }
}

// Closing the last handle from inside the object's own callback returns at once (it cannot
// wait for the call it is in); no later event reaches the callback.
TEST_F(Exports, AnEventCallbackClosingItsOwnLastHandleHearsNoMore)
{
    auto object = makeObject<PlainEventObject>();
    // A plain int is enough for the count, as the callback runs on the thread that raises the
    // event, here the test's own.
    struct Closing {
        uint32_t handle = 0;
        int calls = 0;
    } closing;
    closing.handle = enter(object);
    morvak_hw_object_set_event_callback(
        closing.handle,
        [](void* data, uint32_t, uint32_t) {
            auto& c = *static_cast<Closing*>(data);
            // Closes on the first call only. If the second event did arrive, the count would
            // become 2 and the test would fail.
            if (c.calls++ == 0)
                morvak_hw_object_close(c.handle);
        },
        &closing);
    object->emitEvent(Event::DATA_READY, 0);
    object->emitEvent(Event::DATA_READY, 0);
    EXPECT_EQ(closing.calls, 1);
}

TEST_F(Exports, ObjectIoArgumentRulesAndLibraryCommands)
{
    const uint8_t one = 1;
    uint8_t buffer[8] = {};
    uint32_t capacity = sizeof buffer;
    uint32_t zero = 0;
    // One call of the io export with its expected result and status. The pointers decide which
    // argument rule applies: a buffer and its length must be given together.
    struct Case {
        uint32_t id;
        const void* in;
        uint32_t inLength;
        void* out;
        uint32_t* outLength;
        bool result;
        int32_t status;
    };
    // Handle 0 addresses the library itself. Command 0x10001 takes one input byte and gives no
    // output, so an output buffer or two input bytes are refused. Command 0x50 takes a four-byte
    // serial number and needs an output buffer. An unknown command is NOT_SUPPORTED, not
    // INVALID_VALUE.
    const Case cases[] = {
        {0x10001, &one, 0, nullptr, nullptr, false, MORVAK_HW_STATUS_INVALID_VALUE},    // in without length
        {0x10001, nullptr, 1, nullptr, nullptr, false, MORVAK_HW_STATUS_INVALID_VALUE}, // length without in
        {0x10001, &one, 1, buffer, nullptr, false, MORVAK_HW_STATUS_INVALID_VALUE},     // out without length
        {0x10001, &one, 1, buffer, &zero, false, MORVAK_HW_STATUS_INVALID_VALUE},       // capacity 0
        {0x10001, &one, 1, nullptr, nullptr, true, MORVAK_HW_STATUS_SUCCESS},
        {0x10001, &one, 1, buffer, &capacity, false, MORVAK_HW_STATUS_INVALID_VALUE},  // output not expected
        {0x10001, buffer, 2, nullptr, nullptr, false, MORVAK_HW_STATUS_INVALID_VALUE}, // wrong in length
        {0x12345, nullptr, 0, nullptr, nullptr, false, MORVAK_HW_STATUS_NOT_SUPPORTED},
        {0x50, nullptr, 0, buffer, &capacity, false, MORVAK_HW_STATUS_INVALID_VALUE},
        {0x50, buffer, 4, buffer, &capacity, false, MORVAK_HW_STATUS_INVALID_VALUE}, // serial number 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvak_hw_object_io(0, c.id, c.in, c.inLength, c.out, c.outLength), c.result)
            << std::hex << c.id;
        EXPECT_EQ(morvak_hw_get_last_status(), c.status) << std::hex << c.id;
    }
    const uint32_t serial = 12345;
    // The buffer held zeros until now, which was the refused serial number 0. With 12345 in it the
    // arguments are in order and only the instrument is missing, hence UNSUCCESSFUL.
    std::memcpy(buffer, &serial, 4);
    EXPECT_FALSE(morvak_hw_object_io(0, 0x50, buffer, 4, buffer, &capacity)); // no such instrument
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
}

// Library io 0x50 opens the listed entry with that serial number as an oscilloscope, forced:
// a second open of the same entry gives a second handle. An entry without an oscilloscope, or
// no entry, gives "not available" (UNSUCCESSFUL), and out is left alone. Two oscilloscopes are
// listed so that opening the wrong one shows.
TEST_F(Exports, ObjectIoOpensAListedOscilloscopeBySerialNumber)
{
    ASSERT_EQ(morvak_test_add_fake_item(501, 1, 0), 1);
    // Listed without an oscilloscope, unlike 501 and 504. Serial number 503 is left out of the
    // list on purpose for the failing case below.
    ASSERT_EQ(morvak_test_add_fake_item(502, 0, 1), 1);
    ASSERT_EQ(morvak_test_add_fake_item(504, 1, 0), 1);
    std::vector<uint32_t> opened;
    for (const uint32_t serial : {501u, 504u, 501u}) {
        uint32_t handle = 0;
        // Goes in as the capacity, 8, and comes back as the bytes written, 4, the size of a
        // handle.
        uint32_t length = 8;
        ASSERT_TRUE(morvak_hw_object_io(0, 0x50, &serial, 4, &handle, &length)) << serial;
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
        EXPECT_EQ(length, 4u);
        ASSERT_NE(handle, 0u);
        // Masked because the test asks only for the oscilloscope bit and lets the object offer
        // other interfaces too.
        EXPECT_EQ(morvak_hw_object_get_interfaces(handle) & MORVAK_HW_INTERFACE_OSCILLOSCOPE,
                  uint64_t {MORVAK_HW_INTERFACE_OSCILLOSCOPE});
        EXPECT_EQ(morvak_hw_device_get_serial_number(handle), serial);
        opened.push_back(handle);
    }
    // The first and third opens both used 501, so this compares two opens of the same entry.
    EXPECT_NE(opened[0], opened[2]);
    for (const uint32_t serial : {502u, 503u}) {
        // A recognisable value that shows whether a failed call wrote to the output.
        uint32_t handle = 0xDEADBEEF;
        uint32_t length = 4;
        EXPECT_FALSE(morvak_hw_object_io(0, 0x50, &serial, 4, &handle, &length)) << serial;
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << serial;
        EXPECT_EQ(handle, 0xDEADBEEFu) << serial;
    }
    // Each successful open gave a handle of its own, so each is closed before the library is shut
    // down.
    for (const uint32_t handle : opened)
        morvak_hw_object_close(handle);
}

TEST_F(Exports, ObjectIoReachesAServerAndMapsItsFailures)
{
    auto server = makeObject<Morvak::Fakes::FakeServer>();
    const uint32_t h = enter(server);
    uint32_t value = 0;
    uint32_t length = 4;
    EXPECT_TRUE(morvak_hw_object_io(h, Morvak::Fakes::FakeServer::IO_ANSWER, nullptr, 0, &value, &length));
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_FALSE(morvak_hw_object_io(h, 0x77, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    // The answer is four bytes long, so a capacity of 2 is refused as INVALID_VALUE.
    length = 2;
    EXPECT_FALSE(morvak_hw_object_io(h, Morvak::Fakes::FakeServer::IO_ANSWER, nullptr, 0, &value, &length));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);

    // An exception inside never crosses the C interface.
    server->throwOnIo = true;
    // Put back to the full size, as a capacity of 2 would fail for its own reason and hide the
    // exception's status.
    length = 4;
    EXPECT_FALSE(morvak_hw_object_io(h, Morvak::Fakes::FakeServer::IO_ANSWER, nullptr, 0, &value, &length));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);

    // A valid handle whose object has no io gives INVALID_HANDLE, while a server that does not
    // know the command gives NOT_SUPPORTED.
    const uint32_t plain = enter(makeObject<PlainEventObject>());
    EXPECT_FALSE(morvak_hw_object_io(plain, 0x77, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST(ExportsUninitialised, HandleTakingExportsReportLibraryNotInitialized)
{
    // The test means nothing with the library up, so it stops here if some other test left it
    // initialised.
    ASSERT_FALSE(morvak_hw_is_initialized());
    // Handle 1 is arbitrary: the missing library is reported before the handle is looked at.
    morvak_hw_object_close(1);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    EXPECT_FALSE(morvak_hw_object_is_removed(1));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    EXPECT_EQ(morvak_hw_object_get_interfaces(1), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    morvak_hw_object_set_event_callback(1, nullptr, nullptr);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    EXPECT_FALSE(morvak_hw_object_io(0, 0x10001, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
}

TEST(PointerArray, LengthsAndIndexChecks)
{
    // Lengths run from 1 to 255; these are the nearest values outside on either side.
    for (uint32_t bad : {0u, 256u}) {
        EXPECT_EQ(morvak_hw_pointerarray_new(bad), nullptr);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
    }
    morvak_hw_pointerarray array = morvak_hw_pointerarray_new(255);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // A new array starts with null in all 255 places.
    for (uint32_t i = 0; i < 255; ++i)
        EXPECT_EQ(array[i], nullptr);
    int a = 0;
    morvak_hw_pointerarray_set(array, 254, &a);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(array[254], &a);
    // Index 254 is the last of 255, so 255 is refused. A bad index gives INVALID_VALUE, a null
    // array UNSUCCESSFUL.
    morvak_hw_pointerarray_set(array, 255, &a);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_pointerarray_set(nullptr, 0, &a);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    morvak_hw_pointerarray_delete(array);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // Deleting null is accepted and counts as success.
    morvak_hw_pointerarray_delete(nullptr);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST(SpurCompensation, Examples)
{
    struct Case {
        std::vector<double> in;
        uint16_t n, m;
        std::vector<double> out;
    };
    // First row: the two phases average 1 and 3, and both are moved to the overall mean 2. Second
    // row: the mean is 0.5 and the mean absolute distances from it are 2 and 0.5, so the second
    // phase is scaled by 4, and 0 becomes 0.5 - 0.5 * 4 = -1.5. Third row: counts of 1 leave the
    // samples as they are.
    const Case cases[] = {
        {{1, 3, 1, 3}, 2, 0, {2, 2, 2, 2}},
        {{3, 0, -1, 0}, 0, 2, {3, -1.5, -1, -1.5}},
        {{0.5, -2, 7, 1.25, 3}, 1, 1, {0.5, -2, 7, 1.25, 3}},
        {{4, 4, 4}, 0, 3, {4, 4, 4}}, // no signal in any phase: nothing scaled
        // Three phases over 5 samples: phases 0 and 1 hold two samples, phase 2 one.
        // Mean 0; mean absolute levels 2, 1, 2: phase 1 is doubled and phase 2 stays (by sums,
        // 4, 2, 2, phase 2 would wrongly be doubled too).
        {{2, 1, -2, -2, 1}, 0, 3, {2, 2, -2, -2, 2}},
    };
    for (const auto& c : cases) {
        // Copied because the compensation works in place and the cases are const.
        auto data = c.in;
        morvak_hw_do_adc_spur_compensation(data.data(), data.size(), c.n, c.m);
        ASSERT_EQ(data.size(), c.out.size());
        for (size_t i = 0; i < data.size(); ++i)
            EXPECT_NEAR(data[i], c.out[i], 1e-12) << "case with " << c.in.size() << " samples, index " << i;
    }
    // A null pointer with a length and an empty range must both simply return; there is no result
    // to compare.
    morvak_hw_do_adc_spur_compensation(nullptr, 4, 2, 2);
    std::vector<double> none;
    morvak_hw_do_adc_spur_compensation(none.data(), 0, 2, 2);
}

TEST(SpurCompensation, PhaseCountsAreCountedInSixtyFourBits)
{
    // 2^32 + 1 samples in two phases: 2^31 + 1 and 2^31 (not 1 and 0 from the low 32 bits).
    const uint64_t count = (uint64_t(1) << 32) + 1;
    EXPECT_EQ(spurPhaseCount(count, 2, 0), (uint64_t(1) << 31) + 1);
    EXPECT_EQ(spurPhaseCount(count, 2, 1), uint64_t(1) << 31);
    // 3 * 2^31 samples do not fit 32 bits either and split evenly into 2^31 per phase. In the
    // small cases below, phase 2 of 3 holds only index 2 of five samples, and nothing when there
    // are just two.
    EXPECT_EQ(spurPhaseCount(uint64_t(3) << 31, 3, 2), uint64_t(1) << 31);
    EXPECT_EQ(spurPhaseCount(5, 3, 2), 1u);
    EXPECT_EQ(spurPhaseCount(2, 3, 2), 0u);
}

TEST(Config, CopiesAtMostTheBufferAndReturnsTheFullSize)
{
    // Without a buffer the call only reports the size, 22 bytes, so a caller can ask first and
    // allocate then.
    EXPECT_EQ(morvak_hw_get_config(nullptr, 0), 22u);
    uint8_t small[10];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(morvak_hw_get_config(small, 10), 22u);
    EXPECT_EQ(small[0], 0x7e);
    EXPECT_EQ(small[9], 0x00);
    uint8_t full[30];
    std::memset(full, 0xEE, sizeof full);
    EXPECT_EQ(morvak_hw_get_config(full, 30), 22u);
    EXPECT_EQ(full[21], 0x80);
    // Index 21 is the last byte of the 22; the fill value behind it shows that the rest of a
    // larger buffer is left alone.
    EXPECT_EQ(full[22], 0xEE);
    const morvak_hw_version* v = morvak_hw_get_version();
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 2);
    EXPECT_EQ(v->release, 5);
    EXPECT_EQ(v->build, 3);
    EXPECT_STREQ(v->extra, "");
}

TEST(FrameHelpers, StringOut)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(copyStringOut("hello", nullptr, 0), 5u);
    EXPECT_EQ(copyStringOut("hello", buffer, 1), 5u);
    EXPECT_EQ(buffer[0], 0);
    // With room for one byte only the terminating zero is written and the next byte keeps its
    // fill.
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(copyStringOut("hello", buffer, 3), 5u);
    EXPECT_STREQ(buffer, "he");
    EXPECT_EQ(copyStringOut("hello", buffer, 8), 5u);
    EXPECT_STREQ(buffer, "hello");
    // The text and its zero end at index 5, and this byte was still 'x' before. The copy therefore
    // fills the rest of the buffer with zeros up to its full length.
    EXPECT_EQ(buffer[7], 0);

    // Set to a known value so that the NOT_SUPPORTED below can only come from the call under test.
    setStatus(Status::SUCCESS);
    std::memset(buffer, 'x', sizeof buffer);
    // The last argument chooses how an empty text is treated: true reports NOT_SUPPORTED and
    // leaves the buffer untouched, false writes an empty string.
    EXPECT_EQ(copyStringOut("", buffer, 8, true), 0u);
    EXPECT_EQ(lastStatus(), Status::NOT_SUPPORTED);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(copyStringOut("", buffer, 8, false), 0u);
    EXPECT_EQ(buffer[0], 0);

    EXPECT_EQ(copyStringsOut("QJ", "-700", buffer, 8), 6u);
    EXPECT_STREQ(buffer, "QJ-700");
    // The two parts are cut as one text: four bytes leave room for "QJ" and one character of
    // "-700", two bytes only for "Q". The length returned stays 2 + 4 = 6.
    EXPECT_EQ(copyStringsOut("QJ", "-700", buffer, 4), 6u);
    EXPECT_STREQ(buffer, "QJ-");
    EXPECT_EQ(copyStringsOut("QJ", "-700", buffer, 2), 6u);
    EXPECT_STREQ(buffer, "Q");
}

TEST(FrameHelpers, InputsMasksAndConversions)
{
    // The first argument fixes the size of the result. Missing input counts as false, surplus
    // input is dropped, and a byte other than 0, such as 7, is true.
    EXPECT_EQ(toBoolVector(4, nullptr, 4), std::vector<bool>(4, false));
    const uint8_t values[] = {1, 0, 7};
    EXPECT_EQ(toBoolVector(4, values, 3), (std::vector<bool> {true, false, true, false}));
    EXPECT_EQ(toBoolVector(2, values, 3), (std::vector<bool> {true, false}));
    EXPECT_EQ(stringFromBuffer(nullptr, 5), "");
    // Reading stops at the first zero or at the given length, whichever comes first, so the input
    // need not be terminated.
    EXPECT_EQ(stringFromBuffer("abc\0def", 8), "abc");
    EXPECT_EQ(stringFromBuffer("abcdef", 4), "abcd");

    // Turns a mask into its bit index, 1 into 0 and 2 into 1. A mask that is refused gives 3 and
    // sets INVALID_DEVICE_TYPE.
    EXPECT_EQ(deviceTypeFromMask(1), 0);
    EXPECT_EQ(lastStatus(), Status::SUCCESS);
    EXPECT_EQ(deviceTypeFromMask(2), 1);
    for (uint32_t bad : {0u, 3u, 4u}) {
        EXPECT_EQ(deviceTypeFromMask(bad), 3);
        EXPECT_EQ(lastStatus(), Status::INVALID_DEVICE_TYPE);
    }
    // The second argument is the highest bit index allowed, counted from 0 and included: bit 4
    // passes, bit 5 does not. Zero and 6, which has two bits, fail as well.
    EXPECT_TRUE(isSingleBitMask(1u << 4, 4));
    EXPECT_FALSE(isSingleBitMask(1u << 5, 4));
    EXPECT_FALSE(isSingleBitMask(0, 4));
    EXPECT_FALSE(isSingleBitMask(6, 4));

    EXPECT_EQ(calibrationDateToApi(0xAABBCCDDu), 0xDDCCAABBu);
    // These values count from 1, so 3 becomes bit 2, which is 4, and 10 becomes bit 9, which is
    // 512. Values outside the known range give an empty mask.
    EXPECT_EQ(connectorTypeToMask(3), 4u);
    EXPECT_EQ(connectorTypeToMask(4), 0u);
    EXPECT_EQ(dataRawTypeToMask(10), 512u);
    EXPECT_EQ(dataRawTypeToMask(0), 0u);
    EXPECT_EQ(tenaxilStateToApi(2), 2);
    EXPECT_EQ(tenaxilStateToApi(3), 0);
    // Code 10000 is not passed on and gives the general status, while 10003 is returned negated.
    EXPECT_EQ(errorKindToStatus(4, 10000), Status::INITIALIZATION_FAILED);
    EXPECT_EQ(errorKindToStatus(4, 10003), -10003);
    EXPECT_EQ(errorKindToStatus(3, 0), Status::INVALID_QJ63_COMBINED_DEVICE);
    // Error kinds and network errors without a status of their own end up as UNSUCCESSFUL.
    EXPECT_EQ(errorKindToStatus(9, 0), Status::UNSUCCESSFUL);
    EXPECT_EQ(networkErrorToStatus(5), Status::OBJECT_GONE);
    EXPECT_EQ(networkErrorToStatus(6), Status::UNSUCCESSFUL);
}
