// The simulated bus's pacing of modelled time: the simulator's own work on a transfer overlaps the
// transfer's modelled time instead of adding to it, a device's own busy time holds its caller but
// not the bus, and the devices of one bus share its time whichever threads use them.
#include "eventually.h"
#include "simbus.h"
#include "simdevice.h"
#include "usb_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using UsbSim::Nanos;
using UsbSim::TransferKind;

// A device with one bulk OUT endpoint whose every write makes the simulator work for `work` of the
// bus clock and keeps the device busy for `busy` of its own.
class PacedModel final : public UsbSim::DeviceModel {
public:
    PacedModel(Nanos work, Nanos busy) : m_work(work), m_busy(busy) { }
    std::array<uint8_t, 18> descriptor() const override
    {
        return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    }
    uint16_t maxPacketSize(uint8_t endpoint) const override { return endpoint == 0x01 ? 512 : 0; }
    uint32_t bulkOut(UsbSim::SimDevice& device, uint8_t, const uint8_t*, uint64_t) override
    {
        if (m_work > Nanos(0))
            device.clock().sleepFor(m_work);
        device.busyFor(m_busy);
        return 0;
    }

private:
    const Nanos m_work;
    const Nanos m_busy;
};

// A bulk write of 4,000 bytes: 62.5 us of turn-around and 100 us of payload at 40 MB/s.
constexpr Nanos kWriteCost = 162'500ns;

uint32_t write(UsbSim::SimDevice& device)
{
    static const std::vector<uint8_t> payload(4000, 0x5A);
    return device.write(TransferKind::BulkOut, 0x01, payload.data(), payload.size());
}

std::shared_ptr<UsbSim::SimDevice> plugPaced(UsbSim::SimBus& bus, Nanos work, Nanos busy = Nanos(0))
{
    return bus.find(bus.plug(std::make_unique<PacedModel>(work, busy)));
}

// On the virtual clock the simulator's work takes clock time, so each write moves the clock by
// exactly what the model makes of it: the later of the bus time (with the device's own busy time)
// and the simulator's work, never their sum.
TEST(SimBusPacing, TheSimulatorsWorkOverlapsTheModelledTime)
{
    const struct {
        Nanos work;
        Nanos busy;
        Nanos perWrite;
    } table[] = {
        {0ns, 0ns, kWriteCost},
        {50us, 0ns, kWriteCost},            // the work fits inside the round trip
        {kWriteCost, 0ns, kWriteCost},      // exactly as long
        {400us, 0ns, 400us},                // the work is longer: the bus time is inside it
        {0ns, 380us, kWriteCost + 380us},   // an I2C transaction after the transfer
        {100us, 380us, kWriteCost + 380us}, // the work inside the transfer and the I2C
        {700us, 380us, 700us},
    };
    for (const auto& row : table) {
        auto clock = std::make_shared<UsbSim::VirtualClock>();
        UsbSim::SimBus bus(clock);
        bus.setRecording(false);
        bus.setTiming(UsbSim::BusTiming::Usb2);
        const auto device = plugPaced(bus, row.work, row.busy);
        ASSERT_TRUE(device);
        const Nanos t0 = clock->now();
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(write(*device), 0u);
        EXPECT_EQ(clock->now() - t0, 10 * row.perWrite)
            << "work " << row.work.count() << " ns, busy " << row.busy.count() << " ns";
        const UsbSim::BusAccount account = bus.account();
        EXPECT_EQ(account.busTime, 10 * kWriteCost);
        EXPECT_EQ(account.deviceTime, 10 * row.busy);
    }
}

// Two devices of one bus written by two threads at once, each write followed by an I2C
// transaction of its device as long as the transfer: the bus carries one transfer at a time, and
// a device's own busy time is not the bus's, the other device's transfers going on meanwhile.
// So each thread's course is its writes with their I2C, kWrites x 2 transfer times, and the later
// one waited one transfer at the start: a debt per thread would end a transfer earlier, a bus held
// through the I2C twice as late.
TEST(SimBusPacing, TheDevicesOfOneBusShareItsTime)
{
    // Few writes: the virtual clock looks again every millisecond of real time while one writer
    // works, which a loaded machine stretches.
    constexpr int kWrites = 3;
    auto clock = std::make_shared<UsbSim::VirtualClock>(2);
    UsbSim::SimBus bus(clock);
    bus.setRecording(false);
    bus.setTiming(UsbSim::BusTiming::Usb2);
    const auto a = plugPaced(bus, 0ns, kWriteCost);
    const auto b = plugPaced(bus, 0ns, kWriteCost);
    ASSERT_TRUE(a && b);
    const Nanos t0 = clock->now();
    auto run = [&](UsbSim::SimDevice& device) {
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(write(device), 0u);
        // The clock waits for both writers until one is done.
        clock->setParticipants(1);
    };
    std::thread first(run, std::ref(*a));
    std::thread second(run, std::ref(*b));
    first.join();
    second.join();
    EXPECT_EQ(clock->now() - t0, kWrites * 2 * kWriteCost + kWriteCost);
    EXPECT_EQ(bus.account().busTime, 2 * kWrites * kWriteCost);
}

// The same on the real clock: whatever else runs on the machine, two threads' writes on one bus
// cannot end before the bus has carried them all.
TEST(SimBusPacing, OnTheRealClockTwoThreadsWaitForTheOneBus)
{
    UsbSim::SimBus bus;
    bus.setRecording(false);
    bus.setTiming(UsbSim::BusTiming::Usb2);
    const auto a = plugPaced(bus, 0ns);
    const auto b = plugPaced(bus, 0ns);
    ASSERT_TRUE(a && b);
    constexpr int kWrites = 60;
    const auto t0 = std::chrono::steady_clock::now();
    auto run = [&](UsbSim::SimDevice& device) {
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(write(device), 0u);
        bus.settle();
    };
    std::thread first(run, std::ref(*a));
    std::thread second(run, std::ref(*b));
    first.join();
    second.join();
    const auto wall = std::chrono::steady_clock::now() - t0;
    // Each thread may have slept up to a pacing slice ahead of its own course.
    EXPECT_GE(wall, 2 * kWrites * kWriteCost - UsbSim::SimBus::kPaceSlice);
}

// Keeps the calling thread's CPU busy for d of its own CPU clock.
void burnCpu(Nanos d)
{
    const Nanos until = UsbSim::DeviceBus::threadCpu() + d;
    while (UsbSim::DeviceBus::threadCpu() < until) { }
}

// A host's hot-plug sink that works for a while on every list event it is given.
class BusySink final : public MorvakUsb::BusEventSink {
public:
    void deviceListEvent(uint32_t, const morvak_usb_device_list_entry&) override
    {
        burnCpu(kHostWork);
        events.fetch_add(1);
    }
    static constexpr Nanos kHostWork = 30ms;
    std::atomic<int> events {0};
};

// The simulator's own threads (the clock's timer running the devices' timed work, the bus's event
// thread) are the simulator's CPU, as its work inside a transfer is; what the host's sinks do on
// the event thread is the host's. The reading thread's share stays what it served itself.
TEST(SimBusPacing, TheSimulatorsOwnThreadsCountAsItsCpu)
{
    constexpr Nanos kJobWork = 20ms;
    UsbSim::SimBus bus;
    bus.setRecording(false);
    BusySink sink;
    bus.attach(&sink);
    const UsbSim::BusAccount before = bus.account();

    std::atomic<bool> ran {false};
    bus.clock().schedule(bus.clock().now(), [&] {
        burnCpu(kJobWork);
        ran = true;
    });
    bus.post([] { burnCpu(kJobWork); });
    ASSERT_NE(plugPaced(bus, 0ns), nullptr); // an arrival for the sink, on the event thread
    bus.drain();
    for (const auto begun = std::chrono::steady_clock::now();
         !ran && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran);
    ASSERT_EQ(sink.events.load(), 1);
    bus.detach();

    const UsbSim::BusAccount after = bus.account();
    const Nanos simulator = after.cpuTime - before.cpuTime;
    EXPECT_GE(simulator, 2 * kJobWork);
    EXPECT_LT(simulator, 2 * kJobWork + BusySink::kHostWork / 2);
    EXPECT_GE((after - before).threadsCpuTime, 2 * kJobWork); // the own threads' part
    EXPECT_EQ(after.readerCpuTime, before.readerCpuTime);
}

} // namespace
