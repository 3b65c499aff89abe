// The USB hardware bases through the test drivers on the simulator's test boards: io tables,
// the event path, the stream read and start, the factor search, post-processing, and the FX2
// oscilloscope's packet, pre-samples, block read, stop and Tenaxil evaluation.
#include "eventually.h"
#include "release_hardware.h"
#include "simfixture.h"
#include "usb_test_drivers.h"

#include "core/runtime/handoff.h"
#include "usb/fx2.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

namespace {

using namespace Morvak;
using Morvak::Test::TestGeneratorFX2;
using Morvak::Test::TestOscilloscopeFX2;
using Morvak::Testing::releaseHardware;

constexpr uint32_t kSerial = 4711;

// Events the front would hear, with the thread each came on.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Event, std::thread::id>> events;
    void attach(AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([this](Event e, uint32_t) {
            std::lock_guard lock(mutex);
            events.emplace_back(e, std::this_thread::get_id());
            changed.notify_all();
        });
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return events.size();
    }
    boost::signals2::scoped_connection connection;
};

// Runs a task on the hardware's loop and waits for it: everything posted before has run.
void drain(AbstractHardware& hardware)
{
    std::promise<void> done;
    hardware.eventLoop().post([&done] { done.set_value(); });
    done.get_future().wait();
}

class HardwareUsbTest : public SimUsbTest {
protected:
    void SetUp() override
    {
        morvak_tp_init();
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        setUsbSleeper([this](std::chrono::microseconds d) {
            ++sleeps;
            clock->advance(d);
        });
        id = bootFx2(plug("fx2test", kSerial));
        device = bus->find(id);
        usb = USBIO::open(entryOf(id));
        fx = std::make_shared<FX2>(usb);
        ASSERT_TRUE(fx->enableEventEndpoint());
    }
    void TearDown() override
    {
        fx.reset();
        usb.reset();
        device.reset();
        joinHandOffs();
        setUsbSleeper({});
        SimUsbTest::TearDown();
        morvak_tp_fini();
    }
    std::shared_ptr<TestOscilloscopeFX2> scope(uint16_t channels = 2)
    {
        return makeHardware<TestOscilloscopeFX2>(fx, channels);
    }
    // Stream of the given channels (mask), sample bytes and rate, started through the driver.
    bool startStream(TestOscilloscopeFX2& s, uint8_t mask, uint8_t bytes, uint64_t length, double rate = 1e6)
    {
        OscilloscopeSettings settings;
        settings.measureMode = 0;
        settings.recordLength = length;
        settings.sampleRate = rate;
        settings.channels.resize(s.m_channelEntries.size());
        for (size_t c = 0; c < settings.channels.size(); ++c)
            settings.channels[c].enabled = (mask >> c) & 1;
        s.bytesPerSample = bytes;
        return s.start(settings, false);
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::atomic<int> sleeps {0};
    uint64_t id = 0;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::shared_ptr<FX2> fx;
};

uint32_t callIo(AbstractHardware& h, uint32_t id, std::vector<uint8_t> in, void* out, uint32_t* length)
{
    return h.io(id, in.empty() ? nullptr : in.data(), in.size(), out, length);
}

TEST_F(HardwareUsbTest, UsbIdentityIoFollowsItsArgumentRules)
{
    auto s = scope();
    EXPECT_EQ(s->info().productId, 0u) << "fx2test is not in the product table";
    struct Row {
        uint32_t id;
        uint32_t capacity;
        bool input;
        uint32_t result;
        uint16_t value;
    };
    const Row rows[] = {
        {22, 4, false, 0, usb->bcdDevice()},
        {23, 2, false, 0, usb->bcdUSB()},
        {22, 1, false, 4, 0},
        {23, 2, true, 4, 0},
        {0x40001, 2, false, 0, usb->vendorId()},
        {0x40002, 2, false, 0, usb->productId()},
        {0x40002, 4, false, 4, 0},
        {0x40001, 1, false, 4, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id << " capacity " << r.capacity);
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t length = r.capacity;
        const uint32_t result
            = callIo(*s, r.id, r.input ? std::vector<uint8_t> {1} : std::vector<uint8_t> {}, out, &length);
        if (r.id == 22 && r.result == 0 && usb->bcdDevice() == 0) {
            EXPECT_EQ(result, 1u) << "a zero value is not available";
            continue;
        }
        EXPECT_EQ(result, r.result);
        if (r.result == 0) {
            EXPECT_EQ(length, 2u);
            uint16_t v;
            std::memcpy(&v, out, 2);
            EXPECT_EQ(v, r.value);
        }
    }
    uint32_t length = 2;
    EXPECT_EQ(s->io(22, nullptr, 0, nullptr, &length), 4u);
    EXPECT_EQ(s->io(0x40001, nullptr, 0, length ? nullptr : nullptr, nullptr), 4u);
}

TEST_F(HardwareUsbTest, ProductIdsFollowTheUsbProductTable)
{
    const std::pair<uint16_t, uint32_t> rows[] = {{9, 13},  {11, 15}, {15, 20}, {19, 18}, {65, 18},
                                                  {27, 22}, {64, 19}, {72, 40}, {1, 0},   {0x0F21, 0}};
    for (const auto& [usbId, product] : rows)
        EXPECT_EQ(productIdOfUsbProductId(usbId), product) << usbId;
}

TEST_F(HardwareUsbTest, Fx2IoAnswersI2cAndTheVersionWord)
{
    auto s = scope();
    const Version& v = fx->firmwareVersion();
    EXPECT_EQ(s->info().firmwareVersion.toString(), v.toString());
    uint64_t word = 0;
    uint32_t length = 8;
    ASSERT_EQ(s->io(Fx2Io::FIRMWARE_VERSION, nullptr, 0, &word, &length), 0u);
    EXPECT_EQ(word,
              uint64_t(v.getMajor()) | uint64_t(v.getMinor()) << 16 | uint64_t(v.getRelease()) << 32
                  | uint64_t(v.getBuild()) << 48);
    length = 4;
    EXPECT_EQ(s->io(Fx2Io::FIRMWARE_VERSION, nullptr, 0, &word, &length), 4u);

    // The host may write the EEPROM through the raw I2C id: address 0x0100, two bytes.
    EXPECT_EQ(callIo(*s, 0x4000a, {0x51, 0x01, 0x00, 0xAB, 0xCD}, nullptr, nullptr), 0u);
    uint8_t back[2] = {};
    length = 2;
    ASSERT_EQ(callIo(*s, 0x4000c, {0x51, 0x01, 0x00}, back, &length), 0u);
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_EQ(back[1], 0xCD);
    EXPECT_EQ(length, 2u) << "the output length is not changed";

    struct Row {
        uint32_t id;
        std::vector<uint8_t> in;
        bool out;
        uint32_t capacity;
        uint32_t result;
    };
    const Row rows[] = {
        {0x4000a, {0x51}, false, 0, 4},    {0x4000a, {0x51, 0}, true, 2, 5},
        {0x4000b, {0x51, 0}, true, 2, 4},  {0x4000b, {0x51}, true, 0, 5},
        {0x4000b, {0x51}, false, 2, 5},    {0x4000c, {0x51}, true, 2, 4},
        {0x4000c, {0x51, 0}, false, 0, 5}, {0x4000a, {0x10, 0}, false, 0, 1},
        {0x4000002, {}, true, 8, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id << " in " << r.in.size());
        uint8_t out[8];
        uint32_t capacity = r.capacity;
        EXPECT_EQ(callIo(*s, r.id, r.in, r.out ? out : nullptr, r.out || r.capacity ? &capacity : nullptr),
                  r.result);
    }
}

TEST_F(HardwareUsbTest, DeviceEventsReachTheEmittersOnTheHardwaresLoop)
{
    auto s = scope();
    auto g = makeHardware<TestGeneratorFX2>(fx);
    Heard scopeHeard, generatorHeard;
    scopeHeard.attach(*s);
    generatorHeard.attach(*g);
    int removed = 0;
    boost::signals2::scoped_connection c = s->removed().connect([&removed] { ++removed; });
    for (uint32_t e : {4u, 5u, 6u, 7u, 300u, 257u, 257u, 258u})
        device->raiseEvent(e);
    // 256 comes from the bus when the device leaves, once.
    ASSERT_TRUE(bus->unplug(id));
    bus->drain();
    drain(*s);
    drain(*g);
    std::vector<Event> scopeEvents, generatorEvents;
    for (auto& [e, thread] : scopeHeard.events) {
        scopeEvents.push_back(e);
        EXPECT_EQ(thread, s->eventLoop().threadId());
    }
    for (auto& [e, thread] : generatorHeard.events) {
        generatorEvents.push_back(e);
        EXPECT_EQ(thread, g->eventLoop().threadId());
    }
    EXPECT_EQ(scopeEvents, (std::vector<Event> {Event::DATA_READY, Event::DATA_OVERFLOW, Event::TRIGGERED}));
    EXPECT_EQ(generatorEvents,
              (std::vector<Event> {Event::GENERATOR_BURST_COMPLETED, Event::GENERATOR_CONTROLLABLE_CHANGED,
                                   Event::GENERATOR_CONTROLLABLE_CHANGED}));
    EXPECT_TRUE(g->isControllable());
    EXPECT_TRUE(s->isRemoved());
    EXPECT_TRUE(g->isRemoved());
    EXPECT_EQ(removed, 1);
    for (std::thread::id t : s->log.threads)
        EXPECT_EQ(t, s->eventLoop().threadId());
}

// The generator's loop wakes for none of its oscilloscope's acquisition events (data ready,
// overflow, triggered); every other device event reaches both, the drivers' own among them.
TEST_F(HardwareUsbTest, AGeneratorsLoopSleepsThroughItsOscilloscopesAcquisitionEvents)
{
    auto s = scope();
    auto g = makeHardware<TestGeneratorFX2>(fx);
    for (uint32_t e : {4u, 5u, 6u, 7u, 8u, 257u, 258u})
        device->raiseEvent(e);
    bus->drain();
    drain(*s);
    drain(*g);
    EXPECT_EQ(s->log.snapshot(), (std::vector<uint32_t> {4, 5, 6, 7, 8, 257, 258}));
    EXPECT_EQ(g->log.snapshot(), (std::vector<uint32_t> {7, 8, 257, 258}));
}

// A device event carries the start tag current when it arrived, not the one current when the
// loop gets to it: a data ready of an ended run still waiting on the loop when the next start is
// asked for is told apart from the new run's (the front object ignores the former).
TEST_F(HardwareUsbTest, ADeviceEventKeepsTheStartTagOfItsArrival)
{
    auto s = scope();
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> heard; // {event's tag, latest start's tag}
    boost::signals2::scoped_connection connection = s->eventSignal().connect([&](Event e, uint32_t) {
        if (e != Event::DATA_READY)
            return;
        std::lock_guard lock(mutex);
        heard.emplace_back(s->eventStartTag(), s->startTag());
    });
    EXPECT_EQ(s->startTag(), 0u);
    s->startRequested();
    device->raiseEvent(4);
    bus->drain();
    drain(*s);

    // The loop is busy while the run's last data ready arrives and the next start is asked for.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    s->eventLoop().post([released] { released.wait(); });
    device->raiseEvent(4);
    bus->drain();
    s->startRequested();
    release.set_value();
    drain(*s);

    device->raiseEvent(4);
    bus->drain();
    drain(*s);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::pair<uint64_t, uint64_t>> {{1, 1}, {1, 2}, {2, 2}}));
    EXPECT_EQ(s->eventStartTag(), 0u) << "outside the handler no event is being delivered";
}

TEST_F(HardwareUsbTest, AThrowingHandlerStillLetsTheRemovalThrough)
{
    auto s = scope();
    s->throwOnEvent = 256;
    Heard heard;
    heard.attach(*s);
    s->dispatchDeviceEvent(4);
    s->throwOnEvent = 4;
    s->dispatchDeviceEvent(4);
    EXPECT_EQ(heard.count(), 1u) << "the throwing handler emitted nothing";
    s->throwOnEvent = 256;
    s->dispatchDeviceEvent(256);
    EXPECT_TRUE(s->isRemoved());
}

TEST_F(HardwareUsbTest, AConstructorThatThrowsLeavesNoSlotBehind)
{
    EXPECT_THROW(makeHardware<TestOscilloscopeFX2>(fx, 2, [] { throw AbstractHardware::ENoCalibration(); }),
                 AbstractHardware::ENoCalibration);
    EXPECT_EQ(usb->deviceEventSignal().num_slots(), 0u);
    auto s = scope();
    EXPECT_EQ(usb->deviceEventSignal().num_slots(), 1u);
    s.reset();
    // Released while the USBIO lives: the event finds nothing and nothing crashes.
    device->raiseEvent(4);
    bus->drain();
    EXPECT_EQ(usb->deviceEventSignal().num_slots(), 0u);
}

TEST_F(HardwareUsbTest, AnEventPostedBeforeTheLoopRunsIsHandledOnceItStarts)
{
    auto s = scope();
    Heard heard;
    heard.attach(*s);
    // The loop as a driver's constructor leaves it before its last step.
    s->eventLoop().stop();
    device->raiseEvent(6);
    bus->drain();
    EXPECT_EQ(heard.count(), 0u);
    s->eventLoop().start();
    drain(*s);
    EXPECT_EQ(heard.count(), 1u);
}

TEST_F(HardwareUsbTest, TheLastReferenceNeverDropsOnTheCallbackThread)
{
    // A thread marked as the USB callback thread hands the destruction off.
    auto s = scope();
    std::thread::id destroyedOn;
    boost::signals2::scoped_connection c
        = s->destroyed().connect([&destroyedOn] { destroyedOn = std::this_thread::get_id(); });
    std::thread([&s] {
        const HandOffThreadScope mark;
        s.reset();
    }).join();
    joinHandOffs();
    EXPECT_NE(destroyedOn, std::thread::id());
}

// ---- stream ----

struct StreamShape {
    uint16_t channels;
    uint8_t mask;
    uint8_t bytes;
};

TEST_F(HardwareUsbTest, StreamReadsTakeEveryFthSampleOfTheLockedBlock)
{
    constexpr uint64_t kLength = 240; // divisible by every factor below
    const StreamShape shapes[] = {{2, 0b11, 1}, {2, 0b11, 2}, {4, 0b1101, 1}, {2, 0b10, 2}};
    for (const StreamShape& shape : shapes) {
        for (uint32_t k : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message()
                         << "mask " << int(shape.mask) << " bytes " << int(shape.bytes) << " k " << k);
            auto s = scope(shape.channels);
            ASSERT_TRUE(startStream(*s, shape.mask, shape.bytes, kLength));
            s->m_streamBlockFactor = k;
            // Enough samples due for far more blocks than the reads take; the ring fills up.
            clock->advance(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const uint32_t per = static_cast<uint32_t>(kLength / k);
            struct Read {
                uint32_t start, count, expected;
            };
            // Whole share (the fixed splitters where k = 1), a window, a window cut at the
            // block end, a short read from 0 (must not take the fast path), and starts at and
            // beyond the block's end.
            const Read reads[]
                = {{0, per, per}, {5, 20, 20}, {per - 3, 10, 3}, {0, 7, 7}, {per, 5, 0}, {per + 100, 5, 0}};
            uint64_t block = 0;
            for (const Read& r : reads) {
                SCOPED_TRACE(testing::Message() << "start " << r.start << " count " << r.count);
                std::vector<std::vector<uint8_t>> storage(shape.channels);
                std::vector<void*> buffers(shape.channels, nullptr);
                for (uint16_t c = 0; c < shape.channels; ++c) {
                    if ((shape.mask >> c) & 1) {
                        // Exactly count samples: a write past them is an ASan report.
                        storage[c].resize(size_t(r.count) * shape.bytes);
                        buffers[c] = storage[c].data();
                    }
                }
                uint32_t got = 0;
                for (const auto begun = std::chrono::steady_clock::now();
                     got == 0 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
                    got = s->readData(buffers.data(), shape.channels, r.start, r.count);
                    if (r.expected == 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(got, r.expected);
                // The read is over: the block goes back to the ring, the next read takes the next.
                s->releaseRecord();
                if (r.expected == 0) {
                    ++block;
                    continue;
                }
                for (uint16_t c = 0; c < shape.channels; ++c) {
                    if (!buffers[c])
                        continue;
                    for (uint32_t i = 0; i < got; ++i) {
                        const uint64_t frame = block * kLength + uint64_t(r.start + i) * k;
                        const uint16_t want = UsbSim::testSample(uint8_t(c), frame, shape.bytes);
                        const uint16_t have = shape.bytes == 1
                            ? storage[c][i]
                            : uint16_t(storage[c][2 * i] | storage[c][2 * i + 1] << 8);
                        ASSERT_EQ(have, want) << "channel " << c << " sample " << i;
                    }
                }
                ++block;
            }
            s->stopDataStream();
        }
    }
}

// A host read of a long stream block comes in pieces: every read until releaseRecord reads the
// same block, then the next read takes the next block.
TEST_F(HardwareUsbTest, AStreamBlockReadsTheSameUntilReleased)
{
    constexpr uint32_t kLength = 240;
    auto s = scope(2);
    ASSERT_TRUE(startStream(*s, 0b11, 2, kLength));
    clock->advance(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (uint64_t block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        std::vector<uint16_t> a(kLength), b(kLength), pieceA(kLength), pieceB(kLength);
        void* whole[] = {a.data(), b.data()};
        uint32_t got = 0;
        for (const auto begun = std::chrono::steady_clock::now();
             got == 0 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
            got = s->readData(whole, 2, 0, kLength);
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(got, kLength);
        void* first[] = {pieceA.data(), pieceB.data()};
        void* second[] = {pieceA.data() + 100, pieceB.data() + 100};
        ASSERT_EQ(s->readData(first, 2, 0, 100), 100u);
        ASSERT_EQ(s->readData(second, 2, 100, kLength - 100), kLength - 100);
        EXPECT_EQ(pieceA, a);
        EXPECT_EQ(pieceB, b);
        for (uint32_t i = 0; i < kLength; ++i) {
            ASSERT_EQ(a[i], UsbSim::testSample(0, block * kLength + i, 2)) << i;
            ASSERT_EQ(b[i], UsbSim::testSample(1, block * kLength + i, 2)) << i;
        }
        s->releaseRecord();
    }
    s->stopDataStream();
}

// A data ready can come before its block (the event pipe and the bulk stream are separate
// roads, one of the stream before can still be on its way when the next starts, and a loaded
// host completes a transfer late): a read that finds no whole block while the stream runs waits
// for one, however long, until the stream stops.
TEST_F(HardwareUsbTest, AStreamReadThatComesBeforeItsBlockWaitsForIt)
{
    constexpr uint64_t kLength = 240;
    std::atomic<bool> pace {true};
    // Each wait moves the bus clock on, and lets the stream's thread fill the block.
    setUsbSleeper([this, &pace](std::chrono::microseconds d) {
        ++sleeps;
        if (pace)
            clock->advance(d);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    auto s = scope(2);
    ASSERT_TRUE(startStream(*s, 0b11, 2, kLength));
    std::vector<uint16_t> a(kLength), b(kLength);
    void* buffers[] = {a.data(), b.data()};
    // No bus time has passed yet, so no block is whole when the read comes.
    sleeps = 0;
    ASSERT_EQ(s->readData(buffers, 2, 0, kLength), kLength);
    EXPECT_GT(sleeps.load(), 0);
    for (uint32_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(a[i], UsbSim::testSample(0, i, 2)) << i;
        ASSERT_EQ(b[i], UsbSim::testSample(1, i, 2)) << i;
    }
    s->releaseRecord();

    // A block that does not come: the read waits on, past any count of waits, until the stream
    // is stopped; then it answers 0.
    pace = false;
    s->stopDataStream();
    ASSERT_TRUE(startStream(*s, 0b11, 2, kLength));
    sleeps = 0;
    std::atomic<bool> answered {false};
    std::thread stopper([&] {
        while (sleeps.load() < 3000 && !answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->stopDataStream();
    });
    EXPECT_EQ(s->readData(buffers, 2, 0, kLength), 0u);
    answered = true;
    stopper.join();
    EXPECT_GE(sleeps.load(), 3000);

    // With the stream stopped, a read answers at once.
    sleeps = 0;
    EXPECT_EQ(s->readData(buffers, 2, 0, kLength), 0u);
    EXPECT_EQ(sleeps.load(), 0);

    constexpr uint64_t kDay = 86'400'000;
    const std::tuple<double, uint64_t, uint64_t> guards[]
        = {{1e6, 240, 60'001}, {1e3, 100, 60'400}, {10, 100, 100'000},     {NAN, 100, kDay},
           {-1.0, 100, kDay},  {1e6, 0, 60'000},   {1e-3, 1'000'000, kDay}};
    for (const auto& [rate, length, want] : guards)
        EXPECT_EQ(AbstractHardwareOscilloscopeUSB::streamHangGuardMs(rate, length), want)
            << rate << " " << length;
}

// What a stream read ends with when it throws ("" when it returns).
std::string whatTheReadThrows(TestOscilloscopeFX2& s, void** buffers, uint32_t count)
{
    try {
        s.readData(buffers, 2, 0, count);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A read that waits for a block which never comes, on a stream that neither stops nor breaks,
// ends as a removed unit's call does once the unit leaves, whichever way it leaves: it looks at
// the unit at every wake, so it waits no more once it has gone.
TEST_F(HardwareUsbTest, AStreamReadForABlockThatNeverComesEndsWhenTheUnitLeaves)
{
    constexpr uint64_t kLength = 240;
    // The combination the unit belongs to while it streams.
    const int combination = 0;
    struct Way {
        const char* name;
        void (*leave)(TestOscilloscopeFX2& s, const void* combination);
    };
    const Way ways[] = {
        {"removed", [](TestOscilloscopeFX2& s, const void*) { s.markRemoved(); }},
        {"handed back by its combination",
         [](TestOscilloscopeFX2& s, const void* owner) { s.combinationHandOver().handingBack(owner); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        auto s = scope(2);
        ASSERT_TRUE(s->combinationHandOver().take(&combination, std::chrono::seconds(0)));
        ASSERT_TRUE(startStream(*s, 0b11, 2, kLength));
        // The bus clock stands still, so no block comes; the unit leaves at the read's 10th wait,
        // on the reading thread.
        std::atomic<int> waits {0};
        std::atomic<int> afterLeaving {0};
        const std::thread::id reader = std::this_thread::get_id();
        setUsbSleeper([&](std::chrono::microseconds) {
            if (std::this_thread::get_id() != reader)
                return;
            if (waits.load() >= 10 && afterLeaving.fetch_add(1) >= 1000)
                throw std::logic_error("the read waited on for a unit that left");
            if (++waits == 10)
                way.leave(*s, &combination);
        });
        std::vector<uint16_t> a(kLength), b(kLength);
        void* buffers[] = {a.data(), b.data()};
        EXPECT_EQ(whatTheReadThrows(*s, buffers, kLength), "Object removed");
        EXPECT_EQ(waits.load(), 10);
        EXPECT_EQ(afterLeaving.load(), 0);
        setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
        s->combinationHandOver().handedBack(&combination);
        s->stopDataStream();
    }
}

// A block that never comes, on a stream that neither stops nor breaks and a unit that stays: the
// read ends with a time-out once the hang guard of its stream has passed, at the first look after.
TEST_F(HardwareUsbTest, AStreamReadForABlockThatNeverComesEndsAtTheHangGuard)
{
    constexpr uint64_t kLength = 240;
    using Clock = std::chrono::steady_clock;
    constexpr double kRate = 1e6;
    auto s = scope(2);
    std::chrono::milliseconds guard {0};
    {
        // A stream takes its guard as it starts: four blocks' time and 20 ms here instead of a
        // minute.
        std::atomic<uint64_t>& base = AbstractHardwareOscilloscopeUSB::streamHangGuardBaseMs();
        const uint64_t was = base.exchange(20);
        guard = std::chrono::milliseconds(AbstractHardwareOscilloscopeUSB::streamHangGuardMs(kRate, kLength));
        const bool started = startStream(*s, 0b11, 2, kLength, kRate);
        base = was;
        ASSERT_TRUE(started);
    }
    ASSERT_EQ(guard, std::chrono::milliseconds(21));
    // Each wait takes its time while the bus clock stands still (no block comes). The read looks at
    // the time between two waits; once the end of a wait lies past the guard from the start of
    // the first, the look after it must end the read: a further wait is a read past its guard.
    std::optional<Clock::time_point> firstBegun;
    Clock::time_point lastEnded;
    const std::thread::id reader = std::this_thread::get_id();
    setUsbSleeper([&](std::chrono::microseconds d) {
        if (std::this_thread::get_id() != reader)
            return;
        const Clock::time_point now = Clock::now();
        if (!firstBegun)
            firstBegun = now;
        else if (lastEnded - *firstBegun > guard)
            throw std::logic_error("the read waited on past its hang guard");
        std::this_thread::sleep_for(d);
        lastEnded = Clock::now();
    });
    std::vector<uint16_t> a(kLength), b(kLength);
    void* buffers[] = {a.data(), b.data()};
    const Clock::time_point begun = Clock::now();
    EXPECT_EQ(whatTheReadThrows(*s, buffers, kLength), usbStatusError(MORVAK_USB_STATUS_TIMEOUT).what());
    EXPECT_GT(Clock::now() - begun, guard) << "the read gave up before its guard";
    setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
    s->stopDataStream();
}

TEST_F(HardwareUsbTest, StreamStartSizesAndRefusals)
{
    const std::tuple<double, uint64_t, double, uint32_t, uint64_t> counts[]
        = {{3000, 1000, 1.0, 32, 4},  {50000, 1000, 1.0, 32, 32}, {1e6, 1000, 10, 32, 32},
           {1e6, 1000, 10, 65539, 3}, {NAN, 1000, 1.0, 32, 4},    {1e300, 1, 1e300, 40, 40}};
    for (const auto& [rate, length, time, max, blocks] : counts)
        EXPECT_EQ(AbstractHardwareOscilloscopeUSB::streamBlockCount(rate, length, time, max), blocks)
            << rate << " " << length << " " << time << " " << max;

    auto none = scope(0);
    EXPECT_EQ(none->startDataStream(1e6, 1000, 1.0, 32), 0u);

    auto s = scope();
    s->m_channelEntries[0].enabled = s->m_channelEntries[1].enabled = true;
    s->m_rawType = DataRawType::UINT16;
    s->m_dataEndpoint = FX2::epSamples;
    // 2^31 samples × 2 channels × 2 bytes does not fit 32 bits: nothing starts.
    EXPECT_EQ(s->startDataStream(1e6, 1ull << 31, 1.0, 32), 0u);
    EXPECT_THROW(s->stopDataStream(), MorvakUSBStatusError);
    EXPECT_EQ(s->startDataStream(1e6, 1000, 1.0, 32), 4000u);
    s->stopDataStream();
}

// A twin that reproduces rate × k only for one factor.
class StubTwin : public AbstractHardwareOscilloscopeVerify {
public:
    StubTwin(const OscilloscopeCapabilities* c, double base, uint64_t accept)
        : AbstractHardwareOscilloscopeVerify(c), m_base(base), m_accept(accept)
    {
    }
    double verifySampleRate(double rate, int32_t, uint8_t, const Channels&) const override
    {
        ++tries;
        return rate == m_base * double(m_accept) ? rate : rate * 1.5;
    }
    uint64_t verifyRecordLength(uint64_t length, int32_t, uint8_t, const Channels&) const override
    {
        return length;
    }
    mutable int tries = 0;

private:
    double m_base;
    uint64_t m_accept;
};

TEST_F(HardwareUsbTest, BlockFactorSearch)
{
    auto s = scope();
    ASSERT_EQ(usb->getMaxPacketSize(0x86), 512); // P = 1024
    auto twin = std::make_shared<StubTwin>(&s->capabilities(), 1e5, 7);
    s->setVerify(twin);
    const std::vector<bool> one {true, false};
    double rate = 1e5;
    uint64_t length = 1000;
    EXPECT_EQ(s->findStreamBlockFactor(rate, length, 16, one), 1u);
    EXPECT_EQ(twin->tries, 0);
    length = 100; // 200 bytes: b = 5, the search starts at 6
    EXPECT_EQ(s->findStreamBlockFactor(rate, length, 16, one), 7u);
    EXPECT_EQ(twin->tries, 2);
    EXPECT_EQ(rate, 7e5);
    EXPECT_EQ(length, 700u);

    s->setVerify(std::make_shared<StubTwin>(&s->capabilities(), 1e5, 5000));
    rate = 1e5;
    length = 100;
    EXPECT_EQ(s->findStreamBlockFactor(rate, length, 16, one), 0u);
    EXPECT_EQ(rate, 1e5);
    EXPECT_EQ(length, 100u);
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        double r = bad;
        uint64_t l = 100;
        EXPECT_EQ(s->findStreamBlockFactor(r, l, 16, one), 0u) << bad;
    }
    uint64_t zero = 0;
    EXPECT_EQ(s->findStreamBlockFactor(rate, zero, 16, one), 0u);
}

// ---- post-processing ----

TEST_F(HardwareUsbTest, PostProcessingShiftsAndClipsOnlyUnderTheFlag)
{
    auto s = scope();
    s->rawMin = 10;
    s->rawMaxOverride = 200;
    struct Row {
        DataRawType type;
        uint8_t shift;
        bool clip;
    };
    const Row rows[]
        = {{DataRawType::UINT8, 0, false},  {DataRawType::UINT8, 2, false}, {DataRawType::UINT8, 0, true},
           {DataRawType::UINT8, 2, true},   {DataRawType::UINT16, 0, true}, {DataRawType::UINT16, 3, true},
           {DataRawType::UINT16, 3, false}, {DataRawType::INT16, 1, true}};
    for (uint32_t count : {100u, 20000u}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << "type " << uint32_t(r.type) << " shift " << int(r.shift)
                                            << " clip " << r.clip << " count " << count);
            s->m_rawType = r.type;
            s->m_codeShift = r.shift;
            s->m_clipRawCodes = r.clip;
            const size_t size = dataRawTypeSize(uint32_t(r.type));
            std::vector<uint8_t> a(count * size), b(count * size);
            for (size_t i = 0; i < a.size(); ++i)
                a[i] = b[i] = uint8_t(i * 37);
            const std::vector<uint8_t> original = a;
            void* buffers[3] = {a.data(), nullptr, b.data()};
            ASSERT_EQ(s->postProcessData(buffers, 3, count), count);
            EXPECT_EQ(a, b);
            for (uint32_t i = 0; i < count; ++i) {
                uint64_t v = 0;
                std::memcpy(&v, original.data() + i * size, size);
                if (r.type == DataRawType::INT16)
                    v = uint64_t(int64_t(int16_t(v)) < 0 ? 0 : v); // negative words: compared below as signed
                uint64_t want = size == 2 ? (uint16_t(original[i * 2] | original[i * 2 + 1] << 8) >> r.shift)
                                          : (original[i] >> r.shift);
                if (r.clip)
                    want = std::clamp<uint64_t>(want, 10, 200);
                uint64_t have = 0;
                std::memcpy(&have, a.data() + i * size, size);
                ASSERT_EQ(have, want) << i;
            }
        }
    }
    // A step that fails (a float type cannot be shifted) makes the whole result 0.
    s->m_rawType = DataRawType::FLOAT32;
    s->m_codeShift = 1;
    std::vector<float> f(10, 1.0f);
    void* one[1] = {f.data()};
    EXPECT_EQ(s->postProcessData(one, 1, 10), 0u);
    EXPECT_EQ(s->postProcessData(one, 0, 10), 10u);
}

// ---- FX2 oscilloscope ----

TEST_F(HardwareUsbTest, TheModeIsSetBeforeThePacketIsSent)
{
    auto s = scope();
    uint8_t stream[8] = {5, 1, 1, 1, 0x40, 0x42, 0x0F, 0};
    uint8_t block[8] = {5, 2, 1, 0, 0x40, 0x42, 0x0F, 0};
    device->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO; });
    s->m_triggered = true;
    EXPECT_FALSE(s->sendConfiguration(stream, 8));
    EXPECT_EQ(s->m_measureMode, AbstractHardwareOscilloscopeUSB::MODE_STREAM);
    EXPECT_FALSE(s->m_triggered);
    EXPECT_TRUE(s->sendConfiguration(block, 8));
    EXPECT_EQ(s->m_measureMode, AbstractHardwareOscilloscopeUSB::MODE_BLOCK);
    EXPECT_FALSE(s->sendConfiguration(nullptr, 8));
}

TEST_F(HardwareUsbTest, ValidPreSamples)
{
    auto s = scope();
    struct Row {
        uint64_t p, r;
        uint32_t d;
        bool blockTrigger;
        uint64_t position, delay, valid;
    };
    const Row rows[] = {{1000, 0, 7, false, 500, 0, 0},
                        {1000, 0, 7, true, 500, 0, 493},
                        {1000, 0, 7, true, 5000, 0, 1000},
                        {1000, 300, 7, false, 5000, 0, 300},
                        {0, 0, 7, true, 500, 0, 0},
                        {100, 0, 24, true, 30, 10, 16},
                        // A counter at or below the offset holds no valid pre-sample.
                        {1000, 0, 7, true, 7, 0, 0},
                        {1000, 0, 7, true, 3, 0, 0},
                        {1000, 300, 7, false, 5, 0, 0},
                        {100, 0, 24, true, 5, 10, 0},
                        // A position a correction took below 0 (a QJ9 counter of 2 moved by -5).
                        {1000, 0, 7, true, ~uint64_t {2}, 0, 0}};
    for (const Row& r : rows) {
        s->m_preSamples = r.p;
        s->m_requiredValidPreSamples = r.r;
        s->m_preSampleOffset = r.d;
        s->m_blockTrigger = r.blockTrigger;
        s->m_triggerDelaySamples = r.delay;
        s->updateValidSampleCount(r.position);
        EXPECT_EQ(s->m_sampleCounter, r.position + r.delay);
        EXPECT_EQ(s->getValidPreSampleCount(), r.valid) << r.p << " " << r.d << " " << r.position;
    }
}

TEST_F(HardwareUsbTest, BlockReadTakesOnlyTheValidSamplesAndReturnsTheCount)
{
    auto s = scope();
    s->m_measureMode = AbstractHardwareOscilloscopeUSB::MODE_BLOCK;
    s->m_rawType = DataRawType::UINT8;
    s->m_recordLength = 100;
    s->m_preSamples = 10;
    s->m_validPreSamples = 4;
    s->m_sampleCounter = 50;
    std::vector<uint8_t> a(200, 0xEE), b(200, 0xEE);
    void* buffers[2] = {a.data(), b.data()};
    EXPECT_EQ(s->readData(buffers, 2, 0, 200), 200u);
    for (uint32_t i = 0; i < 200; ++i) {
        const bool valid = i < 94; // valid pre-samples + record length - pre-samples
        EXPECT_EQ(a[i], valid ? UsbSim::testSample(0, 40 + i, 1) : 0xEE) << i;
        EXPECT_EQ(b[i], valid ? UsbSim::testSample(1, 40 + i, 1) : 0xEE) << i;
    }
    device->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO; });
    EXPECT_EQ(s->readData(buffers, 2, 0, 20), 0u);
}

TEST_F(HardwareUsbTest, StopReportsAndSwallowsAsTheModeSays)
{
    auto s = scope();
    device->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO; });
    EXPECT_FALSE(s->stop());
    // Stream mode with no stream running: the stream's error is swallowed.
    s->m_measureMode = AbstractHardwareOscilloscopeUSB::MODE_STREAM;
    EXPECT_TRUE(s->stop());
    // Block mode, the firmware reports no acquisition: no wait.
    s->m_measureMode = AbstractHardwareOscilloscopeUSB::MODE_BLOCK;
    sleeps = 0;
    EXPECT_TRUE(s->stop());
    EXPECT_EQ(sleeps, 0);
}

TEST_F(HardwareUsbTest, TenaxilClassification)
{
    using S = AbstractHardwareOscilloscopeFX2;
    struct Row {
        int mode;
        double v, reference;
        uint8_t before;
        bool finalPass;
        uint8_t after;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {1, 4.7, 5.0, 0, true, 1},  {1, 4.4, 5.0, 0, true, 2},  {1, nan, 5.0, 1, true, 0},
        {1, nan, 5.0, 1, false, 1}, {1, 4.4, 5.0, 1, false, 2}, {2, 0.7, 0, 1, true, 2},
        {2, 0.2, 0, 1, true, 1},    {2, 0.2, 0, 0, false, 0},   {2, nan, 0, 2, false, 2},
        {2, nan, 0, 2, true, 0},    {0, 9.0, 0, 1, true, 1},    {0, nan, 0, 1, true, 0},
        {3, nan, 0, 1, false, 1},
    };
    for (const Row& r : rows) {
        uint8_t result = r.before;
        S::classifyTenaxil(r.mode, r.v, r.reference, 0.5, result, r.finalPass);
        EXPECT_EQ(result, r.after) << r.mode << " " << r.v << " " << int(r.before) << " " << r.finalPass;
    }
}

TEST_F(HardwareUsbTest, TenaxilEvaluationReadsTheRecordInVolts)
{
    auto s = scope();
    s->m_measureMode = AbstractHardwareOscilloscopeUSB::MODE_BLOCK;
    s->m_rawType = DataRawType::UINT8;
    s->m_recordLength = 128;
    s->m_channelEntries[0] = {true, 0};
    s->m_channelEntries[1] = {false, 0};
    s->m_rangeIndexes = {1, 0};
    // Channel 0 of fx2test: codes 0..63 twice, mean 31.5; zero 128, maximum 255 + 1; range 2 V.
    const double v = (31.5 - 128.0) * 2.0 / 128.0;
    std::vector<uint8_t> results {0, 1};
    const float near[2] = {float(v + 0.1), 0.0f};
    s->evaluateTenaxilData(1, near, 0.5, results, true);
    EXPECT_EQ(results, (std::vector<uint8_t> {1, 0}));
    const float far[2] = {float(v + 1.0), 0.0f};
    s->evaluateTenaxilData(1, far, 0.5, results, false);
    EXPECT_EQ(results, (std::vector<uint8_t> {2, 0}));

    s->m_rangeIndexes = {7, 0};
    EXPECT_THROW(s->evaluateTenaxilData(1, near, 0.5, results, true), std::out_of_range);
    s->m_rangeIndexes = {1, 0};
    s->m_rawType = DataRawType::INT8;
    EXPECT_THROW(s->evaluateTenaxilData(1, near, 0.5, results, true), std::invalid_argument);
}

TEST_F(HardwareUsbTest, TimeoutSteps)
{
    const std::pair<double, uint16_t> rows[]
        = {{0, 0},     {-1, 0},         {NAN, 0},        {0.004, 0},       {0.005, 1},
           {1.0, 100}, {655.35, 65535}, {655.36, 65535}, {INFINITY, 65535}};
    for (const auto& [seconds, steps] : rows)
        EXPECT_EQ(AbstractHardwareOscilloscopeFX2::timeoutToSteps(seconds), steps) << seconds;
}

TEST_F(HardwareUsbTest, IdentificationFromTheIdentityChunk)
{
    auto s = scope();
    std::vector<uint8_t> eidt(19, 0);
    eidt[2] = 0x34, eidt[3] = 0x12;
    eidt[4] = 0x78, eidt[5] = 0x56, eidt[6] = 0x34, eidt[7] = 0x12;
    eidt[14] = 0xEA, eidt[15] = 0x07; // 2026
    eidt[16] = 12, eidt[17] = 0x99;   // month, high byte ignored
    eidt[18] = 13;
    AbstractHardwareFX2::applyIdentification(*s, eidt.data(), 18);
    EXPECT_EQ(s->info().serialNumber, 0u) << "a short chunk applies nothing";
    AbstractHardwareFX2::applyIdentification(*s, nullptr, 19);
    AbstractHardwareFX2::applyIdentification(*s, eidt.data(), eidt.size());
    EXPECT_EQ(s->info().extraValue, 0x1234u);
    EXPECT_EQ(s->info().serialNumber, 0x12345678u);
    EXPECT_EQ(s->info().calibrationDate, (2026u << 16) | (12u << 8) | 13u);
}

// A board whose acquisition stays active until told otherwise (the stop's wait).
class ActiveBoard final : public UsbSim::Fx2Board {
public:
    uint16_t productId() const override { return UsbSim::kUsbProductIdFx2Test; }
    std::array<uint16_t, 4> firmwareVersion() const override { return {0, 1, 0, 1}; }
    UsbSim::PagedEeprom& eeprom() override { return m_eeprom; }
    bool readData(UsbSim::SimDevice&, uint8_t, uint32_t, uint32_t, uint8_t) override { return false; }
    uint8_t configure(UsbSim::SimDevice&, const uint8_t*, size_t) override { return 0; }
    bool acquisitionActive(UsbSim::SimDevice&) override { return active; }
    std::atomic<bool> active {true};

private:
    UsbSim::PagedEeprom m_eeprom {4096, 32};
};

TEST_F(HardwareUsbTest, ABlockStopWaitsForTheTriggerButNeverOnTheLoop)
{
    auto board = std::make_shared<ActiveBoard>();
    const uint64_t activeId = bus->plug(std::make_unique<UsbSim::Fx2Firmware>(board));
    auto activeUsb = USBIO::open(entryOf(activeId));
    auto activeFx = std::make_shared<FX2>(activeUsb);
    auto s = makeHardware<TestOscilloscopeFX2>(activeFx, 2);
    s->m_measureMode = AbstractHardwareOscilloscopeUSB::MODE_BLOCK;

    // The trigger never comes: 100 checks 10 ms apart on the simulated clock, then true.
    sleeps = 0;
    const auto before = clock->now();
    EXPECT_TRUE(s->stop());
    EXPECT_EQ(sleeps, 100);
    EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(1000));

    // Triggered already: no wait.
    sleeps = 0;
    s->m_triggered = true;
    EXPECT_TRUE(s->stop());
    EXPECT_EQ(sleeps, 0);

    // From the hardware's own loop (a host's event callback), where the trigger cannot arrive.
    s->m_triggered = false;
    std::promise<bool> result;
    s->eventLoop().post([&] { result.set_value(s->stop().succeeded); });
    EXPECT_TRUE(result.get_future().get());
    EXPECT_EQ(sleeps, 0);
    s.reset();
    activeFx.reset();
    activeUsb.reset();
}

class HardwareFx3Test : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
        auto boot = USBIO::open(entryOf(plug("fx3test", kSerial)));
        const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
        const std::vector<uint8_t> image
            = UsbSim::makeFx3BootImage(std::vector<uint8_t>(tag.begin(), tag.end()));
        ASSERT_TRUE(loadFirmwareFX3(boot, ByteSpan {image.size(), const_cast<uint8_t*>(image.data())}));
        boot.reset();
        device = bus->find(bus->devices().back().device_id);
        device->withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& fw) {
            // A valid image header (size word, data offset and length at byte 128).
            auto& e = fw.board().eeprom();
            const uint8_t header[12] = {76, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF0, 0x00, 0x01};
            std::copy(header, header + 12, e.begin() + 128);
            fw.board().i2c().attach(0x20, std::make_shared<UsbSim::RegisterDevice>());
        });
        usb = USBIO::open(entryOf(device->id()));
        fx = std::make_shared<FX3>(usb);
    }
    void TearDown() override
    {
        fx.reset();
        usb.reset();
        device.reset();
        setUsbSleeper({});
        SimUsbTest::TearDown();
    }
    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::shared_ptr<FX3> fx;
};

TEST_F(HardwareFx3Test, IoTableTwinAndPacketSize)
{
    auto s = makeHardware<Morvak::Test::TestOscilloscopeFX3>(fx);
    EXPECT_EQ(s->verify()->kind(), uint32_t(HardwareVerifyKind::OSCILLOSCOPE_FX3));
    EXPECT_EQ(s->m_dataEndpoint, 0x81);
    EXPECT_EQ(s->getDataPacketSize(), usb->getMaxPacketSize(0x81));
    EXPECT_EQ(s->info().firmwareVersion.toString(), fx->firmwareVersion().toString());

    uint64_t word = 0;
    uint32_t length = 8;
    ASSERT_EQ(s->io(Fx3Io::FIRMWARE_VERSION, nullptr, 0, &word, &length), 0u);
    const Version& v = fx->firmwareVersion();
    EXPECT_EQ(word,
              uint64_t(v.getMajor()) | uint64_t(v.getMinor()) << 16 | uint64_t(v.getRelease()) << 32
                  | uint64_t(v.getBuild()) << 48);
    struct Row {
        uint32_t id;
        std::vector<uint8_t> in;
        bool out;
        bool hasLength;
        uint32_t capacity;
        uint32_t result;
    };
    const Row rows[] = {
        {Fx3Io::FIRMWARE_VERSION, {}, true, true, 4, 4},
        {Fx3Io::FIRMWARE_VERSION, {}, true, false, 0, 4},
        {0x4000b, {0x20, 0}, true, true, 2, 4},
        {0x4000b, {0x20}, true, true, 0, 5},
        {0x4000a, {0x20, 1, 2}, true, true, 2, 5},
        {0x4000a, {0x20, 1, 2}, false, false, 0, 0},
        {0x4000b, {0x20}, true, true, 2, 0},
        {0x4000c, {0x20, 1}, true, true, 1, 0},
        {0x4000a, {0x11, 1}, false, false, 0, 1},
        {0x5000001, {}, true, true, 8, 2},
        {Fx3Io::RESET_CONTROLLER, {1}, false, false, 0, 4},
        {Fx3Io::RESET_CONTROLLER, {}, true, true, 1, 5},
        {Fx3Io::RESET_CONTROLLER, {}, false, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id << " in " << r.in.size());
        uint8_t out[8] = {};
        uint32_t capacity = r.capacity;
        EXPECT_EQ(callIo(*s, r.id, r.in, r.out ? out : nullptr, r.hasLength ? &capacity : nullptr), r.result);
    }
    releaseHardware(s);
}

TEST_F(HardwareFx3Test, StreamReadsTheTaggedStreamFromTheDataEndpoint)
{
    constexpr uint64_t kLength = 120;
    const StreamShape shapes[] = {{4, 0b0011, 2}, {4, 0b1011, 1}, {4, 0b0100, 2}};
    for (const StreamShape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "mask " << int(shape.mask) << " bytes " << int(shape.bytes));
        auto s = makeHardware<Morvak::Test::TestOscilloscopeFX3>(fx);
        s->bytesPerSample = shape.bytes;
        OscilloscopeSettings settings;
        settings.measureMode = 0;
        settings.recordLength = kLength;
        settings.sampleRate = 1e6;
        settings.channels.resize(shape.channels);
        for (uint16_t c = 0; c < shape.channels; ++c)
            settings.channels[c].enabled = (shape.mask >> c) & 1;
        ASSERT_TRUE(s->start(settings, false));
        clock->advance(std::chrono::milliseconds(20));
        // Two whole blocks in a row through getData: each channel's samples continue across them.
        for (uint64_t block = 0; block < 2; ++block) {
            std::vector<std::vector<uint8_t>> storage(shape.channels);
            std::vector<void*> buffers(shape.channels, nullptr);
            for (uint16_t c = 0; c < shape.channels; ++c)
                if ((shape.mask >> c) & 1) {
                    storage[c].resize(kLength * shape.bytes);
                    buffers[c] = storage[c].data();
                }
            uint32_t got = 0;
            for (const auto begun = std::chrono::steady_clock::now();
                 got == 0 && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
                got = s->getData(buffers.data(), shape.channels, 0, kLength);
                if (got == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(got, kLength);
            for (uint16_t c = 0; c < shape.channels; ++c) {
                if (!buffers[c])
                    continue;
                for (uint64_t i = 0; i < kLength; ++i) {
                    const uint16_t want = UsbSim::testSample(uint8_t(c), block * kLength + i, shape.bytes);
                    const uint16_t have = shape.bytes == 1
                        ? storage[c][i]
                        : uint16_t(storage[c][2 * i] | storage[c][2 * i + 1] << 8);
                    ASSERT_EQ(have, want) << "block " << block << " channel " << c << " sample " << i;
                }
            }
            s->releaseRecord();
        }
        EXPECT_TRUE(s->stop());
        // The stream is off and the command channel answers on 0x81 again.
        uint8_t reply[4] = {};
        ByteSpan span {sizeof reply, reply};
        EXPECT_NO_THROW(fx->readRegisters(0, span));
        EXPECT_EQ(reply[0] | reply[1] << 8 | reply[2] << 16 | uint32_t(reply[3]) << 24, kSerial);
        // A data-ready task of its loop may still hold it: its destruction ends here, not at exit.
        releaseHardware(s);
    }
}

} // namespace
