#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj6/synthesizer_qj6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "declared_families.h"

using namespace Morvak;

namespace {

// ---- input ranges, as the capability builders hand them to the channels ----

class RangeLists : public ::testing::TestWithParam<TestFamilies::FamilyProduct> { };

// The range setters pick the first range at least the wanted full scale. That is the smallest
// range that holds it only over a list of finite, positive, strictly ascending values; any
// other list makes ranges unreachable or picks one too small. A coupling the channel does not
// offer carries no ranges at all.
TEST_P(RangeLists, EveryOfferedCouplingHasAnAscendingListTheOthersNone)
{
    const OscilloscopeCapabilities caps = GetParam().capabilities();
    for (std::size_t c = 0; c < caps.channels.size(); ++c) {
        const auto& ch = caps.channels[c];
        for (std::size_t coupling = 0; coupling < COUPLING_COUNT; ++coupling) {
            SCOPED_TRACE("channel " + std::to_string(c) + " coupling " + std::to_string(coupling));
            const auto& ranges = ch.ranges[coupling];
            if ((ch.couplings & (uint64_t {1} << coupling)) == 0) {
                EXPECT_TRUE(ranges.empty());
                continue;
            }
            ASSERT_FALSE(ranges.empty());
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                EXPECT_TRUE(std::isfinite(ranges[i]) && ranges[i] > 0) << ranges[i];
                if (i > 0) {
                    EXPECT_LT(ranges[i - 1], ranges[i]) << "entry " << i;
                }
            }
        }
    }
}

// The QJ6 with its third (current) channel, the QJ3 also differential.
INSTANTIATE_TEST_SUITE_P(Families, RangeLists,
                         ::testing::ValuesIn(TestFamilies::coveringEveryFamily({
                             {"QJ2", "QJ2", 13, 2},
                             {"QJ9", "QJ9", 15, 4},
                             {"QP2", "QP2", 18, 1},
                             {"QJ6", "QJ6", 33, 3},
                             {"QJ3", "QJ3", 24, 4},
                             {"QJ3D", "QJ3", 25, 4},
                             {"QT960", "QT960", 19, 1},
                         })),
                         [](const auto& info) { return std::string(info.param.name); });

// A differential input measures lower resistances than a single-ended one: its ohm list
// reaches further down and ends at the same top range.
TEST(RangeLists, DifferentialQj3ChannelsReachLowerResistances)
{
    OscilloscopeCapabilities single;
    OscilloscopeCapabilities differential;
    single.channels.resize(1);
    differential.channels.resize(1);
    QJ3::buildCapabilitiesQJ3(single, 24);
    QJ3::buildCapabilitiesQJ3(differential, 25);
    const auto& s = single.channels[0].ranges[4];
    const auto& d = differential.channels[0].ranges[4];
    ASSERT_FALSE(s.empty());
    ASSERT_FALSE(d.empty());
    EXPECT_LT(d.front(), s.front());
    EXPECT_EQ(d.back(), s.back());
    // Every single-ended range is also offered differentially, so a setting carries over.
    for (double r : s)
        EXPECT_NE(std::find(d.begin(), d.end(), r), d.end()) << r;
}

// ---- the QJ6 clock synthesizer sequences ----

// The synthesizer's registers on page 0 as the clock setup writes them: a write changes the
// bits of its mask only, (value & mask) | (old & ~mask).
using RegisterFile = std::array<uint8_t, 256>;

RegisterFile program(RegisterFile registers, const QJ6::ClockSetupWrites& writes)
{
    for (const auto& w : writes) {
        uint8_t& r = registers[w.reg & 0xFF];
        r = static_cast<uint8_t>((w.value & w.mask) | (r & ~w.mask));
    }
    return registers;
}

RegisterFile filled(uint8_t value)
{
    RegisterFile r;
    r.fill(value);
    return r;
}

// The bits that any mode's setup writes: what selects the synthesizer's clock.
RegisterFile setting(const RegisterFile& registers)
{
    RegisterFile bits {};
    for (const auto& entry : QJ6::QJ6ClockSetupTable)
        for (const auto& w : entry.second)
            bits[w.reg & 0xFF]
                = static_cast<uint8_t>(bits[w.reg & 0xFF] | (registers[w.reg & 0xFF] & w.mask));
    return bits;
}

TEST(Qj6ClockSetup, OnlyModes0To1And3ProgramTheSynthesizer)
{
    for (int32_t mode : {0, 1, 3})
        EXPECT_NE(QJ6::QJ6ClockSetupTable.find(mode), QJ6::QJ6ClockSetupTable.end()) << mode;
    // The clock setup skips the synthesizer for these.
    for (int32_t mode : {-1, 2, 4})
        EXPECT_EQ(QJ6::QJ6ClockSetupTable.find(mode), QJ6::QJ6ClockSetupTable.end()) << mode;
}

// The clock setup switches pages itself (page register first, then whenever bit 8 of the
// register changes): a write in the sequence must neither address the page register nor carry
// bits its mask drops, and each register is written once.
TEST(Qj6ClockSetup, EveryWriteTakesEffectAsWritten)
{
    for (const auto& [mode, writes] : QJ6::QJ6ClockSetupTable) {
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const auto& w = writes[i];
            EXPECT_NE(w.reg & 0xFF, QJ6::QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER) << mode << " write " << i;
            EXPECT_LT(w.reg, 0x200) << mode << " write " << i;
            EXPECT_NE(w.mask, 0) << mode << " write " << i << " changes nothing";
            EXPECT_EQ(w.value & ~w.mask, 0) << mode << " write " << i;
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_NE(writes[j].reg, w.reg) << mode << " writes " << j << " and " << i;
        }
    }
}

// Whatever mode ran before, and whatever the registers held, programming a mode leaves the
// synthesizer in that mode's one setting; and no two modes leave the same setting.
TEST(Qj6ClockSetup, EachModeLeavesItsOwnSettingWhateverCameBefore)
{
    for (const auto& [mode, writes] : QJ6::QJ6ClockSetupTable) {
        const RegisterFile fresh = setting(program(filled(0x00), writes));
        EXPECT_EQ(setting(program(filled(0xFF), writes)), fresh) << mode;
        EXPECT_EQ(setting(program(filled(0x5A), writes)), fresh) << mode;
        for (const auto& [before, previous] : QJ6::QJ6ClockSetupTable)
            EXPECT_EQ(setting(program(program(filled(0xFF), previous), writes)), fresh)
                << before << " then " << mode;
        for (const auto& [other, otherWrites] : QJ6::QJ6ClockSetupTable)
            if (other != mode) {
                EXPECT_NE(setting(program(filled(0x00), otherWrites)), fresh) << mode << " and " << other;
            }
    }
}

// ---- the Qorbit firmware the QJ3 family expects ----

// A controller gets the library's image loaded when its reported version does not satisfy the
// expected one; a controller already running the image, or a later release of it, is left.
TEST(QorbitFirmware, DecidesWhichControllersGetTheImageLoaded)
{
    const auto v = [](uint16_t major, uint16_t minor, uint16_t release, uint16_t build = 0) {
        return Version(major, minor, release, build, std::string());
    };
    struct {
        const Version* expected;
        Version reported;
        bool keep;
    } const cases[] = {
        {&QJ3::QorbitFirmwareVersion, v(2, 0, 2), true},
        {&QJ3::QorbitFirmwareVersion, v(2, 0, 2, 9), true},
        {&QJ3::QorbitFirmwareVersion, v(2, 0, 7), true},
        {&QJ3::QorbitFirmwareVersion, v(2, 0, 1), false},
        {&QJ3::QorbitFirmwareVersion, v(2, 1, 2), false},
        {&QJ3::QorbitFirmwareVersion, v(3, 0, 2), false},
        {&QJ3::QorbitFirmwareVersion, Version(), false}, // no answer
        {&QJ3::Qorbit34FirmwareVersion, v(1, 0, 1), true},
        {&QJ3::Qorbit34FirmwareVersion, v(1, 0, 3), true},
        {&QJ3::Qorbit34FirmwareVersion, v(1, 0, 0), false},
        {&QJ3::Qorbit34FirmwareVersion, Version(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected->isSatisfiedBy(c.reported), c.keep) << *c.expected << " / " << c.reported;

    // The controllers at 0x30 to 0x33 and the one at 0x34 run different images: one that
    // carries the other's image is reloaded.
    EXPECT_FALSE(QJ3::QorbitFirmwareVersion.isSatisfiedBy(QJ3::Qorbit34FirmwareVersion));
    EXPECT_FALSE(QJ3::Qorbit34FirmwareVersion.isSatisfiedBy(QJ3::QorbitFirmwareVersion));
}

} // namespace
