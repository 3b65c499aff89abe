// The simulated wireless trigger module on its own (its devices on a bare I2C bus) and on the
// boards that carry it: registers and their write log, the logic device's values from the
// module's clock error and radio delay, the radio group's synchronisation, the faults, and which
// boards take a module.
#include "boards.h"
#include "kit/carriage.h"
#include "kit/wireless.h"
#include "simcontrol.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using UsbSim::I2cBus;
using UsbSim::WirelessModuleModel;
using UsbSim::WirelessRadio;

constexpr uint16_t A = WirelessModuleModel::kMcuA;
constexpr uint16_t B = WirelessModuleModel::kMcuB;
constexpr uint16_t F = WirelessModuleModel::kFpga;

// One module on a bus of its own, reached as the instrument's firmware reaches it.
struct Carrier {
    explicit Carrier(WirelessRadio& radio) : module(radio.makeModule()) { module->attachTo(bus); }

    uint8_t write(uint16_t device, uint8_t reg, uint32_t value)
    {
        const uint8_t data[5]
            = {reg, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        return bus.write(device, data, 5, true);
    }
    // The register's bytes, little-endian; nullopt when a step is not acknowledged.
    std::optional<uint64_t> read(uint16_t device, uint8_t reg, size_t width)
    {
        std::array<uint8_t, 8> bytes {};
        if (bus.write(device, &reg, 1, false) != UsbSim::kI2cOk
            || bus.read(device, bytes.data(), width) != UsbSim::kI2cOk)
            return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value |= uint64_t(bytes[i]) << (8 * i);
        return value;
    }

    I2cBus bus;
    std::shared_ptr<WirelessModuleModel> module;
};

class WirelessModel : public testing::Test {
protected:
    std::shared_ptr<WirelessRadio> radio = std::make_shared<WirelessRadio>();
};

TEST_F(WirelessModel, McuRegistersHoldWhatIsWrittenAndLogIt)
{
    Carrier c(*radio);
    EXPECT_EQ(c.write(A, 15, 0x929BF388), UsbSim::kI2cOk);
    EXPECT_EQ(c.write(B, 9, 3), UsbSim::kI2cOk);
    EXPECT_EQ(c.read(A, 15, 4), 0x929BF388u);
    EXPECT_EQ(c.read(B, 9, 4), 3u);
    EXPECT_EQ(c.read(A, 3, 4), WirelessModuleModel::kDefaultRateIndex);
    EXPECT_EQ(c.read(B, 6, 4), uint32_t(-42)); // the link value
    EXPECT_EQ(c.module->writes(), (std::vector<WirelessModuleModel::Write> {{A, 15, 0x929BF388}, {B, 9, 3}}));
    EXPECT_EQ(c.write(A, 16, 1), UsbSim::kI2cNoAck); // sixteen registers
}

TEST_F(WirelessModel, LogicDeviceValuesDeriveFromTheClockErrorAndTheRadioDelay)
{
    Carrier c(*radio);
    EXPECT_EQ(c.read(F, 0, 4), WirelessModuleModel::kNominalClockCount);
    c.module->setClockErrorPpm(10.0);
    EXPECT_EQ(c.read(F, 0, 4), 16'369'164u); // 16,369,000 x (1 + 10e-6), rounded
    EXPECT_EQ(c.read(F, 15, 1), 1u);         // 868 MHz band
    c.module->setBand(0);
    EXPECT_EQ(c.read(F, 15, 1), 0u);

    // Latency count + the rate index's fixed part gives the radio delay back, for every rate
    // whose fixed part the delay covers; the delay check reports the same count.
    const std::array<double, 5> fixedNs {1'730'865, 440'690, 296'300, 226'915, 181'335};
    for (const double delay : {500e-6, 2.5e-3}) {
        c.module->setRadioDelaySeconds(delay);
        for (uint32_t rate = 0; rate < 5; ++rate) {
            if (fixedNs[rate] * 1e-9 > delay)
                continue;
            SCOPED_TRACE(testing::Message() << "delay " << delay << ", rate " << rate);
            c.write(A, 3, rate);
            const auto latency = c.read(F, 5, 5);
            ASSERT_TRUE(latency);
            EXPECT_EQ(*latency >> 32, 2u); // valid
            const double seconds = double(uint32_t(*latency)) / 100.5e6 + fixedNs[rate] * 1e-9;
            EXPECT_NEAR(seconds, delay, 1 / 100.5e6);
            EXPECT_EQ(c.read(F, 10, 5), latency);
        }
    }
    // The default: 500 us at rate 2 passes the delay check's limit of 252 x 100.5.
    c.module->setRadioDelaySeconds(WirelessModuleModel::kDefaultRadioDelaySeconds);
    c.write(A, 3, 2);
    EXPECT_LE(c.module->latencyCount(), 252 * 100.5);
}

TEST_F(WirelessModel, TheRadioGroupSynchronisesTogether)
{
    Carrier first(*radio), second(*radio), unrequested(*radio), elsewhere(*radio);
    for (Carrier* c : {&first, &second, &unrequested, &elsewhere}) {
        c->write(A, 1, 869'500'000);
        c->write(A, 15, elsewhere.module == c->module ? 0x1111 : 0x2222);
    }
    for (Carrier* c : {&first, &second, &elsewhere})
        c->write(B, 11, 1);
    first.write(A, 10, 1);
    EXPECT_EQ(first.read(F, 4, 1), 1u);
    EXPECT_EQ(second.read(F, 4, 1), 1u);
    EXPECT_EQ(unrequested.read(F, 4, 1), 0u); // never asked with MCU B register 11
    EXPECT_EQ(elsewhere.read(F, 4, 1), 0u);   // another network identifier

    first.write(A, 11, 1); // quick resynchronisation
    EXPECT_EQ(first.read(F, 4, 1), 2u);
    EXPECT_EQ(second.read(F, 4, 1), 2u);
    EXPECT_EQ(unrequested.read(F, 4, 1), 0u);
    EXPECT_EQ(elsewhere.read(F, 4, 1), 0u);
}

// A sink that keeps the arrival times of what the radio carried to it.
struct HeardSink final : UsbSim::TriggerSink {
    void carriedTrigger(const UsbSim::CarriedTrigger& trigger) override
    {
        EXPECT_EQ(trigger.medium, UsbSim::TriggerMedium::Radio);
        EXPECT_EQ(trigger.hops, 1u);
        EXPECT_EQ(trigger.from, 7u);
        heard.push_back(trigger.at);
    }
    std::vector<double> heard;
};

// A trigger goes to every other module of the group, its sender's radio delay later; never back
// to the sender, never to another network, never from or to an absent module, never to a board
// that is gone.
TEST_F(WirelessModel, TheRadioCarriesATriggerToTheRestOfTheGroup)
{
    Carrier master(*radio), slave(*radio), elsewhere(*radio), silent(*radio);
    std::map<const Carrier*, std::shared_ptr<HeardSink>> sinks;
    for (Carrier* c : {&master, &slave, &elsewhere, &silent}) {
        c->write(A, 1, 869'500'000);
        c->write(A, 15, c == &elsewhere ? 0x1111 : 0x2222);
        sinks[c] = std::make_shared<HeardSink>();
        c->module->setTriggerSink(sinks[c]);
    }
    const auto send
        = [](Carrier& from, double at) { UsbSim::carryTrigger(7, at, from.module->triggerReach()); };
    master.module->setRadioDelaySeconds(250e-6);
    send(master, 1.0);
    EXPECT_EQ(sinks[&slave]->heard, (std::vector<double> {1.0 + 250e-6}));
    EXPECT_EQ(sinks[&silent]->heard, (std::vector<double> {1.0 + 250e-6}));
    EXPECT_TRUE(sinks[&master]->heard.empty());
    EXPECT_TRUE(sinks[&elsewhere]->heard.empty());

    silent.module->setFaults({true, std::nullopt, false, false}); // absent: neither sends nor hears
    send(slave, 2.0);
    send(master, 3.0);
    EXPECT_EQ(sinks[&master]->heard,
              (std::vector<double> {2.0 + WirelessModuleModel::kDefaultRadioDelaySeconds}));
    EXPECT_EQ(sinks[&silent]->heard.size(), 1u);
    EXPECT_TRUE(silent.module->triggerReach().empty());

    // The module holds its board's sink weakly: a board that is gone hears nothing.
    sinks[&slave].reset();
    const auto reach = master.module->triggerReach();
    EXPECT_TRUE(reach.empty());
}

TEST_F(WirelessModel, Faults)
{
    struct Row {
        const char* name;
        WirelessModuleModel::Faults faults;
        std::function<void(Carrier&)> check;
    };
    using Faults = WirelessModuleModel::Faults;
    Faults absent, failing, refused, zero;
    absent.absent = true;
    failing.failingRegister = 11;
    refused.delayRefused = true;
    zero.countZero = true;
    const std::vector<Row> rows {
        {"absent",
         {.absent = true},
         [](Carrier& c) {
             for (uint16_t device : {A, B, F})
                 EXPECT_FALSE(c.read(device, 0, device == F ? 1 : 4)) << device;
             EXPECT_EQ(c.write(A, 1, 5), UsbSim::kI2cNoAck);
         }},
        {"register 11",
         {.failingRegister = 11},
         [](Carrier& c) {
             EXPECT_EQ(c.write(B, 11, 1), UsbSim::kI2cNoAck);
             EXPECT_FALSE(c.read(A, 11, 4));
             EXPECT_EQ(c.write(B, 10, 1), UsbSim::kI2cOk);
             EXPECT_EQ(c.module->writes().size(), 1u);
         }},
        {"delay refused",
         {.delayRefused = true},
         [](Carrier& c) {
             const auto check = c.read(F, 10, 5);
             ASSERT_TRUE(check);
             EXPECT_EQ(*check >> 32, 2u);
             EXPECT_GT(uint32_t(*check), 94'470u); // above the largest limit, 940 x 100.5
             EXPECT_EQ(uint32_t(*c.read(F, 5, 5)), c.module->latencyCount());
         }},
        {"count 0", zero, [](Carrier& c) { EXPECT_EQ(c.read(F, 0, 4), 0u); }},
        {"slow transfers",
         {.transferMicros = 3000},
         [](Carrier& c) {
             // Each transaction stretches the bus's clock by the latency, which the board's
             // controller holds its transfer for (on the bus clock, not here).
             EXPECT_EQ(c.read(F, 15, 1), 1u); // a register select and a read: two transactions
             EXPECT_EQ(c.bus.takeStretched(), std::chrono::microseconds(6000));
             EXPECT_EQ(c.bus.takeStretched(), std::chrono::microseconds(0));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Carrier c(*radio);
        c.module->setFaults(row.faults);
        row.check(c);
    }
}

TEST_F(WirelessModel, ModulesOnSeveralBoardsSynchroniseFromTheirOwnThreads)
{
    std::vector<std::unique_ptr<Carrier>> carriers;
    for (int i = 0; i < 4; ++i)
        carriers.push_back(std::make_unique<Carrier>(*radio));
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        for (auto& c : carriers)
            threads.emplace_back([&c] {
                c->write(B, 11, 1);
                c->read(F, 4, 1);
            });
        for (auto& t : threads)
            t.join();
        carriers[0]->write(A, 10, 1);
        for (auto& c : carriers)
            ASSERT_EQ(c->read(F, 4, 1), 1u) << "round " << round;
    }
}

TEST(WirelessCarriers, QJ6AndQJ3BoardsTakeAModuleAndOthersRefuseIt)
{
    auto bus = std::make_shared<UsbSim::SimBus>();
    UsbSim::SimControl control(bus);
    std::string error;
    ASSERT_TRUE(control.plug("qj6:27000+wtm,qj3:27001+wtm,qw6:27002+wtm,qj6:27003", error)) << error;
    for (uint32_t serial : {27000u, 27001u, 27002u}) {
        const auto module = control.wirelessModule(serial);
        ASSERT_TRUE(module) << serial;
        EXPECT_TRUE(module->attached()) << serial;
    }
    EXPECT_FALSE(control.wirelessModule(27003));
    EXPECT_FALSE(control.wirelessModule(99));

    EXPECT_FALSE(control.plug("qj6:27004+wtm,qj2:13001+wtm", error));
    EXPECT_NE(error.find("'wtm'"), std::string::npos) << error;
    EXPECT_NE(error.find("'qj2'"), std::string::npos) << error;
    EXPECT_FALSE(bus->findSerial(27004)) << "nothing of a refused text is plugged";

    ASSERT_TRUE(control.setFault(27000, "wtm=register:11", error)) << error;
    ASSERT_TRUE(control.setFaults("27001:wtm=count0+wtm=delay,27002:wtm=absent", error)) << error;
    EXPECT_EQ(control.wirelessModule(27000)->faults().failingRegister, 11);
    EXPECT_TRUE(control.wirelessModule(27001)->faults().countZero);
    EXPECT_TRUE(control.wirelessModule(27001)->faults().delayRefused);
    EXPECT_TRUE(control.wirelessModule(27002)->faults().absent);
    EXPECT_FALSE(control.setFaults("27000:wtm=absent,27003:wtm=absent", error));
    EXPECT_NE(error.find("27003 carries no wireless trigger module"), std::string::npos) << error;
    EXPECT_FALSE(control.wirelessModule(27000)->faults().absent) << "a refused list changes nothing";

    EXPECT_TRUE(control.unplug(27000));
    EXPECT_FALSE(control.wirelessModule(27000));
}

} // namespace
