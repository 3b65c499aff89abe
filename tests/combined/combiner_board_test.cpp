// The cable combiner over simulated QJ6 and QJ3 units on the simulated bus: units that no cable
// joins stay alone (and a lone unit's ports are never touched); a port failure in a run, wherever
// it strikes, still lets the list's notices (and so the host's device-added calls) go out.
#include "combiner_fixture.h"

#include "fake_devicelistitem.h"
#include "simdevice.h"
#include "simgrammar.h"

#include <gtest/gtest.h>

#include <string>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combiner_board_test {

using namespace CombinerTest;
using namespace Morvak;

namespace {

class CombinerBoard : public CombinerUnits { };

// Arms one fault of the simulator's fault grammar on the unit with that serial.
void armFault(UsbSim::SimBus& bus, uint32_t serial, const std::string& text)
{
    UsbSim::FaultSpec fault;
    std::string error;
    ASSERT_TRUE(UsbSim::parseFault(text, fault, error)) << error;
    bus.findSerial(serial)->addFault(fault);
}

} // namespace

TEST_F(CombinerBoard, UnitsNoCableJoinsStayAlone)
{
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> units;
    };
    const Case cases[] = {
        {{{"qj6", 27000}}},
        {{{"qj6", 27010}, {"qj3", 27011}}},
    };
    for (const Case& c : cases) {
        for (const auto& [family, serial] : c.units)
            listUnit(family, serial);
        settle();
        const auto before = bus->account();
        combiner->update();
        settle();
        EXPECT_TRUE(combinedEntries().empty()) << c.units.size();
        for (const auto& entry : entries) {
            EXPECT_EQ(entry->forcedOpens.load(), 0);
            EXPECT_FALSE(entry->isOscilloscopeOpened());
        }
        // One instrument has no one to signal to: its ports are left alone.
        if (c.units.size() == 1) {
            EXPECT_EQ((bus->account() - before).totalTransfers(), 0u);
        }
        list->clear();
        settle();
    }
}

// A failed transfer of any port operation ends the run, passes to the caller of update, and
// leaves no update bracket open: the next change is still announced. Run from a change notice,
// the failure stays on the loop and that notice's own additions are still announced. With a
// cable the failures also strike the chain's growth, its entry and its re-check.
TEST_F(CombinerBoard, APortFailureAnywhereLeavesTheNoticesFlowing)
{
    struct Case {
        uint32_t qj6;
        uint32_t qj3;
        bool cable;
    };
    uint32_t fake = 1;
    for (const Case& c : {Case {27020, 27021, false}, Case {27030, 27031, true}}) {
        listUnit("qj6", c.qj6);
        listUnit("qj3", c.qj3);
        if (c.cable) {
            std::string error;
            ASSERT_TRUE(bus->cable(c.qj6, 1, c.qj3, 0, true, error)) << error;
        }
        settle();
        int failures = 0;
        for (uint32_t serial : {c.qj6, c.qj3}) {
            // The QJ6 talks I2C in bulk commands, the QJ3 in vendor requests.
            const std::string kind = serial == c.qj6 ? "bulkout" : "control";
            for (int n = 1;; ++n) {
                const std::string fault = "fail=" + kind + "@" + std::to_string(n);
                bool threw = false;
                bool met = false;
                {
                    // No notice's run may take the fault meanwhile.
                    DeviceList::Update hold(*list);
                    armFault(*bus, serial, fault);
                    try {
                        combiner->update();
                    } catch (const std::exception&) {
                        threw = true;
                    }
                    met = bus->findSerial(serial)->takeUnmetFaults().empty();
                }
                if (!met)
                    break; // past the run's last transfer of this unit
                failures += threw ? 1 : 0;
                settle();
                const uint32_t first = fake++;
                list->add(Morvak::Test::FakeDeviceListItem::make(first));
                settle();
                EXPECT_TRUE(wasAdded(first)) << fault << " cable " << c.cable;

                armFault(*bus, serial, fault);
                const uint32_t second = fake++;
                list->add(Morvak::Test::FakeDeviceListItem::make(second)); // its notice's run fails
                settle();
                EXPECT_TRUE(wasAdded(second)) << fault << " cable " << c.cable;
                bus->findSerial(serial)->takeUnmetFaults();
            }
        }
        EXPECT_GT(failures, 8) << c.cable;
        // Once the faults are gone the chain is there.
        combiner->update();
        settle();
        EXPECT_EQ(combinedEntries().size(), c.cable ? 1u : 0u);
        list->clear();
        settle();
    }
    // A unit plugged after all that is announced.
    listUnit("qj6", 27022);
    settle();
    EXPECT_TRUE(wasAdded(27022));
}

} // namespace combiner_board_test
