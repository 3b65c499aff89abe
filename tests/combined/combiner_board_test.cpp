// The cable combiner over simulated QJ6 and QJ3 units on the simulated bus: units that no cable
// joins stay alone (and a lone unit's ports are never touched); a port failure in a run, wherever
// it strikes, still lets the list's notices (and so the host's device-added calls) go out.
#include "combiner_fixture.h"

#include "fake_devicelistitem.h"
#include "simdevice.h"
#include "simgrammar.h"

#include <gtest/gtest.h>

#include <string>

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
// the failure stays on the loop and that notice's own additions are still announced.
TEST_F(CombinerBoard, APortFailureAnywhereLeavesTheNoticesFlowing)
{
    listUnit("qj6", 27020);
    listUnit("qj3", 27021);
    settle();
    uint32_t fake = 1;
    int failures = 0;
    for (uint32_t serial : {27020u, 27021u}) {
        for (int n = 1;; ++n) {
            const bool fx2 = serial == 27020u;
            // The QJ6 talks I2C in bulk commands, the QJ3 in vendor requests.
            const std::string fault
                = std::string("fail=") + (fx2 ? "bulkout" : "control") + "@" + std::to_string(n);
            armFault(*bus, serial, fault);
            bool threw = false;
            try {
                combiner->update();
            } catch (const std::exception&) {
                threw = true;
            }
            if (!threw) {
                // Past the run's last transfer of this unit: the fault waits unmet.
                EXPECT_FALSE(bus->findSerial(serial)->takeUnmetFaults().empty());
                break;
            }
            ++failures;
            settle();
            const uint32_t first = fake++;
            list->add(Morvak::Test::FakeDeviceListItem::make(first));
            settle();
            EXPECT_TRUE(wasAdded(first)) << fault;

            armFault(*bus, serial, fault);
            const uint32_t second = fake++;
            list->add(Morvak::Test::FakeDeviceListItem::make(second)); // its notice's detection fails
            settle();
            EXPECT_TRUE(wasAdded(second)) << fault;
            bus->findSerial(serial)->takeUnmetFaults();
        }
    }
    EXPECT_GT(failures, 8);
    // A unit plugged after all that is announced.
    listUnit("qj6", 27022);
    settle();
    EXPECT_TRUE(wasAdded(27022));
}
