// The test boards measure through the acquisition kit: a known network between the generator
// (driven by FPGA register writes) and CH2, the record in the board's memory, data ready at the
// record's end by the bus clock.
#include "blocked_time.h"
#include "simfixture.h"

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The generator registers 0x10..0x16: 1 kHz, 1 V, running.
const Bytes kGeneratorRegisters = le32(1000000) + Bytes {0xE8, 0x03, 1};
// Measure mode: CH1 and CH2, 2 bytes a sample, 100 kS/s, 2,100 samples (21 periods).
const Bytes kMeasure = Bytes {5, 3, 2, 2} + le32(100000) + le32(2100);

// CH2 against CH1 at bin 21 of two records of 12-bit offset-binary codes (little-endian).
std::complex<double> response(const Bytes& ch1, const Bytes& ch2)
{
    std::complex<double> a, b;
    const size_t n = ch1.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const auto w = std::polar(1.0, -2 * std::numbers::pi * 21.0 * double(i) / double(n));
        a += double((ch1[2 * i] | ch1[2 * i + 1] << 8) - 2048) * w;
        b += double((ch2[2 * i] | ch2[2 * i + 1] << 8) - 2048) * w;
    }
    return b / a;
}

void expectLowPassAtItsCorner(const std::complex<double>& h)
{
    EXPECT_NEAR(20 * std::log10(std::abs(h)), 20 * std::log10(std::sqrt(0.5)), 0.01);
    EXPECT_NEAR(std::arg(h) * 180 / std::numbers::pi, -45.0, 0.1);
}

class KitBoards : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>();
        start(clock);
        options.serial = 7;
        options.dut = {UsbSim::NetworkModel::LowPass, 1000.0};
    }
    std::shared_ptr<UsbSim::ManualClock> clock;
    UsbSim::BoardOptions options;
};

TEST_F(KitBoards, Fx2TestMeasuresItsLowPassAndSaysWhenTheRecordIsDone)
{
    auto entry = entryOf(bootFx2(bus->plug(UsbSim::makeFx2Test(options))));
    EventLog log;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    const auto exchange = [&](const Bytes& cmd, size_t replySize = 64) {
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, cmd.data(), cmd.size()), MORVAK_USB_SUCCESS);
        // A short transfer leaves the rest alone: mark it to find the end.
        Bytes reply(replySize, 0xEE);
        EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size()), MORVAK_USB_SUCCESS);
        while (!reply.empty() && reply.back() == 0xEE)
            reply.pop_back();
        return reply;
    };
    EXPECT_EQ(exchange({49}), (Bytes {49, 0}));
    EXPECT_EQ(exchange(Bytes {18, 0x00, 0x10, 7} + kGeneratorRegisters), (Bytes {18, 0}));
    EXPECT_EQ(exchange(kMeasure), (Bytes {5, 0}));
    // The record takes 21 ms after the generator's next period start.
    clock->advance(std::chrono::milliseconds(20));
    bus->drain();
    EXPECT_TRUE(log.snapshot().empty());
    clock->advance(std::chrono::milliseconds(2));
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.snapshot(), (std::vector<uint32_t> {MORVAK_USB_EVENT_DATA_READY}));

    Bytes ch[2];
    for (uint8_t c = 0; c < 2; ++c) {
        EXPECT_EQ(exchange(Bytes {3, c} + le32(0) + le32(2100) + Bytes {2}), (Bytes {3, 0}));
        ch[c].resize(4200);
        ASSERT_EQ(morvak_usb_bulk_read(h, 0x86, ch[c].data(), ch[c].size()), MORVAK_USB_SUCCESS);
    }
    // Triggered on the new period: CH1 starts at 0 V rising.
    EXPECT_NEAR(ch[0][0] | ch[0][1] << 8, 2048, 1);
    expectLowPassAtItsCorner(response(ch[0], ch[1]));

    // Block mode again: the tagged samples.
    EXPECT_EQ(exchange({5, 1, 1, 0, 0, 0, 0, 0}), (Bytes {5, 0}));
    EXPECT_EQ(exchange(Bytes {3, 1} + le32(5) + le32(2) + Bytes {1}), (Bytes {3, 0}));
    Bytes tagged(2);
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x86, tagged.data(), 2), MORVAK_USB_SUCCESS);
    EXPECT_EQ(tagged, (Bytes {uint8_t(UsbSim::testSample(1, 5, 1)), uint8_t(UsbSim::testSample(1, 6, 1))}));
    morvak_usb_close(h);
}

// An input signal set on a channel (from the device grammar or at run time) is what that
// channel records instead of the generator; a channel without one keeps the generator's path.
TEST_F(KitBoards, Fx2TestRecordsTheInputSignalsSetOnItsChannels)
{
    options.inputs->set(1, {UsbSim::Waveform::Dc, 0.0, 0.0, 0.5});
    auto entry = entryOf(bootFx2(bus->plug(UsbSim::makeFx2Test(options))));
    EventLog log;
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &EventLog::onDevice, &log, &h), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    const auto exchange = [&](const Bytes& cmd) {
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, cmd.data(), cmd.size()), MORVAK_USB_SUCCESS);
        Bytes reply(2);
        EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size()), MORVAK_USB_SUCCESS);
        EXPECT_EQ(reply[1], 0) << "opcode " << int(cmd[0]);
    };
    // The mean 12-bit code of each channel of a 100-sample record (the generator stopped).
    const auto measure = [&](size_t events) {
        exchange(Bytes {5, 3, 2, 2} + le32(100000) + le32(100));
        clock->advance(std::chrono::milliseconds(2));
        EXPECT_TRUE(log.waitFor(events));
        std::array<double, 2> mean {};
        for (uint8_t c = 0; c < 2; ++c) {
            exchange(Bytes {3, c} + le32(0) + le32(100) + Bytes {2});
            Bytes data(200);
            EXPECT_EQ(morvak_usb_bulk_read(h, 0x86, data.data(), data.size()), MORVAK_USB_SUCCESS);
            for (size_t i = 0; i < 100; ++i)
                mean[c] += double(data[2 * i] | data[2 * i + 1] << 8) / 100.0;
        }
        return mean;
    };
    exchange({49});
    // +0.5 V of -2..+2 V is code 2560; CH2 sees the stopped generator, 0 V (2048).
    auto mean = measure(1);
    EXPECT_NEAR(mean[0], 2560, 1);
    EXPECT_NEAR(mean[1], 2048, 1);
    // Set at run time, through the store the instrument keeps.
    options.inputs->set(2, {UsbSim::Waveform::Dc, 0.0, 0.0, -1.0});
    mean = measure(2);
    EXPECT_NEAR(mean[0], 2560, 1);
    EXPECT_NEAR(mean[1], 1024, 1);
    morvak_usb_close(h);
}

TEST_F(KitBoards, Fx3TestMeasuresItsLowPassThroughRegisterPackets)
{
    morvak_usb_device_handle h = nullptr;
    auto boot = entryOf(bus->plug(UsbSim::makeFx3Test(options)));
    ASSERT_EQ(morvak_usb_open(&boot, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
    const auto image = UsbSim::makeFx3BootImage(Bytes(tag.begin(), tag.end()));
    ASSERT_EQ(morvak_usb_fx3_load_firmware(h, image.data(), image.size()), MORVAK_USB_SUCCESS);
    morvak_usb_close(h);
    auto entry = entryOf(bus->devices().back().device_id);
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    const auto send = [&](Bytes packet) {
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, packet.data(), packet.size()), MORVAK_USB_SUCCESS);
    };
    Bytes registers = Bytes {0x77, 0x10, 7, 0} + kGeneratorRegisters;
    registers.resize(32, 0);
    send(registers);
    send(kMeasure);
    clock->advance(std::chrono::milliseconds(25));
    Bytes ch[2];
    for (uint8_t c = 0; c < 2; ++c) {
        send(Bytes {7, c, 2} + le32(0) + le32(2100));
        ch[c].resize(4200);
        ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, ch[c].data(), ch[c].size()), MORVAK_USB_SUCCESS);
    }
    expectLowPassAtItsCorner(response(ch[0], ch[1]));
    morvak_usb_close(h);
}

// A 100-point sweep over fx2test's kit on a virtual clock: per point the generator frequency
// (register write), a start (measure mode at 100 samples a period), a wait of the record's time
// by the host's sleep, the data-ready event, the read of both channels. The device's transcript
// of every transfer and the simulated time it took.
struct SweepRun {
    std::vector<std::string> transcript;
    double simulatedSeconds = 0;
    size_t events = 0;
};

class KitVirtualSweep : public SimUsbTest {
protected:
    SweepRun run()
    {
        morvak_usb_fini();
        auto clock = std::make_shared<UsbSim::VirtualClock>();
        start(clock);
        UsbSim::BoardOptions options;
        options.serial = 7;
        options.dut = {UsbSim::NetworkModel::LowPass, 1000.0};
        auto entry = entryOf(bootFx2(bus->plug(UsbSim::makeFx2Test(options))));
        const auto device = bus->find(entry.device_id);
        EventLog log;
        morvak_usb_device_handle h = nullptr;
        SweepRun result;
        if (!device || morvak_usb_open(&entry, &EventLog::onDevice, &log, &h) != MORVAK_USB_SUCCESS)
            return result;
        EXPECT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
        const auto exchange = [&](const Bytes& cmd) {
            EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, cmd.data(), cmd.size()), MORVAK_USB_SUCCESS);
            Bytes reply(2);
            EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size()), MORVAK_USB_SUCCESS);
            EXPECT_EQ(reply[1], 0) << "opcode " << int(cmd[0]);
        };
        exchange({49});
        exchange(Bytes {18, 0x00, 0x14, 3, 0xE8, 0x03, 1});
        for (int point = 0; point < 100; ++point) {
            const double f = 100.0 * std::pow(10.0, point / 33.0);
            exchange(Bytes {18, 0x00, 0x10, 4} + le32(uint32_t(f * 1000.0)));
            exchange(Bytes {5, 3, 1, 2} + le32(uint32_t(f * 100.0)) + le32(2100));
            clock->sleepFor(
                std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(22.0 / f)));
            EXPECT_TRUE(log.waitFor(size_t(point) + 1)) << point;
            for (uint8_t c = 0; c < 2; ++c) {
                exchange(Bytes {3, c} + le32(0) + le32(2100) + Bytes {1});
                Bytes data(2100);
                EXPECT_EQ(morvak_usb_bulk_read(h, 0x86, data.data(), data.size()), MORVAK_USB_SUCCESS);
            }
        }
        morvak_usb_close(h);
        result.events = log.snapshot().size();
        result.simulatedSeconds = std::chrono::duration<double>(clock->now()).count();
        for (const auto& e : device->transcript().entries())
            result.transcript.push_back(std::to_string(int(e.kind)) + " " + std::to_string(e.endpoint) + " "
                                        + std::to_string(e.actual) + " " + std::to_string(e.crc) + " "
                                        + std::to_string(e.status));
        return result;
    }
};

TEST_F(KitVirtualSweep, AHundredPointsWithoutRealSleepingTheSameWayTwice)
{
    const BlockedTimeMeter meter;
    const SweepRun first = run();
    const SweepRun second = run();
    const auto blocked = meter.blocked();
    EXPECT_EQ(first.events, 100u);
    ASSERT_GT(first.transcript.size(), 700u);
    EXPECT_EQ(first.transcript, second.transcript);
    EXPECT_EQ(first.simulatedSeconds, second.simulatedSeconds);
    EXPECT_GT(first.simulatedSeconds, 3.0);
    // The host's sleeps did not wait in real time: the test thread was blocked (for the events it
    // waits on) far less than one run's simulated time, where sleeping would have taken two runs'.
    if (blocked) {
        EXPECT_LT(std::chrono::duration<double>(*blocked).count(), first.simulatedSeconds);
    }
}

} // namespace
