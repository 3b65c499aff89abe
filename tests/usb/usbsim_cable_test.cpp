// The simulated combining cable: the pins of joined QJ6 and QJ3 boards reached through their
// port expanders as a driver reaches them (wired-or, released pins low, one cable per port), the
// bus's join and pull by serial with its refusals, and MORVAK_USB_SIM_CABLE.
#include "boards.h"
#include "boards/qj3.h"
#include "boards/qj6.h"
#include "kit/cable.h"
#include "simcontrol.h"
#include "simenv.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using UsbSim::CablePorts;

// One board's port lines through its expander's registers (the QJ6 family's at 0x27: 6 direction,
// 2 latch, 0 input levels; the QJ3 family's common controller: 24 drive enable, 22 latch/levels).
struct PortBoard {
    virtual ~PortBoard() = default;
    virtual void drive(size_t port, std::optional<bool> level) = 0;
    // Releases the line and reads it.
    virtual bool sense(size_t port) = 0;
    std::shared_ptr<CablePorts> ends;
};

struct Qj6Ports final : PortBoard {
    explicit Qj6Ports(uint32_t serial)
    {
        ends = std::make_shared<CablePorts>(serial);
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.cable = ends;
        board = std::make_shared<UsbSim::Qj6Board>(options, 27);
    }
    void write(uint8_t reg, uint16_t value)
    {
        const uint8_t bytes[3] = {reg, uint8_t(value), uint8_t(value >> 8)};
        board->expander->write(bytes, 3, true);
    }
    void drive(size_t port, std::optional<bool> level) override
    {
        const uint16_t bit = UsbSim::Qj6ZcqExpander::PORT_BITS[port];
        const uint16_t direction = board->expander->reg(6);
        const uint16_t latch = board->expander->reg(2);
        write(2, static_cast<uint16_t>(level.value_or(false) ? latch | bit : latch & ~bit));
        write(6, static_cast<uint16_t>(level ? direction & ~bit : direction | bit));
    }
    bool sense(size_t port) override
    {
        drive(port, std::nullopt);
        return (board->expander->reg(0) & UsbSim::Qj6ZcqExpander::PORT_BITS[port]) != 0;
    }
    std::shared_ptr<UsbSim::Qj6Board> board;
};

struct Qj3Ports final : PortBoard {
    explicit Qj3Ports(uint32_t serial)
    {
        ends = std::make_shared<CablePorts>(serial);
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.cable = ends;
        board = std::make_shared<UsbSim::Qj3Board>(32, options);
    }
    uint16_t read(uint8_t reg)
    {
        uint8_t bytes[2] = {};
        common().write(&reg, 1, false);
        common().read(bytes, 2);
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
    void write(uint8_t reg, uint16_t value)
    {
        const uint8_t bytes[3] = {reg, uint8_t(value), uint8_t(value >> 8)};
        common().write(bytes, 3, true);
    }
    UsbSim::QorbitModel& common() { return board->qorbit(4); }
    static uint16_t bit(size_t port) { return port == 0 ? 0x0020 : 0x0010; }
    void drive(size_t port, std::optional<bool> level) override
    {
        const uint16_t enable = read(24);
        const uint16_t latch = read(22);
        write(22, static_cast<uint16_t>(level.value_or(true) ? latch | bit(port) : latch & ~bit(port)));
        write(24, static_cast<uint16_t>(level ? enable | bit(port) : enable & ~bit(port)));
    }
    bool sense(size_t port) override
    {
        drive(port, std::nullopt); // released with its latch high, as the detector leaves it
        return (read(22) & bit(port)) != 0;
    }
    std::shared_ptr<UsbSim::Qj3Board> board;
};

TEST(SimCable, JoinedPinsReadWhatTheOtherEndDrives)
{
    // x (QJ6) port 1 -- port 0 y (QJ3) port 1 -- port 0 z (QJ6).
    Qj6Ports x(1);
    Qj3Ports y(2);
    Qj6Ports z(3);
    std::string error;
    ASSERT_TRUE(CablePorts::cable(x.ends, 1, y.ends, 0, true, error)) << error;
    ASSERT_TRUE(CablePorts::cable(y.ends, 1, z.ends, 0, true, error)) << error;
    EXPECT_TRUE(x.ends->fitted() && y.ends->fitted() && z.ends->fitted());

    PortBoard* boards[] = {&x, &y, &z};
    const struct {
        size_t driver, drivenPort;
        std::optional<bool> level;
        size_t reader, readPort;
        bool high;
    } table[] = {
        {0, 1, true, 1, 0, true},          // QJ6 to QJ3
        {0, 1, false, 1, 0, false},        // driven low
        {0, 1, std::nullopt, 1, 0, false}, // released: pulled down
        {0, 0, true, 1, 0, false},         // the port without the cable
        {1, 0, true, 0, 1, true},          // QJ3 to QJ6
        {1, 1, true, 2, 0, true},          // the second cable
        {1, 1, true, 0, 1, false},         // one cable carries nothing to the other
        {2, 0, true, 1, 1, true},          // QJ6 to QJ3's second port
        {2, 1, true, 1, 1, false},         // z's free port
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << "board " << row.driver << " port " << row.drivenPort
                                        << " -> board " << row.reader << " port " << row.readPort);
        boards[row.driver]->drive(row.drivenPort, row.level);
        EXPECT_EQ(boards[row.reader]->sense(row.readPort), row.high);
        boards[row.driver]->drive(row.drivenPort, std::nullopt);
    }

    // Wired-or: the cable's high wins over a neighbour stand-in driving low, and the reading
    // follows a pulled cable.
    y.common().setPortInput(0, false);
    x.drive(1, true);
    EXPECT_TRUE(y.sense(0));
    ASSERT_TRUE(CablePorts::cable(y.ends, 0, x.ends, 1, false, error)) << error;
    EXPECT_FALSE(y.sense(0));
    EXPECT_FALSE(x.ends->peer(1));

    // The chain from either end, nearest first.
    const auto chain = z.ends->chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].first, y.ends);
    EXPECT_EQ(chain[1].second, 1u);
}

// A sink that keeps what reached it.
struct RecordingSink final : UsbSim::TriggerSink {
    void carriedTrigger(const UsbSim::CarriedTrigger& trigger) override { got.push_back(trigger); }
    std::vector<UsbSim::CarriedTrigger> got;
};

TEST(SimCable, ATriggerReachesEveryOtherSinkOfTheChainWithItsHopsDelay)
{
    // a - b - c - d by cables; c takes no carried triggers.
    std::vector<std::shared_ptr<CablePorts>> units;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (uint32_t serial = 1; serial <= 4; ++serial) {
        units.push_back(std::make_shared<CablePorts>(serial));
        sinks.push_back(std::make_shared<RecordingSink>());
        if (serial != 3)
            units.back()->setTriggerSink(sinks.back());
    }
    std::string error;
    for (size_t k = 0; k + 1 < units.size(); ++k)
        ASSERT_TRUE(CablePorts::cable(units[k], 1, units[k + 1], 0, true, error)) << error;

    UsbSim::carryTrigger(2, 10.0, units[1]->triggerReach(1e-6));
    EXPECT_TRUE(sinks[1]->got.empty()) << "not the sender itself";
    EXPECT_TRUE(sinks[2]->got.empty()) << "no sink registered";
    const struct {
        size_t unit;
        unsigned hops;
    } table[] = {{0, 1}, {3, 2}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.unit);
        ASSERT_EQ(sinks[row.unit]->got.size(), 1u);
        const auto& got = sinks[row.unit]->got.front();
        EXPECT_EQ(got.from, 2u);
        EXPECT_EQ(got.hops, row.hops);
        EXPECT_DOUBLE_EQ(got.sentAt, 10.0);
        EXPECT_DOUBLE_EQ(got.at, 10.0 + row.hops * 1e-6);
    }

    // The master's arming restarts the counter of the whole chain, and nothing beyond it.
    auto apart = std::make_shared<CablePorts>(9);
    units[0]->resetTimestamps(3.5);
    for (const auto& unit : units)
        EXPECT_EQ(unit->timestampEpoch(), 3.5);
    EXPECT_EQ(apart->timestampEpoch(), 0.0);
}

// The trigger held on the line (a unit's search finds its edge ahead of the bus time and sends it
// then): another unit takes it once; when the sender takes that record back (a force before the
// edge) and sends the force's earlier trigger instead, the other takes that one too, as the line
// would have carried only it.
TEST(SimCable, AHeldTriggerIsTakenOnceAndOneSentInsteadOfATakenBackOneAnew)
{
    auto a = std::make_shared<CablePorts>(1);
    auto b = std::make_shared<CablePorts>(2);
    std::string error;
    ASSERT_TRUE(CablePorts::cable(a, 1, b, 0, true, error)) << error;
    a->sendTrigger(5.0, 1e-6);
    auto got = b->takeHeldTrigger();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, 1u);
    EXPECT_DOUBLE_EQ(got->at, 5.0 + 1e-6);
    EXPECT_FALSE(b->takeHeldTrigger()) << "taken once";

    a->releaseTrigger();
    a->sendTrigger(2.0, 1e-6);
    got = b->takeHeldTrigger();
    ASSERT_TRUE(got) << "the force's trigger that replaced the one taken back";
    EXPECT_DOUBLE_EQ(got->at, 2.0 + 1e-6);
    EXPECT_FALSE(b->takeHeldTrigger()) << "taken once";

    // The counter a trigger is stamped on is the one running at its bus time.
    a->resetTimestamps(3.5);
    a->resetTimestamps(7.0);
    EXPECT_EQ(b->timestampEpoch(5.0), 3.5);
    EXPECT_EQ(b->timestampEpoch(7.0), 7.0);
    EXPECT_EQ(b->timestampEpoch(1.0), 0.0);
    EXPECT_EQ(b->timestampEpoch(), 7.0);
}

class SimCableControl : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(control.plug("qj6:27000,qj3:27001,qj2:27002,qj6:27003,qj9:27004", error)) << error;
    }
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    UsbSim::SimControl control {bus};
    std::string error;
};

// The cable rule every cable board applies to the line's trigger: the arrival (with the board's
// input latency) on the grid, not before the board can take it, and only when what it has came
// later. At 1 MS/s, one grid step is a microsecond.
TEST(SimCable, TheCableRuleTakesTheLineAtItsArrivalOnTheGridUnlessWhatTheBoardHasCameFirst)
{
    struct Case {
        const char* what;
        double arrives;                 // CarriedTrigger::at, seconds
        double earliest;                // the board's arming (or first moment with the samples)
        std::optional<double> first;    // what the board has already
        double latency;                 // the board's input latency, clocks
        std::optional<double> expected; // where it records from
    };
    constexpr double us = 1e-6;
    const Case cases[] = {
        {"waiting: at the arrival", 100 * us, 10 * us, std::nullopt, 0, 100 * us},
        {"off the grid: the nearest grid sample", 100.4 * us, 10 * us, std::nullopt, 0, 100 * us},
        {"the input's latency comes on top", 100 * us, 10 * us, std::nullopt, 3, 103 * us},
        {"held before the arming: at the arming", 5 * us, 10 * us, std::nullopt, 0, 10 * us},
        {"before the samples a trigger needs: once it has them", 50 * us, 80 * us, std::nullopt, 0, 80 * us},
        {"its own came earlier: keeps its own", 100 * us, 10 * us, 90 * us, 0, std::nullopt},
        {"a tie keeps what it has", 100 * us, 10 * us, 100 * us, 0, std::nullopt},
        {"its own lies later (found ahead): the line's", 100 * us, 10 * us, 120 * us, 0, 100 * us},
        {"a force after the held line's moment: the line's", 5 * us, 10 * us, 11 * us, 0, 10 * us},
        {"latency pushes it past what it has", 100 * us, 10 * us, 102 * us, 3, std::nullopt},
    };
    // An edge input (the QJ2/QJ9 trigger line sockets): an edge the board was not ready for is
    // lost, not moved to its arming.
    const Case edges[] = {
        {"edge, waiting: at the arrival", 100 * us, 10 * us, std::nullopt, 0, 100 * us},
        {"edge with the input's latency", 100 * us, 10 * us, std::nullopt, 3, 103 * us},
        {"edge before the arming: lost", 5 * us, 10 * us, std::nullopt, 0, std::nullopt},
        {"edge before the samples a trigger needs: lost", 50 * us, 80 * us, std::nullopt, 0, std::nullopt},
        {"edge on the arming's grid sample: taken", 10 * us, 10 * us, std::nullopt, 0, 10 * us},
        {"latency carries an early edge past the arming", 8 * us, 10 * us, std::nullopt, 3, 11 * us},
        {"edge, its own came earlier: keeps its own", 100 * us, 10 * us, 90 * us, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbSim::CarriedTrigger held;
        held.at = c.arrives;
        const auto at = UsbSim::cableTriggerAt(held, 1e6, c.earliest, c.first, c.latency);
        ASSERT_EQ(at.has_value(), c.expected.has_value());
        if (at) {
            EXPECT_NEAR(*at, *c.expected, 1e-12);
        }
    }
    for (const Case& c : edges) {
        SCOPED_TRACE(c.what);
        UsbSim::CarriedTrigger held;
        held.at = c.arrives;
        const auto at
            = UsbSim::cableTriggerAt(held, 1e6, c.earliest, c.first, c.latency, UsbSim::CableInput::Edge);
        ASSERT_EQ(at.has_value(), c.expected.has_value());
        if (at) {
            EXPECT_NEAR(*at, *c.expected, 1e-12);
        }
    }
    // No sample clock: nothing to record on.
    EXPECT_FALSE(UsbSim::cableTriggerAt(UsbSim::CarriedTrigger {}, 0.0, 0.0, std::nullopt));
}

TEST_F(SimCableControl, JoinsAndPullsBySerialAndRefusesWithOneLine)
{
    const struct {
        uint32_t a;
        size_t pa;
        uint32_t b;
        size_t pb;
        bool joined;
        const char* naming; // null: accepted
    } table[] = {
        {27000, 1, 27001, 0, true, nullptr},
        {27000, 1, 27001, 0, true, "port 1 of 27000 is already joined to port 0 of 27001"},
        {27003, 0, 27001, 0, true, "port 0 of 27001 is already joined to port 1 of 27000"},
        {27000, 2, 27001, 1, true, "port 2 is not 0 or 1"},
        {27000, 0, 27000, 0, true, "a cable cannot join port 0 of 27000 to itself"},
        {27000, 0, 27002, 0, true, "the simulated 'qj2' 27002 has no combination ports"},
        {27004, 1, 27001, 1, true, "the simulated 'qj9' 27004 has no combination ports"},
        {27002, 1, 27004, 0, true, nullptr}, // trigger lines join trigger lines
        {27000, 0, 9, 0, true, "no simulated instrument with serial 9"},
        {27000, 0, 27003, 1, false, "no cable joins port 0 of 27000 to port 1 of 27003"},
        {27001, 0, 27000, 1, false, nullptr}, // pulled from its other end
        {27001, 0, 27000, 1, false, "no cable joins port 0 of 27001 to port 1 of 27000"},
        {27003, 0, 27001, 1, true, nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.a << ":" << row.pa << "-" << row.b << ":" << row.pb);
        error.clear();
        EXPECT_EQ(control.cable(row.a, row.pa, row.b, row.pb, row.joined, error), row.naming == nullptr);
        if (row.naming) {
            EXPECT_NE(error.find(row.naming), std::string::npos) << error;
            EXPECT_LE(error.size(), UsbSim::kMaxErrorLength);
        }
    }
    const auto end = bus->findSerial(27003)->unit()->cable->peer(0);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->unit->serial(), 27001u);
    EXPECT_EQ(end->port, 1u);
    EXPECT_FALSE(bus->findSerial(27000)->unit()->cable->peer(1)) << "the pulled cable is gone";

    // An unplugged unit takes its cable with it.
    EXPECT_TRUE(control.unplug(27001));
    EXPECT_FALSE(bus->findSerial(27003)->unit()->cable->peer(0));
}

TEST(SimEnvironment, CableTexts)
{
    const struct {
        const char* cables;
        size_t plugged; // 0 and a naming text when refused
        const char* naming;
    } table[] = {
        {nullptr, 3, nullptr},
        {"", 3, nullptr},
        {"27000:1-27001:0", 3, nullptr},
        {"27000:1-27001:0,27001:1-27002:0", 3, nullptr},
        {"27000:1-27001", 0, "MORVAK_USB_SIM_CABLE: cable '27000:1-27001' is not"},
        {"27000:2-27001:0", 0, "'27000:2-27001:0'"},
        {"0:1-27001:0", 0, "'0:1-27001:0'"},
        {"27000:1-27001:0-27002:0", 0, "'27000:1-27001:0-27002:0'"},
        {"27000:1-27001:0,", 0, "cable ''"},
        {"27000:1-27009:0", 0, "MORVAK_USB_SIM_CABLE: no simulated instrument with serial 27009"},
        {"27000:1-27001:0,27002:0-27001:0", 0, "port 0 of 27001 is already joined"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.cables ? row.cables : "(null)");
        auto bus = std::make_shared<UsbSim::SimBus>();
        std::string error;
        UsbSim::SimEnvironment environment {
            "qj6:27000,qj3:27001,qj6:27002", nullptr, nullptr, nullptr, nullptr, nullptr, row.cables};
        ASSERT_TRUE(UsbSim::configureBus(bus, environment, error));
        EXPECT_EQ(bus->devices().size(), row.plugged);
        if (!row.naming) {
            EXPECT_TRUE(error.empty()) << error;
            continue;
        }
        EXPECT_NE(error.find(row.naming), std::string::npos) << error;
        EXPECT_LE(error.size(), UsbSim::kMaxErrorLength);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // Accepted cables join both ends.
    auto bus = std::make_shared<UsbSim::SimBus>();
    std::string error;
    UsbSim::SimEnvironment environment {"qj6:27000,qj3:27001", nullptr, nullptr, nullptr, nullptr, nullptr,
                                        "27001:1-27000:0"};
    ASSERT_TRUE(UsbSim::configureBus(bus, environment, error));
    const auto end = bus->findSerial(27000)->unit()->cable->peer(0);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->unit->serial(), 27001u);
    EXPECT_EQ(end->port, 1u);
}

} // namespace
