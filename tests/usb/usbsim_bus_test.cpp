// The simulated bus's own life: its end while a clock job still holds one of its devices, and an
// unplug by serial that meets the instrument's re-enumeration.
#include "boards.h"
#include "simbus.h"
#include "simcontrol.h"

#include <gtest/gtest.h>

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
            for (int i = 0; i < 2000 && !m_unplugging; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    for (int i = 0; i < 2000 && !device->gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    unplugging = true;
    EXPECT_TRUE(control.unplug(41));
    reenumeration.join();
    EXPECT_FALSE(bus->findSerial(41));
    EXPECT_TRUE(bus->devices().empty());
    // The serial can come back.
    EXPECT_TRUE(control.plug("fx2test:41", error)) << error;
}

} // namespace
