// The QJ6 combination-port detector over a fake 16-bit expander: the construction sequence,
// writes only on change, detection releasing a port, the line setters, and a failed write
// keeping its shadow.
#include "drivers/qj6/combidetect_qj6.h"
#include "usb/abstractfx.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvak;
using QJ6::CombiDetectZCQQJ6;

namespace {

// An expander behind the I2C operations: 16-bit registers, writes {reg, lo, hi}, reads of a
// register after a one-byte pointer write. Register 0 reads the line levels a neighbour drives.
class FakeExpanderFX final : public AbstractFX {
public:
    FakeExpanderFX() : AbstractFX(nullptr) { }

    void loadFpga(const ByteSpan&) override { }
    void readRegisters(uint16_t, ByteSpan&) override { }
    void writeRegisters(uint16_t, const ByteSpan&) override { }
    bool readEeprom(uint16_t, void*, uint32_t) override { return false; }
    bool writeEeprom(uint16_t, const void*, uint32_t) override { return false; }
    void i2cRead(uint16_t device, ByteSpan& data, bool) override
    {
        EXPECT_EQ(device, CombiDetectZCQQJ6::DEVICE);
        // Register 0 answers from neighbour and not from the array, so a test sets the line levels
        // apart from anything the detector wrote.
        const uint16_t value = pointer == 0 ? neighbour : registers.at(pointer);
        reads.push_back(pointer);
        if (data.size >= 2) {
            data.data[0] = static_cast<uint8_t>(value);
            data.data[1] = static_cast<uint8_t>(value >> 8);
        }
    }
    void i2cWrite(uint16_t device, const ByteSpan& data, bool) override
    {
        EXPECT_EQ(device, CombiDetectZCQQJ6::DEVICE);
        // The pointer moves before the length check and before a failure is raised, so it stays
        // moved even when the write throws.
        pointer = data.data[0];
        // Fewer than three bytes only select a register: they are not logged as a write, and they
        // succeed even while failWrites is set.
        if (data.size < 3)
            return;
        // Throwing before the log and the register change leaves both as they were, so a refused
        // write shows up in neither.
        if (failWrites)
            throw std::runtime_error("I2C no acknowledge");
        const auto value = static_cast<uint16_t>(data.data[1] | data.data[2] << 8);
        writes.push_back({pointer, value});
        registers.at(pointer) = value;
    }

    std::array<uint16_t, 8> registers {};
    uint16_t neighbour = 0;
    uint8_t pointer = 0;
    bool failWrites = false;
    std::vector<std::pair<uint8_t, uint16_t>> writes;
    std::vector<uint8_t> reads;
};

// Builds a detector on an expander whose direction and output registers start at chosen values,
// all ones by default. Construction then leaves direction 0xFF01 and output 0x0042, the state the
// tests below count from.
struct Detector {
    explicit Detector(uint16_t direction = 0xFFFF, uint16_t output = 0xFFFF)
        : fx(std::make_shared<FakeExpanderFX>())
    {
        // The constructor keeps some direction bits as it finds them, so the registers must hold
        // their values before it runs.
        fx->registers[6] = direction;
        fx->registers[2] = output;
        detector = std::make_unique<CombiDetectZCQQJ6>(fx);
        fx->writes.clear();
        fx->reads.clear();
    }
    std::shared_ptr<FakeExpanderFX> fx;
    std::unique_ptr<CombiDetectZCQQJ6> detector;
};

using Writes = std::vector<std::pair<uint8_t, uint16_t>>;

} // namespace

TEST(CombiDetectQJ6, ConstructionClearsPolarityKeepsUnusedDirectionsAndTurnsTheLinesOff)
{
    auto fx = std::make_shared<FakeExpanderFX>();
    fx->registers[6] = 0xA3FF; // bits 12-15 and 0 as found, the rest decided by the detector
    fx->registers[2] = 0xFFFF;
    CombiDetectZCQQJ6 detector(fx);
    // From 0xA3FF, bits 1 to 7 are cleared and bits 10 and 11 set; bits 8 and 9 are ones before
    // and after. The list also fixes the order: polarity, direction, output.
    EXPECT_EQ(fx->writes, (Writes {{4, 0}, {6, 0xAF01}, {2, 0x0042}}));
    EXPECT_EQ(detector.directionShadow(), 0xAF01);
    EXPECT_FALSE(detector.isEnabled());

    // Already as wanted: only the polarity register is written.
    auto same = std::make_shared<FakeExpanderFX>();
    // Bits 10 and 11 are already set and bits 1 to 7 clear, so the direction stays as it is, the
    // zeros in bits 8 and 9 included.
    same->registers[6] = 0x0C00;
    same->registers[2] = 0x0042;
    CombiDetectZCQQJ6 quiet(same);
    EXPECT_EQ(same->writes, (Writes {{4, 0}}));
}

TEST(CombiDetectQJ6, PortsOutsideZeroAndOneTouchNothing)
{
    Detector d;
    EXPECT_FALSE(d.detector->detect(2));
    d.detector->drive(5, true);
    d.detector->setAuxLine(3, true);
    EXPECT_TRUE(d.fx->writes.empty());
    EXPECT_TRUE(d.fx->reads.empty());
}

TEST(CombiDetectQJ6, EnablingTwiceWritesOnceAndDisablingClearsBothBits)
{
    Detector d;
    d.detector->setEnabled(true);
    d.detector->setEnabled(true);
    EXPECT_TRUE(d.detector->isEnabled());
    d.detector->setEnabled(false);
    EXPECT_FALSE(d.detector->isEnabled());
    // Enabled means bits 2 and 7 together: 0x0042 | 0x0084 = 0x00C6. The second enable changes no
    // bit and so adds no entry.
    EXPECT_EQ(d.fx->writes, (Writes {{2, 0x00C6}, {2, 0x0042}}));
}

TEST(CombiDetectQJ6, DrivingMakesThePortAnOutputAndDetectingReleasesItAndReadsTheLevels)
{
    Detector d;
    d.detector->drive(1, true);
    // Port 1 is bit 9: clearing it in direction 0xFF01 gives 0xFD01, an output, and setting it in
    // 0x0042 gives 0x0242, driven high.
    EXPECT_EQ(d.fx->writes, (Writes {{6, 0xFD01}, {2, 0x0242}}));
    d.fx->writes.clear();
    d.fx->neighbour = 0x0100; // a neighbour drives port 0 high
    EXPECT_TRUE(d.detector->detect(0));
    EXPECT_FALSE(d.detector->detect(1)); // released: nobody drives it
    // Only port 1 needs a release, back to 0xFF01; port 0 was an input already. Releasing leaves
    // the output register alone, at 0x0242.
    EXPECT_EQ(d.fx->writes, (Writes {{6, 0xFF01}}));
    // Every detection reads the device, never a shadow.
    EXPECT_EQ(d.fx->reads, (std::vector<uint8_t> {0, 0}));
}

TEST(CombiDetectQJ6, ControlLinesAreActiveLow)
{
    struct Row {
        const char* name;
        void (*set)(CombiDetectZCQQJ6&, bool);
        uint16_t bit;
    };
    const Row rows[] = {
        {"master", [](CombiDetectZCQQJ6& c, bool on) { c.setMasterLine(on); }, 0x0002},
        {"clock", [](CombiDetectZCQQJ6& c, bool on) { c.setClockLine(on); }, 0x0040},
        {"aux 0", [](CombiDetectZCQQJ6& c, bool on) { c.setAuxLine(0, on); }, 0x0008},
        {"aux 1", [](CombiDetectZCQQJ6& c, bool on) { c.setAuxLine(1, on); }, 0x0010},
        {"aux 2", [](CombiDetectZCQQJ6& c, bool on) { c.setAuxLine(2, on); }, 0x0020},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Detector d;
        row.set(*d.detector, true);
        // The output starts at 0x0042, so this first call clears the master or clock bit; the aux
        // bits are 0 already, and for them only the next call changes anything.
        EXPECT_EQ(d.detector->outputShadow() & row.bit, 0);
        row.set(*d.detector, false);
        EXPECT_EQ(d.detector->outputShadow() & row.bit, row.bit);
        EXPECT_EQ(d.fx->registers[2], d.detector->outputShadow());
        const std::size_t written = d.fx->writes.size();
        row.set(*d.detector, false); // unchanged: no write
        EXPECT_EQ(d.fx->writes.size(), written);
    }
}

TEST(CombiDetectQJ6, AFailedWriteKeepsTheShadow)
{
    Detector d;
    // Set only after construction, because the constructor's own polarity write would throw too.
    d.fx->failWrites = true;
    EXPECT_THROW(d.detector->setEnabled(true), std::runtime_error);
    EXPECT_FALSE(d.detector->isEnabled());
    d.fx->failWrites = false;
    d.detector->setEnabled(true); // written again, since the shadow never took it
    EXPECT_EQ(d.fx->writes, (Writes {{2, 0x00C6}}));
}
