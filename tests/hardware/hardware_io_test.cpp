/*
 * Sends numbered requests to an instrument's io and compares the result code, the length and the
 * output bytes with the expected ones. A table drives a bare instrument, built afresh per case
 * from a fixed identity and a twin with known state; two edge tests cover zero or empty data and a
 * twin without state. The last test puts a scripted fake and the oscilloscope layer in front of
 * the same end of the chain. The length argument carries the capacity in and the bytes written
 * out, so a reused variable may need setting again.
 */
#include "hardware/hardware.h"
#include "hardware/hardware_oscilloscope.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_hardware.h"

using namespace Morvak;

namespace {

// The end of every chain on its own, without an oscilloscope or generator layer.
class BareHardware : public AbstractHardware {
public:
    // makeHardware throws for an instrument whose loop is not running, so the constructor has to
    // start it.
    explicit BareHardware(HardwareInfo info) : AbstractHardware(std::move(info)) { startEventLoop(); }
    // The loop stops while this object is still whole; a debug build aborts in the base destructor
    // if it is still running there.
    ~BareHardware() override { stopEventLoop(); }
};

// A twin with a state block, as model twins have.
class StateTwin : public AbstractHardwareOscilloscopeVerify {
public:
    StateTwin() : AbstractHardwareOscilloscopeVerify(nullptr, HardwareVerifyKind {4102}) { }
    uint32_t version() const override { return 9; }
    const void* stateData() const override { return m_state.data(); }
    // Six bytes, so id 77 succeeds with a capacity of 6 and refuses 5, and id 78 reports 6.
    uint32_t stateSize() const override { return static_cast<uint32_t>(m_state.size()); }

private:
    std::array<uint8_t, 6> m_state {1, 2, 3, 4, 5, 6};
};

// The two version words differ, as do the two pcb numbers and the two flags, so an answer that
// swaps a pair fails its case. Words 0x12 and 0x34 come back as 0x00120034, pcb 2 and 1 as
// 0x00020001.
HardwareInfo identity()
{
    HardwareInfo info(77, 13, 2, "Model", "M", "-700");
    info.hardwareVersionWords = {0x12, 0x34};
    info.pcbVersionMajor = 2;
    info.pcbVersionMinor = 1;
    info.flagA = 0xA5;
    info.flagB = 0x5A;
    // A version packs into 64 bits, 16 per part with the first part on top: 1, 2, 3, 4 gives
    // 0x0001000200030004, and 65535 fills its part as 0xFFFF.
    info.componentVersions = {Version(1, 2, 3, 4, std::string()), Version(65535, 0, 0, 1, std::string())};
    return info;
}

constexpr uint32_t NO_OUTPUT = UINT32_MAX; // out and outLength null

struct IoCase {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> in; // empty: in null
    uint64_t inLength;
    uint32_t capacity; // NO_OUTPUT: out and outLength null
    uint32_t result;
    std::optional<uint32_t> outLength; // expected *outLength after the call
    std::vector<uint8_t> output;       // expected leading output bytes
};

void PrintTo(const IoCase& c, std::ostream* os)
{
    *os << c.name;
}

// Copies the word in the host's byte order: on a little-endian machine 0x00120034 becomes 34 00 12
// 00.
std::vector<uint8_t> le32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> le64(uint64_t v)
{
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HardwareIo : public ::testing::TestWithParam<IoCase> { };

TEST_P(HardwareIo, AnswersAtTheEndOfTheChain)
{
    const auto& p = GetParam();
    auto hw = makeHardware<BareHardware>(identity());
    hw->setVerify(std::make_shared<StateTwin>());

    std::vector<uint8_t> out(64, 0xEE);
    // Goes in as the capacity and comes back as the length. A refused call leaves it alone: a
    // capacity of 3 for id 20 is still 3 afterwards.
    uint32_t outLength = p.capacity;
    const bool noOutput = p.capacity == NO_OUTPUT;
    const uint32_t result = hw->io(p.id, p.in.empty() ? nullptr : p.in.data(), p.inLength,
                                   noOutput ? nullptr : out.data(), noOutput ? nullptr : &outLength);
    EXPECT_EQ(result, p.result);
    if (p.outLength) {
        EXPECT_EQ(outLength, *p.outLength);
    }
    // Must stop the test here, because the next line would otherwise build an iterator past the
    // end of the buffer.
    ASSERT_LE(p.output.size(), out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p.output.size())),
              p.output);
}

const std::vector<uint8_t> untouched4 {0xEE, 0xEE, 0xEE, 0xEE};

// Ids differ in how strict they are. Id 20 accepts spare capacity and sets the length to the 4
// bytes written, while 0x40003 and 0x40005 refuse anything but their exact size. A short buffer
// gives 4 for id 20 but 5 for ids 76 and 77. Id 20 refuses input, judged by the low 32 bits of its
// length, so 1 is refused and 2^32 passes as 0; id 76 ignores input. With capacity 10 the suffix
// writes 4 bytes, and the fifth still holds the 0xEE fill.
INSTANTIATE_TEST_SUITE_P(
    Ids, HardwareIo,
    ::testing::Values(IoCase {"hw_version", 20, {}, 0, 4, 0, 4, le32(0x00120034)},
                      IoCase {"hw_version_large_capacity", 20, {}, 0, 16, 0, 4, le32(0x00120034)},
                      IoCase {"hw_version_small", 20, {}, 0, 3, 4, 3, untouched4},
                      IoCase {"hw_version_with_input", 20, {1}, 1, 4, 4, 4, untouched4},
                      IoCase {"hw_version_input_length_only", 20, {}, 1, 4, 4, 4, untouched4},
                      IoCase {"hw_version_input_length_high_bits_ignored",
                              20,
                              {},
                              uint64_t {1} << 32,
                              4,
                              0,
                              4,
                              le32(0x00120034)},
                      IoCase {"hw_version_no_output", 20, {}, 0, NO_OUTPUT, 4, std::nullopt, {}},
                      IoCase {"pcb_version", 21, {}, 0, 4, 0, 4, le32(0x00020001)},
                      IoCase {"verify_version", 76, {}, 0, 4, 0, 4, le32(9)},
                      IoCase {"verify_version_input_not_checked", 76, {9, 9}, 2, 8, 0, 4, le32(9)},
                      IoCase {"verify_version_small", 76, {}, 0, 3, 5, 3, untouched4},
                      IoCase {"verify_version_no_output", 76, {}, 0, NO_OUTPUT, 5, std::nullopt, {}},
                      IoCase {"verify_state", 77, {}, 0, 6, 0, 6, {1, 2, 3, 4, 5, 6}},
                      IoCase {"verify_state_small", 77, {}, 0, 5, 5, 5, untouched4},
                      IoCase {"verify_state_size", 78, {}, 0, 4, 0, 4, le32(6)},
                      IoCase {"verify_kind", 79, {}, 0, 4, 0, 4, le32(4102)},
                      IoCase {"component_count", 0x40003, {}, 0, 4, 0, 4, le32(2)},
                      IoCase {"component_count_needs_exactly_4", 0x40003, {}, 0, 8, 4, 8, untouched4},
                      IoCase {"components",
                              0x40004,
                              {},
                              0,
                              16,
                              0,
                              16,
                              concat(le64(0x0001000200030004), le64(0xFFFF000000000001))},
                      IoCase {"components_small_gives_4", 0x40004, {}, 0, 15, 4, 15, untouched4},
                      IoCase {"flag_a", 0x40005, {}, 0, 1, 0, 1, {0xA5}},
                      IoCase {"flag_a_needs_exactly_1", 0x40005, {}, 0, 2, 4, 2, {0xEE}},
                      IoCase {"flag_b", 0x40009, {}, 0, 1, 0, 1, {0x5A}},
                      IoCase {"always_zero", 0x4000e, {}, 0, 1, 0, 1, {0}},
                      IoCase {"name_suffix_exact", 0x2000009, {}, 0, 4, 0, 4, {'-', '7', '0', '0'}},
                      IoCase {"name_suffix_larger", 0x2000009, {}, 0, 10, 0, 4, {'-', '7', '0', '0', 0xEE}},
                      IoCase {"name_suffix_one_short_gives_4", 0x2000009, {}, 0, 3, 4, 3, untouched4},
                      IoCase {"unknown_id", 0x12345, {}, 0, 4, 2, 4, untouched4}),
    [](const auto& info) { return std::string(info.param.name); });

// This identity sets no version words or pcb numbers, and a zero version counts as not available
// rather than as an answer of 0.
TEST(HardwareIoEdges, ZeroValuesAreNotAvailableAndLeaveTheOutput)
{
    auto hw = makeHardware<BareHardware>(HardwareInfo(1, 2, 3, "A", "B", ""));
    uint32_t out = 0xDEADBEEF;
    uint32_t length = 4;
    EXPECT_EQ(hw->io(20, nullptr, 0, &out, &length), IoResult::NOT_AVAILABLE);
    EXPECT_EQ(hw->io(21, nullptr, 0, &out, &length), IoResult::NOT_AVAILABLE);
    EXPECT_EQ(out, 0xDEADBEEFu);

    // No component versions: capacity 0 is enough and nothing is written.
    length = 0;
    EXPECT_EQ(hw->io(0x40004, nullptr, 0, &out, &length), IoResult::DONE);
    EXPECT_EQ(length, 0u);

    // No twin installed at all.
    length = 4;
    EXPECT_EQ(hw->io(79, nullptr, 0, &out, &length), IoResult::NOT_AVAILABLE);

    // Empty suffix.
    length = 4;
    // An empty suffix is still an answer, with length 0, unlike the zero versions above.
    EXPECT_EQ(hw->io(0x2000009, nullptr, 0, &out, &length), IoResult::DONE);
    EXPECT_EQ(length, 0u);
}

TEST(HardwareIoEdges, TwinWithoutStateCopiesNothing)
{
    auto hw = Fakes::FakeHardwareOscilloscope::create();
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t length = 4;
    EXPECT_EQ(hw->io(77, nullptr, 0, out, &length), IoResult::DONE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0xEE);
    // Starts at 1 so that the reported kind 0 can be told from a variable nobody wrote.
    uint32_t kind = 1;
    length = 4;
    EXPECT_EQ(hw->io(79, nullptr, 0, &kind, &length), IoResult::DONE);
    EXPECT_EQ(kind, 0u);
}

// The fake answers first, as a model driver does; the oscilloscope layer takes its ids; the
// rest reaches the end of the chain.
TEST(HardwareIoChain, EachLayerAnswersItsOwnIds)
{
    auto hw = Fakes::FakeHardwareOscilloscope::create(identity(), 2);
    // Id 20 would give 0x00120034 from the identity further down, so reading 0xCAFE proves that
    // the scripted answer comes first.
    hw->setIoAnswer(20, Fakes::FakeIoAnswer {IoResult::DONE, le32(0xCAFE)});
    // A scripted refusal also ends the search: the end of the chain would have said UNKNOWN_ID for
    // this id.
    hw->setIoAnswer(0x7001, Fakes::FakeIoAnswer {IoResult::NOT_AVAILABLE, {}});

    uint32_t value = 0;
    uint32_t length = 4;
    EXPECT_EQ(hw->io(20, nullptr, 0, &value, &length), IoResult::DONE);
    EXPECT_EQ(value, 0xCAFEu);
    EXPECT_EQ(hw->io(0x7001, nullptr, 0, &value, &length), IoResult::NOT_AVAILABLE);

    length = 4;
    // Nothing is scripted for id 21, so the request falls through to the identity's pcb numbers.
    EXPECT_EQ(hw->io(21, nullptr, 0, &value, &length), IoResult::DONE);
    EXPECT_EQ(value, 0x00020001u);

    // No detector is installed, so the answer is 0; the 0xEE start value shows that the byte was
    // really written.
    uint8_t flag = 0xEE;
    length = 1;
    EXPECT_EQ(hw->io(OscilloscopeIo::HAS_COMBI_DETECT, nullptr, 0, &flag, &length), IoResult::DONE);
    EXPECT_EQ(flag, 0);

    EXPECT_EQ(hw->io(0x99999, nullptr, 0, &value, &length), IoResult::UNKNOWN_ID);
}

} // namespace
