// Every kind of combination over real drivers on the simulated bus, triggered on each member's
// first channel, with and without pre-trigger samples, with the members' armings spread
// wide: the master (armed last) is held until the member that triggers has triggered, so a slave's edge
// reaches the master before the master is armed (not on the QJ6/QJ3 cable, whose slaves acquire
// from the master's arming, nor QJ2 + QJ9, whose master is armed first when only a slave triggers). Every
// block must end on its edge: data ready, the combination reports the trigger channel, and that channel's
// record rises through the level at the trigger point.
#include "board_units.h"
#include "combined/hardware_oscilloscope_combined.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "core/runtime/handoff.h"
#include "kit/wireless.h"
#include "release_hardware.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combined_trigger_table_test {

using namespace Morvak;

namespace {

enum class Kind { Qj29, Qj63, Wireless };

struct Row {
    const char* name;
    Kind kind;
    std::vector<const char*> families; // in member order
    std::size_t trigger;               // the member whose CH1 triggers
    double preSamples;                 // the pre-sample ratio
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

constexpr uint32_t kFirstSerial = 27000;
constexpr double kSine = 10e3; // 100 samples a period at 1 MS/s
constexpr uint32_t kDc = 0;    // the coupling index of DC

class CombinedTriggerTable : public CombinedBoardTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        BoardUnitTest::SetUp();
        setUsbSleeper([](std::chrono::microseconds) {});
    }

    // The members of the row, each CH1 seeing the one sine, joined as the kind joins them.
    void build(const Row& row)
    {
        for (std::size_t k = 0; k < row.families.size(); ++k) {
            const auto serial = static_cast<uint32_t>(kFirstSerial + k);
            members.push_back(openUnit(row.families[k], serial,
                                       row.kind == Kind::Wireless ? radio->makeModule() : nullptr));
            ASSERT_TRUE(members.back());
            bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, kSine, 0.5, 0.0});
        }
        std::string error;
        switch (row.kind) {
        case Kind::Qj29:
            ASSERT_TRUE(bus->cable(kFirstSerial, 0, kFirstSerial + 1, 1, true, error)) << error;
            combined = HardwareOscilloscopeCombinedQJ29::create(members);
            break;
        case Kind::Qj63:
            ASSERT_TRUE(bus->cable(kFirstSerial, 1, kFirstSerial + 1, 0, true, error)) << error;
            combined = HardwareOscilloscopeCombinedQJ63::create(members);
            break;
        case Kind::Wireless:
            combined = HardwareOscilloscopeCombinedWZCQ::create(members);
            break;
        }
        ASSERT_TRUE(combined);
    }
    std::size_t firstChannelOf(std::size_t member) const
    {
        std::size_t c = 0;
        for (std::size_t k = 0; k < member; ++k)
            c += members[k]->capabilities().channels.size();
        return c;
    }
    // CH1 of every member on at a range holding the sine; the trigger member's CH1 armed for a
    // rising edge through the sine's middle; no time-out.
    OscilloscopeSettings settings(const Row& row) const
    {
        const OscilloscopeCapabilities& caps = combined->capabilities();
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = caps.resolutions.front();
        s.sampleRate = 1e6;
        s.recordLength = 2000;
        s.preSampleRatio = row.preSamples;
        s.clockSource = 1;
        s.triggerTimeout = -1.0;
        s.channels.resize(caps.channels.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            auto& channel = s.channels[firstChannelOf(k)];
            channel.enabled = 1;
            channel.coupling = kDc;
            const auto& ranges = caps.channels[firstChannelOf(k)].ranges[kDc];
            std::size_t range = 0;
            while (range + 1 < ranges.size() && ranges[range] < 0.8)
                ++range;
            channel.rangeIndex = static_cast<uint32_t>(range);
            channel.bandwidthIndex = 3;
        }
        auto& trigger = s.channels[firstChannelOf(row.trigger)];
        trigger.triggerEnabled = 1;
        trigger.triggerKind = 0; // rising edge
        trigger.levels = {0.5, 0.0};
        trigger.hystereses = {0.05, 0.0};
        s.triggerInputs.resize(caps.triggerInputs.size());
        s.triggerOutputs.resize(caps.triggerOutputs.size());
        return s;
    }
    // The trigger channel's record as fractions of its code range.
    std::vector<double> triggerRecord(std::size_t channel, uint32_t count)
    {
        const auto c = static_cast<uint16_t>(channel);
        const bool wide = combined->getDataRawType(c) == DataRawType::UINT16;
        std::vector<uint16_t> words(count);
        std::vector<uint8_t> bytes(count);
        std::vector<void*> buffers(combined->capabilities().channels.size(), nullptr);
        buffers[channel] = wide ? static_cast<void*>(words.data()) : static_cast<void*>(bytes.data());
        EXPECT_EQ(combined->getData(buffers.data(), static_cast<uint16_t>(buffers.size()), 0, count), count);
        const double low = double(combined->getDataRawMin(c));
        const double span = double(combined->getDataRawMax(c)) - low;
        std::vector<double> record(count);
        for (uint32_t i = 0; i < count; ++i)
            record[i] = ((wide ? double(words[i]) : double(bytes[i])) - low) / span;
        return record;
    }

    std::shared_ptr<UsbSim::WirelessRadio> radio = std::make_shared<UsbSim::WirelessRadio>();
};

} // namespace

TEST_P(CombinedTriggerTable, EveryBlockEndsOnTheEdgeOfItsTriggerChannel)
{
    const Row& row = GetParam();
    build(row);
    ASSERT_FALSE(HasFatalFailure());
    auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
    const std::shared_ptr<AbstractHardwareOscilloscope> trigger = members[row.trigger];

    std::atomic<int> memberNotices {0};
    boost::signals2::scoped_connection memberCounting
        = trigger->eventSignal().connect([&memberNotices](Event e, uint32_t) {
              if (e == Event::TRIGGERED || e == Event::DATA_READY)
                  ++memberNotices;
          });
    std::atomic<int> dataReady {0};
    boost::signals2::scoped_connection counting
        = combined->eventSignal().connect([&dataReady](Event e, uint32_t) {
              if (e == Event::DATA_READY)
                  ++dataReady;
          });
    // The widest spread: a slave that triggers has done so (its edge gone out) before the master
    // is armed.
    int noticesBefore = 0;
    // A QJ6/QJ3 cable slave samples on its master's clock and acquires only from the master's
    // arming, and a QJ2 + QJ9 combination triggered on a slave arms its master first, so neither
    // has anything to wait for (combined_alignment_test holds such a master back on bus time
    // instead).
    base.setBeforeMasterStartForTesting([&] {
        if (trigger->isCombineMaster() || row.kind == Kind::Qj63 || row.kind == Kind::Qj29)
            return;
        for (int i = 0; i < 2000 && memberNotices.load() == noticesBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    const OscilloscopeSettings s = settings(row);
    const std::size_t channel = firstChannelOf(row.trigger);
    const auto pre = static_cast<std::size_t>(row.preSamples * double(s.recordLength));
    // Two blocks: the first start of a wireless combination only configures its modules.
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        noticesBefore = memberNotices.load();
        const int before = dataReady.load();
        ASSERT_TRUE(combined->start(s, false));
        for (int i = 0; i < 3000 && dataReady.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (dataReady.load() == before) {
            combined->stop();
            FAIL() << "the block never ended";
        }
        EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(channel))) << "not its channel's edge";
        EXPECT_FALSE(combined->isTimeoutTriggered() || combined->isForceTriggered());
        const std::vector<double> record = triggerRecord(channel, s.recordLength);
        // At the level and rising there. A member triggered soon after its arming holds only the
        // samples since then (the rest of its record reads code 0), so the check stays near the
        // trigger point.
        EXPECT_NEAR(record[pre], 0.5, 0.06) << "at the level at the trigger";
        EXPECT_GT(record[pre + 2], record[pre] + 0.01) << "rising through it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CombinedTriggerTable,
    ::testing::Values(Row {"Qj2SlaveOfQj9_OnQj2", Kind::Qj29, {"qj2", "qj9"}, 0, 0.0},
                      Row {"Qj2SlaveOfQj9_OnQj2_Pre", Kind::Qj29, {"qj2", "qj9"}, 0, 0.5},
                      Row {"Qj2SlaveOfQj9_OnQj9", Kind::Qj29, {"qj2", "qj9"}, 1, 0.0},
                      Row {"Qj2SlaveOfQj9_OnQj9_Pre", Kind::Qj29, {"qj2", "qj9"}, 1, 0.5},
                      Row {"Qj9SlaveOfQj2_OnQj9", Kind::Qj29, {"qj9", "qj2"}, 0, 0.0},
                      Row {"Qj9SlaveOfQj2_OnQj9_Pre", Kind::Qj29, {"qj9", "qj2"}, 0, 0.5},
                      Row {"Qj9SlaveOfQj2_OnQj2", Kind::Qj29, {"qj9", "qj2"}, 1, 0.0},
                      Row {"Qj9SlaveOfQj2_OnQj2_Pre", Kind::Qj29, {"qj9", "qj2"}, 1, 0.5},
                      Row {"Qj6Cable_OnSlave", Kind::Qj63, {"qj6", "qj6"}, 0, 0.0},
                      Row {"Qj6Cable_OnSlave_Pre", Kind::Qj63, {"qj6", "qj6"}, 0, 0.5},
                      Row {"Qj6Cable_OnMaster", Kind::Qj63, {"qj6", "qj6"}, 1, 0.0},
                      Row {"Qj6Cable_OnMaster_Pre", Kind::Qj63, {"qj6", "qj6"}, 1, 0.5},
                      Row {"Qj3Cable_OnSlave", Kind::Qj63, {"qj3", "qj3"}, 1, 0.0},
                      Row {"Qj3Cable_OnSlave_Pre", Kind::Qj63, {"qj3", "qj3"}, 1, 0.5},
                      Row {"Qj3Cable_OnMaster", Kind::Qj63, {"qj3", "qj3"}, 0, 0.0},
                      Row {"Qj3Cable_OnMaster_Pre", Kind::Qj63, {"qj3", "qj3"}, 0, 0.5},
                      Row {"Qj6Wireless_OnFirst", Kind::Wireless, {"qj6", "qj6"}, 0, 0.0},
                      Row {"Qj6Wireless_OnFirst_Pre", Kind::Wireless, {"qj6", "qj6"}, 0, 0.5},
                      Row {"Qj6Wireless_OnSecond", Kind::Wireless, {"qj6", "qj6"}, 1, 0.0},
                      Row {"Qj6Wireless_OnSecond_Pre", Kind::Wireless, {"qj6", "qj6"}, 1, 0.5},
                      Row {"Qj3Qj6Wireless_OnQj3", Kind::Wireless, {"qj3", "qj6"}, 0, 0.0},
                      Row {"Qj3Qj6Wireless_OnQj3_Pre", Kind::Wireless, {"qj3", "qj6"}, 0, 0.5},
                      Row {"Qj3Qj6Wireless_OnQj6", Kind::Wireless, {"qj3", "qj6"}, 1, 0.0},
                      Row {"Qj3Qj6Wireless_OnQj6_Pre", Kind::Wireless, {"qj3", "qj6"}, 1, 0.5},
                      Row {"Qj3Wireless_OnFirst", Kind::Wireless, {"qj3", "qj3"}, 0, 0.0},
                      Row {"Qj3Wireless_OnFirst_Pre", Kind::Wireless, {"qj3", "qj3"}, 0, 0.5},
                      Row {"Qj3Wireless_OnSecond", Kind::Wireless, {"qj3", "qj3"}, 1, 0.0},
                      Row {"Qj3Wireless_OnSecond_Pre", Kind::Wireless, {"qj3", "qj3"}, 1, 0.5}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace combined_trigger_table_test
