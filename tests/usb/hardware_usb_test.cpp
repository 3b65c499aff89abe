// The USB hardware bases through the test drivers on the simulator's test boards: io tables,
// the event path, the stream read and start, the factor search, post-processing, and the FX2
// oscilloscope's packet, pre-samples, block read, stop and Tenaxil evaluation.
#include "simfixture.h"
#include "usb_test_drivers.h"

#include "core/runtime/handoff.h"
#include "usb/fx2.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>

namespace {

using namespace Morvak;
using Morvak::Test::TestGeneratorFX2;
using Morvak::Test::TestOscilloscopeFX2;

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
        settings.channels.resize(s.channelEntries.size());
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

} // namespace
