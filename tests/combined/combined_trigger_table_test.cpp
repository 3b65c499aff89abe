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
#include "event_count.h"
#include "eventually.h"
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
        plugSineMembers(row.families, kFirstSerial, kSine,
                        row.kind == Kind::Wireless ? radio.get() : nullptr);
        ASSERT_FALSE(HasFatalFailure());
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
    Testing::EventCount events(*combined);
    std::atomic<int>& dataReady = events.dataReady;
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
        Morvak::Testing::eventually([&] { return memberNotices.load() != noticesBefore; });
    });

    const OscilloscopeSettings s = sineBlock(row.trigger, row.preSamples, 2000);
    const std::size_t channel = firstChannelOf(row.trigger);
    const auto pre = static_cast<std::size_t>(row.preSamples * double(s.recordLength));
    // Two blocks: the first start of a wireless combination only configures its modules.
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        noticesBefore = memberNotices.load();
        const int before = dataReady.load();
        ASSERT_TRUE(combined->start(s, false));
        if (!Morvak::Testing::eventually([&] { return dataReady.load() != before; })) {
            combined->stop();
            FAIL() << "the block never ended";
        }
        EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(channel))) << "not its channel's edge";
        EXPECT_FALSE(combined->isTimeoutTriggered() || combined->isForceTriggered());
        const std::vector<double> record = channelRecord(channel, 0, s.recordLength);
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
