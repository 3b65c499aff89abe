// The simulated bus's own life: its end while a clock job still holds one of its devices, and an
// unplug by serial that meets the instrument's re-enumeration.
#include "boards.h"
#include "eventually.h"
#include "simbus.h"
#include "simcontrol.h"
#include "simdevice.h"
#include "usb_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace UsbSim;

std::unique_ptr<DeviceModel> fx2TestBoard(uint32_t serial)
{
    BoardOptions options;
    options.serial = serial;
    return (*BoardRegistry::instance().find("fx2test"))(options);
}

// A board's timed job takes its device (as the boards' DATA_READY jobs do) while the bus is
// destroyed on another thread. The bus must wait for the job: otherwise the job's reference is
// the device's last, and the device hands its transcript to a bus that is gone.
TEST(SimBusEnd, WaitsForAClockJobThatHoldsOneOfItsDevices)
{
    auto clock = std::make_shared<ManualClock>();
    auto bus = std::make_shared<SimBus>(clock);
    const uint64_t id = bus->plug(fx2TestBoard(31));
    std::weak_ptr<SimDevice> weakDevice = bus->find(id);
    {
        // A transfer, so that the device has a transcript to hand over when it goes.
        uint8_t byte = 0;
        weakDevice.lock()->control(0xC0, 0xA0, 0xE600, 0, &byte, 1);
    }
    std::atomic<bool> running {false};
    std::atomic<bool> busGone {false};
    bool busWentWhileHeld = false;
    clock->schedule(Nanos(1), [&] {
        auto device = weakDevice.lock();
        running = true;
        // Holds the device until the bus has gone, or for long enough that a bus that waits for
        // its clock's jobs shows it.
        for (int i = 0; i < 200 && !busGone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        busWentWhileHeld = busGone;
    });
    std::thread clockThread([&] { clock->advance(Nanos(10)); });
    while (!running)
        std::this_thread::yield();
    bus.reset();
    busGone = true;
    clockThread.join();
    EXPECT_FALSE(busWentWhileHeld);
    EXPECT_TRUE(weakDevice.expired());
}

// The next incarnation of an instrument that holds its re-enumeration between the old device's
// leaving and its own arrival (the bus asks for its descriptor there) until an unplug has begun.
class HeldArrival final : public DeviceModel {
public:
    explicit HeldArrival(std::atomic<bool>& unplugging) : m_unplugging(unplugging) { }
    std::array<uint8_t, 18> descriptor() const override
    {
        if (!m_held.exchange(true)) {
            Morvak::Testing::eventually([this] { return m_unplugging.load(); });
            // Long enough for the unplug to look for the serial while the instrument is between
            // its two devices.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return makeDescriptor(0xFF, 0x1234, 0x5678, 0x0100);
    }
    uint16_t maxPacketSize(uint8_t) const override { return 64; }

private:
    std::atomic<bool>& m_unplugging;
    mutable std::atomic<bool> m_held {false};
};

TEST(SimBusUnplug, ReachesAnInstrumentInTheMiddleOfItsReenumeration)
{
    auto bus = std::make_shared<SimBus>();
    SimControl control(bus);
    std::string error;
    ASSERT_TRUE(control.plug("fx2test:41", error)) << error;
    const auto device = bus->findSerial(41);
    ASSERT_TRUE(device);
    std::atomic<bool> unplugging {false};
    std::thread reenumeration([&] { bus->reenumerate(device, std::make_unique<HeldArrival>(unplugging)); });
    // Give the re-enumeration time to take the old device out.
    ASSERT_TRUE(Morvak::Testing::eventually([&] { return device->gone(); }));
    unplugging = true;
    EXPECT_TRUE(control.unplug(41));
    reenumeration.join();
    EXPECT_FALSE(bus->findSerial(41));
    EXPECT_TRUE(bus->devices().empty());
    // The serial can come back.
    EXPECT_TRUE(control.plug("fx2test:41", error)) << error;
}

// A streaming firmware that reports each block it has queued (what the stream asked, filled) as
// data ready, sending at a rate of its own by the bus clock.
class QueuingModel final : public DeviceModel {
public:
    std::array<uint8_t, 18> descriptor() const override
    {
        return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    }
    uint16_t maxPacketSize(uint8_t endpoint) const override
    {
        return endpoint == 0x86 || endpoint == 0x88 ? 512 : 0;
    }
    uint64_t produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max) override
    {
        if (endpoint != 0x86)
            return 0;
        const auto now = device.clock().now();
        if (!m_started) {
            m_started = true;
            m_start = now;
        }
        constexpr double kBytesPerSecond = 1000.0;
        const auto due
            = static_cast<uint64_t>(std::chrono::duration<double>(now - m_start).count() * kBytesPerSecond);
        const uint64_t n = std::min(due - std::min(due, m_sent), max);
        std::fill_n(data, n, uint8_t {0x5A});
        m_sent += n;
        if (n > 0 && n == max)
            device.emitEvent(MORVAK_USB_EVENT_DATA_READY);
        return n;
    }

private:
    bool m_started = false;
    Nanos m_start {0};
    uint64_t m_sent = 0;
};

class EventCount final : public MorvakUsb::DeviceEventSink {
public:
    void deviceEvent(uint32_t event) override
    {
        if (event == MORVAK_USB_EVENT_DATA_READY)
            ++dataReady;
    }
    std::atomic<int> dataReady {0};
};

// The host's transfer of a stream block fails: the firmware does not see it, goes on queuing its
// block and reports it as data ready, as for any block (a host waiting for that notice would
// otherwise wait for good); none of the block reaches the host, whose stream gives IO from then on.
TEST(SimStream, AFailedStreamTransfersBlockIsStillReportedByTheFirmware)
{
    UsbSim::SimBus bus(std::make_shared<RealClock>(100.0));
    const auto device = bus.find(bus.plug(std::make_unique<QueuingModel>()));
    ASSERT_TRUE(device && device->claim());
    EventCount events;
    device->attachSink(&events);
    ASSERT_EQ(device->pipeEnable(0x88), MORVAK_USB_SUCCESS);
    device->addFault({FaultSpec::FailTransfer, TransferKind::BulkIn, 1, MORVAK_USB_STATUS_IO});
    // A block of 4 s of the firmware's sending (40 ms here).
    ASSERT_EQ(device->streamStart(0x86, 4000, 4), MORVAK_USB_SUCCESS);
    Morvak::Testing::eventually([&] { return events.dataReady.load() != 0; });
    EXPECT_EQ(events.dataReady.load(), 1) << "the failed transfer's block was never reported";
    uint8_t* data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(device->streamLock(data, size), MORVAK_USB_STATUS_IO);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(device->streamStop(), MORVAK_USB_SUCCESS);
    device->attachSink(nullptr);
    device->release();
}

// A hold of the unit's bulk-in transfers keeps the stream's blocks from filling, the firmware's
// data waiting, until it ends; then the block fills as if the data had come then.
TEST(SimStream, AHoldKeepsTheBlocksFromFillingUntilItEnds)
{
    UsbSim::SimBus bus(std::make_shared<RealClock>(100.0));
    const auto device = bus.find(bus.plug(std::make_unique<QueuingModel>(), std::make_shared<SimUnit>()));
    ASSERT_TRUE(device && device->claim());
    device->addFault({FaultSpec::HoldIn, TransferKind::Control, 1});
    ASSERT_EQ(device->streamStart(0x86, 4000, 4), MORVAK_USB_SUCCESS);
    ASSERT_TRUE(Morvak::Testing::eventually([&] { return device->heldTransfers() == 1; }));
    uint8_t* data = nullptr;
    uint64_t size = 0;
    device->streamLock(data, size);
    EXPECT_EQ(data, nullptr) << "a block filled while held";
    device->addFault({FaultSpec::HoldIn, TransferKind::Control, 0});
    ASSERT_TRUE(Morvak::Testing::eventually(
        [&] { return device->streamLock(data, size) == MORVAK_USB_SUCCESS && data != nullptr; }));
    EXPECT_EQ(size, 4000u);
    EXPECT_EQ(std::count(data, data + size, uint8_t {0x5A}), 4000);
    EXPECT_EQ(device->streamUnlock(), MORVAK_USB_SUCCESS);
    EXPECT_EQ(device->heldTransfers(), 0u);
    EXPECT_EQ(device->streamStop(), MORVAK_USB_SUCCESS);
    device->release();
}

} // namespace
