// The QJ3 family's port detector over a fake expander: what each operation writes, from a
// state after construction; and both families' detectors used from four threads at once.
#include "drivers/qj3/combidetect_qj3.h"
#include "drivers/qj6/combidetect_qj6.h"
#include "fake_expander.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

using namespace Morvak;
using QJ3::CombiDetectZCQQJ3;
using QJ6::CombiDetectZCQQJ6;
using test::FakeExpanderFX;

namespace {

using Writes = std::vector<std::pair<uint8_t, uint16_t>>;

// A QJ3 detector built over registers 24 = 0 and 22 = 0x0008 (interface found disabled).
struct QJ3Detector {
    // The registers must hold their values before the detector is built, because construction
    // works from what it finds there. It writes 0x3808 to register 24 and 0x08C8 to register 22,
    // keeping the high enable bit 0x0008; takeWrites then drops those writes, so a test sees just
    // what its own operation causes.
    QJ3Detector() : fx(std::make_shared<FakeExpanderFX>(CombiDetectZCQQJ3::DEVICE))
    {
        fx->setRegister(24, 0x0000);
        fx->setRegister(22, 0x0008);
        detector = std::make_unique<CombiDetectZCQQJ3>(fx);
        fx->takeWrites();
    }
    std::shared_ptr<FakeExpanderFX> fx;
    std::unique_ptr<CombiDetectZCQQJ3> detector;
};

} // namespace

// Construction changes a fixed set of bits and leaves the others as found. In register 24 it sets
// 0x3808 and clears 0x00C0: 0xA5FF becomes 0xBD3F. In register 22 it sets 0x08C0 and clears
// 0x3000: 0xFFFF becomes 0xCFFF. Bit 0x0008 of register 22 is the enable bit, active low, so a
// latch found as 0x0000 reads as enabled.
TEST(CombiDetectQJ3, ConstructionDrivesTheControlLinesAndKeepsTheEnableBitAsFound)
{
    struct Row {
        uint16_t enable, latch;
        Writes writes;
        bool enabled;
    };
    const Row rows[] = {
        {0xA5FF, 0xFFFF, {{24, 0xBD3F}, {22, 0xCFFF}}, false},
        {0x0000, 0x0000, {{24, 0x3808}, {22, 0x08C0}}, true},
        {0x3808, 0x08C8, {}, false}, // already as wanted: nothing written
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.enable);
        auto fx = std::make_shared<FakeExpanderFX>(CombiDetectZCQQJ3::DEVICE);
        fx->setRegister(24, row.enable);
        fx->setRegister(22, row.latch);
        CombiDetectZCQQJ3 detector(fx);
        EXPECT_EQ(fx->takeWrites(), row.writes);
        EXPECT_EQ(detector.isEnabled(), row.enabled);
    }
}

// Each row starts from a new detector at 0x3808 (register 24) and 0x08C8 (register 22), and a
// register whose value would not change gets no write. Driving port 1 low therefore writes
// register 24 alone, since latch bit 0x10 is already 0. Detection latches the port's bit high and
// leaves it released; after a drive high the latch already fits, so just register 24 goes back
// from 0x3828 to 0x3808.
TEST(CombiDetectQJ3, EachOperationWritesOnlyWhatChanges)
{
    struct Row {
        const char* name;
        std::function<void(CombiDetectZCQQJ3&)> operation;
        Writes writes;
    };
    const Row rows[] = {
        {"enable (active low)", [](auto& d) { d.setEnabled(true); }, {{22, 0x08C0}}},
        {"enable twice", [](auto& d) { d.setEnabled(true), d.setEnabled(true); }, {{22, 0x08C0}}},
        {"disable when disabled", [](auto& d) { d.setEnabled(false); }, {}},
        {"detect port 0 (bit 0x20)", [](auto& d) { d.detect(0); }, {{22, 0x08E8}}},
        {"detect port 1 (bit 0x10)", [](auto& d) { d.detect(1); }, {{22, 0x08D8}}},
        {"drive port 0 high", [](auto& d) { d.drive(0, true); }, {{24, 0x3828}, {22, 0x08E8}}},
        {"drive port 1 low", [](auto& d) { d.drive(1, false); }, {{24, 0x3818}}},
        {"drive then detect releases",
         [](auto& d) { d.drive(0, true), d.detect(0); },
         {{24, 0x3828}, {22, 0x08E8}, {24, 0x3808}}},
        {"port index 2", [](auto& d) { d.drive(2, true), d.detect(2); }, {}},
        {"master line on", [](auto& d) { d.setMasterLine(true); }, {{22, 0x00C8}}},
        {"aux line 0 asserted", [](auto& d) { d.setAuxLine(0, false); }, {{22, 0x28C8}}},
        {"aux line 1 asserted", [](auto& d) { d.setAuxLine(1, false); }, {{22, 0x18C8}}},
        {"aux line 2 ignored", [](auto& d) { d.setAuxLine(2, false); }, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QJ3Detector d;
        row.operation(*d.detector);
        EXPECT_EQ(d.fx->takeWrites(), row.writes);
    }
}

TEST(CombiDetectQJ3, DetectReadsTheWiresOfItsOwnPortOnly)
{
    QJ3Detector d;
    // Bits 0x0030 cover both ports, 0x20 for port 0 and 0x10 for port 1; the level 0x0010 puts
    // port 1 alone high.
    d.fx->setLines(22, 0x0030, 0x0010); // a neighbour drives port 1; port 0 released, pulled down
    EXPECT_FALSE(d.detector->detect(0));
    d.fx->takeWrites();
    EXPECT_TRUE(d.detector->detect(1));
    EXPECT_EQ(d.fx->reads(), (std::vector<uint8_t> {22}));
}

TEST(CombiDetectQJ3, AFailedWriteKeepsTheShadow)
{
    QJ3Detector d;
    d.fx->failWrites(true);
    EXPECT_THROW(d.detector->setEnabled(true), std::runtime_error);
    EXPECT_FALSE(d.detector->isEnabled());
    // The shadow must stay at 0x08C8 after the throw. Had it moved to 0x08C0, the second
    // setEnabled(true) would find nothing to change and the device would never be enabled.
    EXPECT_EQ(d.detector->latchShadow(), 0x08C8);
    d.fx->failWrites(false);
    d.detector->setEnabled(true);
    EXPECT_EQ(d.fx->takeWrites(), (Writes {{22, 0x08C0}}));
    EXPECT_TRUE(d.detector->isEnabled());
}

// Four threads each toggle their own line of one detector many times and leave it set: the
// shadow and the device must end with every thread's bit, whatever the interleaving.
TEST(CombiDetectConcurrency, FourThreadsDrivingOneDetectorLoseNoBit)
{
    struct Family {
        const char* name;
        uint16_t device;
        uint8_t reg;
        std::function<std::shared_ptr<AbstractCombiDetect>(std::shared_ptr<AbstractFX>)> make;
        // Each function's flag speaks of the register bit, not of the line: the auxiliary lines,
        // and the QJ3 master line, have their bit set by passing false, hence the negations.
        std::vector<std::function<void(AbstractCombiDetect&, bool)>> lines; // true: bit set
        // The value construction leaves, joined with the bit of each line: 0x01DE for the QJ6 and
        // 0x38E0 for the QJ3, whose enable bit 0x0008 stays low here.
        uint16_t expected;
    };
    const auto qj3
        = [](AbstractCombiDetect& d) -> CombiDetectZCQQJ3& { return static_cast<CombiDetectZCQQJ3&>(d); };
    const Family families[] = {
        {"QJ6",
         CombiDetectZCQQJ6::DEVICE,
         2,
         [](auto fx) { return std::make_shared<CombiDetectZCQQJ6>(std::move(fx)); },
         {[](auto& d, bool set) { d.setAuxLine(0, !set); }, [](auto& d, bool set) { d.setAuxLine(1, !set); },
          [](auto& d, bool set) { d.setEnabled(set); }, [](auto& d, bool set) { d.drive(0, set); }},
         0x0042 | 0x0008 | 0x0010 | 0x0084 | 0x0100},
        {"QJ3",
         CombiDetectZCQQJ3::DEVICE,
         22,
         [](auto fx) { return std::make_shared<CombiDetectZCQQJ3>(std::move(fx)); },
         {[qj3](auto& d, bool set) { qj3(d).setAuxLine(0, !set); },
          [qj3](auto& d, bool set) { qj3(d).setAuxLine(1, !set); },
          [qj3](auto& d, bool set) { qj3(d).setMasterLine(!set); },
          [](auto& d, bool set) { d.drive(0, set); }},
         0x08C0 | 0x2000 | 0x1000 | 0x0020},
    };
    // An even count makes the last pass, i = 1999, an odd one, so each thread finishes with its
    // bit set.
    constexpr int rounds = 2000;
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        auto fx = std::make_shared<FakeExpanderFX>(family.device);
        const auto detector = family.make(fx);
        std::vector<std::thread> threads;
        std::latch ready(static_cast<std::ptrdiff_t>(family.lines.size()));
        for (const auto& line : family.lines)
            threads.emplace_back([&detector, &line, &ready] {
                // Holds the threads until all have arrived, so that their loops overlap instead of
                // running one after another.
                ready.arrive_and_wait();
                for (int i = 0; i < rounds; ++i)
                    line(*detector, i % 2 == 1);
            });
        // The threads hold references to the detector, the latch and the family's functions, so
        // they must be joined before this scope ends.
        for (auto& thread : threads)
            thread.join();
        // Reads the device's register, not the shadow. A thread that wrote back a stale copy of
        // the shared value would erase another thread's final bit here.
        EXPECT_EQ(fx->reg(family.reg), family.expected);
    }
}
