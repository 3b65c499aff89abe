/*
 * Pins the exact bytes of the verify state blocks and the checks applied when a twin is rebuilt
 * from such a block. Small helpers assemble the expected blocks by hand, so a change of field
 * order, width or padding shows up as a byte difference. Some tests attach a twin to fake hardware
 * and read it through io; others hand kind, version and bytes to the restore functions, and one
 * joins both into a round trip. Restoring fails in two ways: an empty result for an unaccepted
 * kind or version, and a std::runtime_error for a block of the wrong size or with bad values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/families.h"
#include "drivers/qj3/verify_qj3.h"
#include "drivers/qj6/verify_qj6.h"
#include "fake_hardware.h"
#include "hardware/hardware.h"
#include "special_values.h"

using namespace Morvak;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bit pattern with memcpy, then takes it apart by shifting, so the low byte comes first
// whatever the byte order of the host. 1.0 is 0x3FF0000000000000 and gives six zero bytes, then F0
// and 3F.
Bytes le64(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return b;
}

// Low byte first as well: 1024 is 0x400 and gives 00 04 00 00.
Bytes le32(uint32_t value)
{
    Bytes b;
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Three doubles and one word make 3 * 8 + 4 = 28 bytes with nothing after the word. A struct
// padded to 8-byte alignment would take 32 and no longer match.
Bytes qj6Block(double r500, double r200, double r100, uint32_t addend)
{
    return concat({le64(r500), le64(r200), le64(r100), le32(addend)});
}

// Six doubles and one word make 6 * 8 + 4 = 52 bytes, again without tail padding; the padded size
// of 56 is one of the refused blocks further down.
Bytes qj3Block(std::array<double, 6> rates, uint32_t memory)
{
    Bytes b;
    for (double r : rates) {
        const Bytes d = le64(r);
        b.insert(b.end(), d.begin(), d.end());
    }
    const Bytes m = le32(memory);
    b.insert(b.end(), m.begin(), m.end());
    return b;
}

// What a host reads of a twin through the hardware io channel.
struct IoView {
    uint32_t version = 0;
    uint32_t size = 0;
    uint32_t kind = 0;
    // Cut to the length io reported, not to the size field, so a test can notice when the two
    // disagree.
    Bytes state;
};

// length goes in as the room available and comes back as the bytes written. The checks are EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value.
uint32_t ioWord(AbstractHardware& hw, uint32_t id)
{
    uint32_t value = 0;
    uint32_t length = sizeof value;
    EXPECT_EQ(hw.io(id, nullptr, 0, &value, &length), IoResult::DONE);
    EXPECT_EQ(length, 4u);
    return value;
}

IoView readThroughIo(AbstractHardware& hw)
{
    IoView view;
    view.version = ioWord(hw, HardwareIo::VERIFY_VERSION);
    view.size = ioWord(hw, HardwareIo::VERIFY_STATE_SIZE);
    view.kind = ioWord(hw, HardwareIo::VERIFY_KIND);
    // The buffer is eight bytes larger than the announced size, so a twin that delivers more than
    // it announced yields a longer state instead of a refusal. For a size of 28 the room is 36,
    // and a returned length of 28 trims it back.
    view.state.resize(view.size + 8, 0xEE);
    uint32_t length = static_cast<uint32_t>(view.state.size());
    EXPECT_EQ(hw.io(HardwareIo::VERIFY_STATE_DATA, nullptr, 0, view.state.data(), &length), IoResult::DONE);
    view.state.resize(length);
    return view;
}

class TwinOnHardware : public testing::Test {
protected:
    std::shared_ptr<Fakes::FakeHardwareOscilloscope> m_hardware = Fakes::FakeHardwareOscilloscope::create();
    OscilloscopeCapabilities m_capabilities;
};

TEST_F(TwinOnHardware, QJ6StateIsTheDocumentedBytes)
{
    m_capabilities.channels.resize(2);
    QJ6::buildCapabilitiesQJ6(m_capabilities, 22);
    auto twin = QJ6::createVerifyQJ6(&m_capabilities, 22);
    m_hardware->setVerify(twin);
    auto view = readThroughIo(*m_hardware);
    EXPECT_EQ(view.version, 8u);
    EXPECT_EQ(view.kind, 4102u);
    EXPECT_EQ(view.size, 28u);
    EXPECT_EQ(view.state, qj6Block(5e8, 2e8, 1e8, 1024));

    // What the driver writes (calibration rates, combine mode) is what travels.
    auto& qj6 = dynamic_cast<QJ6::HardwareOscilloscopeVerifyQJ6&>(*twin);
    // These setters run after setVerify and the twin is not attached again, so the next read
    // matches only if io delivers the current state and not a copy taken on attaching.
    qj6.setMaxRates(4e8, 1.6e8, 9e7);
    qj6.setBlockAddend(301024);
    EXPECT_EQ(readThroughIo(*m_hardware).state, qj6Block(4e8, 1.6e8, 9e7, 301024));
}

TEST_F(TwinOnHardware, QJ3StateIsTheDocumentedBytesPerProduct)
{
    m_capabilities.channels.resize(4);
    m_hardware->setVerify(QJ3::createVerifyQJ3(&m_capabilities, 24));
    auto view = readThroughIo(*m_hardware);
    EXPECT_EQ(view.version, 8u);
    EXPECT_EQ(view.kind, 4105u);
    EXPECT_EQ(view.size, 52u);
    EXPECT_EQ(view.state, qj3Block({1e9, 5e8, 2e8, 5e8, 2e8, 1e8}, 256'000'000));

    // The second argument selects the rate table: 32 gives other rates than 24, while the memory
    // word stays the same. Attaching this twin replaces the previous one.
    m_hardware->setVerify(QJ3::createVerifyQJ3(&m_capabilities, 32));
    EXPECT_EQ(readThroughIo(*m_hardware).state, qj3Block({5e8, 2e8, 1e8, 2e8, 1e8, 5e7}, 256'000'000));
}

TEST_F(TwinOnHardware, StateTooLargeForTheOutputIsRefused)
{
    m_capabilities.channels.resize(4);
    m_hardware->setVerify(QJ3::createVerifyQJ3(&m_capabilities, 24));
    // One byte less than the 52 the block needs, so this is the nearest size that must be refused
    // outright and not filled with a shortened block.
    Bytes out(51);
    uint32_t length = 51;
    EXPECT_EQ(m_hardware->io(HardwareIo::VERIFY_STATE_DATA, nullptr, 0, out.data(), &length),
              IoResult::BAD_OUTPUT);
}

struct KindCase {
    const char* name;
    OscilloscopeVerifyCreator creator;
    uint32_t kind;
    uint32_t version;
};

class StatelessTwins : public testing::TestWithParam<KindCase> { };

TEST_P(StatelessTwins, ReportKindAndVersionWithoutState)
{
    OscilloscopeCapabilities caps;
    auto hardware = Fakes::FakeHardwareOscilloscope::create();
    hardware->setVerify(GetParam().creator(&caps, 0));
    const auto view = readThroughIo(*hardware);
    EXPECT_EQ(view.kind, GetParam().kind);
    EXPECT_EQ(view.version, GetParam().version);
    EXPECT_EQ(view.size, 0u);
    // readThroughIo offers eight bytes even for a size of 0, so an empty state shows that io set
    // the length to 0 itself.
    EXPECT_TRUE(view.state.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, StatelessTwins,
                         testing::Values(KindCase {"QP2", QP2::createVerifyQP2, 4099, 7},
                                         KindCase {"QJ2", QJ2::createVerifyQJ2, 4100, 7},
                                         KindCase {"QJ9", QJ9::createVerifyQJ9, 4101, 7},
                                         KindCase {"QT960", QT960::createVerifyQT960, 4103, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- rebuilding from what a peer reports ----

TEST_F(TwinOnHardware, RestoredTwinCarriesTheSameBytes)
{
    m_capabilities.channels.resize(4);
    auto original = std::make_shared<QJ3::HardwareOscilloscopeVerifyQJ3>(&m_capabilities);
    QJ3::SampleRateTableQJ3 table;
    // These values differ from both built-in tables checked above, so a restore that ignored the
    // block and kept its defaults would fail here.
    table.maxRates = {9e8, 4.5e8, 1.9e8, 4.8e8, 1.9e8, 9.5e7};
    table.memorySamples = 128'000'000;
    original->setTable(table);
    m_hardware->setVerify(original);
    const auto view = readThroughIo(*m_hardware);

    OscilloscopeCapabilities remoteCaps;
    remoteCaps.channels.resize(4);
    auto restored = restoreOscilloscopeVerify(view.kind, view.version, view.state, &remoteCaps);
    ASSERT_TRUE(restored);
    auto remote = Fakes::FakeHardwareOscilloscope::create();
    remote->setVerify(restored);
    const auto again = readThroughIo(*remote);
    EXPECT_EQ(again.state, view.state);
    EXPECT_EQ(again.kind, view.kind);
    // Equal bytes alone could come from a stored copy; reading the table shows that the rates were
    // really decoded.
    EXPECT_EQ(dynamic_cast<QJ3::HardwareOscilloscopeVerifyQJ3&>(*restored).table().maxRates, table.maxRates);
    // Compares addresses: the restored twin must refer to the capabilities passed to restore, not
    // to those of the original.
    EXPECT_EQ(restored->capabilities(), &remoteCaps);
}

TEST(RestoreVerify, UnknownKindOrOtherVersionGivesNoTwin)
{
    OscilloscopeCapabilities caps;
    GeneratorCapabilities gen;
    const Bytes qj6 = qj6Block(5e8, 2e8, 1e8, 1024);
    EXPECT_FALSE(restoreOscilloscopeVerify(4097, 8, qj6, &caps));
    EXPECT_FALSE(restoreOscilloscopeVerify(4106, 5, {}, &caps));
    EXPECT_FALSE(restoreOscilloscopeVerify(8194, 8, {}, &caps));
    // The block is valid and the kind is known, so only version 7 in place of 8 can cause the
    // empty result.
    EXPECT_FALSE(restoreOscilloscopeVerify(4102, 7, qj6, &caps));
    // An oscilloscope kind is unknown to the generator side, just as 8194 is refused by the
    // oscilloscope side above.
    EXPECT_FALSE(restoreGeneratorVerify(4102, 8, qj6, &gen));
    EXPECT_FALSE(restoreGeneratorVerify(8194, 5, {}, &gen));
    EXPECT_FALSE(restoreGeneratorVerify(8195, 5, {}, &gen));
}

TEST(RestoreVerify, EveryKnownKindComesBackWithItsOwnVersion)
{
    OscilloscopeCapabilities caps;
    GeneratorCapabilities gen;
    for (uint32_t kind : {4096u, 4098u, 4099u, 4100u, 4101u, 4102u, 4103u, 4104u, 4105u}) {
        auto twin = createOscilloscopeVerifyByKind(kind, &caps);
        ASSERT_TRUE(twin) << kind;
        EXPECT_EQ(twin->kind(), kind);
        // For a twin without state both pointers are equal and the block is empty, so one loop
        // serves kinds with and without state.
        const Bytes state(static_cast<const uint8_t*>(twin->stateData()),
                          static_cast<const uint8_t*>(twin->stateData()) + twin->stateSize());
        auto restored = restoreOscilloscopeVerify(kind, twin->version(), state, &caps);
        ASSERT_TRUE(restored) << kind;
        EXPECT_EQ(restored->kind(), kind);
    }
    for (uint32_t kind : {8192u, 8193u, 8194u}) {
        auto twin
            = restoreGeneratorVerify(kind, createGeneratorVerifyByKind(kind, &gen)->version(), {}, &gen);
        ASSERT_TRUE(twin) << kind;
        EXPECT_EQ(twin->kind(), kind);
    }
}

struct BadState {
    const char* name;
    uint32_t kind;
    uint32_t version;
    Bytes state;
    const char* message;
};

class CorruptState : public testing::TestWithParam<BadState> { };

// An empty result counts as a failure too, since only an exception skips FAIL. Each row therefore
// needs a kind and version that restore accepts, or the block is never judged.
TEST_P(CorruptState, IsRefused)
{
    const auto& e = GetParam();
    OscilloscopeCapabilities caps;
    GeneratorCapabilities gen;
    try {
        // Generator kinds start at 8192; the oscilloscope kinds used here lie below.
        if (e.kind >= 8192)
            restoreGeneratorVerify(e.kind, e.version, e.state, &gen);
        else
            restoreOscilloscopeVerify(e.kind, e.version, e.state, &caps);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), e.message);
    }
}

const char* SIZE = "Verify data size doesn't match!!!";
const char* RANGE = "Verify data out of range";
using testvalues::Inf;
using testvalues::NaN;

// Each RANGE row spoils one field of an otherwise good block, so the failing name points at the
// check. Size is judged before content: the 56 zero bytes of QJ3_as_56 hold a memory count of 0,
// which alone would be out of range, yet SIZE is expected.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CorruptState,
    testing::Values(
        BadState {"QJ6_short", 4102, 8, Bytes(27), SIZE}, BadState {"QJ6_long", 4102, 8, Bytes(29), SIZE},
        BadState {"QJ6_empty", 4102, 8, Bytes {}, SIZE},
        BadState {"QJ6_nan_rate", 4102, 8, qj6Block(NaN, 2e8, 1e8, 1024), RANGE},
        BadState {"QJ6_infinite_rate", 4102, 8, qj6Block(5e8, Inf, 1e8, 1024), RANGE},
        BadState {"QJ6_negative_rate", 4102, 8, qj6Block(5e8, 2e8, -1e8, 1024), RANGE},
        BadState {"QJ6_huge_rate", 4102, 8, qj6Block(5e8, 2e8, 1e12, 1024), RANGE},
        BadState {"QJ6_unknown_addend", 4102, 8, qj6Block(5e8, 2e8, 1e8, 7), RANGE},
        BadState {"QJ3_short", 4105, 8, Bytes(51), SIZE}, BadState {"QJ3_as_56", 4105, 8, Bytes(56), SIZE},
        BadState {"QJ3_nan", 4105, 8, qj3Block({1e9, 5e8, 2e8, 5e8, NaN, 1e8}, 256'000'000), RANGE},
        BadState {"QJ3_negative", 4105, 8, qj3Block({-1, 5e8, 2e8, 5e8, 2e8, 1e8}, 256'000'000), RANGE},
        BadState {"QJ3_no_memory", 4105, 8, qj3Block({1e9, 5e8, 2e8, 5e8, 2e8, 1e8}, 0), RANGE},
        BadState {"QJ2_with_state", 4100, 7, Bytes(4), SIZE},
        BadState {"generator_with_state", 8194, 8, Bytes(1), SIZE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreVerify, ARefusedBlockLeavesTheStateAsItWas)
{
    OscilloscopeCapabilities caps;
    QJ6::HardwareOscilloscopeVerifyQJ6 twin(&caps);
    const Bytes before(static_cast<const uint8_t*>(twin.stateData()),
                       static_cast<const uint8_t*>(twin.stateData()) + twin.stateSize());
    // loadState reports a bad block by returning false, where restore throws. The other rates are
    // valid, so a loader that stored fields before checking them all could leave a half-changed
    // state.
    EXPECT_FALSE(twin.loadState(qj6Block(NaN, 1, 1, 1024)));
    EXPECT_FALSE(twin.loadState(Bytes(27)));
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(twin.stateData()),
                    static_cast<const uint8_t*>(twin.stateData()) + twin.stateSize()),
              before);
    EXPECT_TRUE(twin.loadState(qj6Block(0, 0, 0, 1204))); // calibration without rates is valid
    EXPECT_EQ(twin.state().blockAddend, 1204u);
}

TEST(RestoreVerify, ARestoredStateRulesTheTwin)
{
    OscilloscopeCapabilities caps;
    caps.channels.resize(2);
    QJ6::buildCapabilitiesQJ6(caps, 22);
    // The middle rate is 1.2e8 instead of the usual 2e8, so the answer below depends on the
    // restored block.
    auto twin = restoreOscilloscopeVerify(4102, 8, qj6Block(5e8, 1.2e8, 1e8, 1024), &caps);
    ASSERT_TRUE(twin);
    // A pair of channels runs on the 200 MHz path, which this instrument tops at 120 MHz.
    EXPECT_EQ(twin->verifySampleRate(4e8, 1, 8, {true, true}), 1e8);
    // A path without any rate offers no rate at all.
    auto none = restoreOscilloscopeVerify(4102, 8, qj6Block(5e8, 0, 1e8, 1024), &caps);
    ASSERT_TRUE(none);
    // A zero rate passes the load check, but the answer is then 0, with no fallback to the 5e8 or
    // 1e8 of the other paths.
    EXPECT_EQ(none->verifySampleRate(4e8, 1, 8, {true, true}), 0);
}

} // namespace
