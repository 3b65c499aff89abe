// The QJ6 clock synthesizer programming over a recording fake of the controller's I2C
// transfers: the register-list writer's transcript, the lists each setting selects, the trim
// block, the lock checks, and whole sequences kept apart by the synthesizer's lock.
#include "drivers/qj6/synthesizer_qj6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

struct Transfer {
    bool read; // a register read: bytes holds the register
    std::vector<uint8_t> bytes;
    std::thread::id thread;

    bool operator==(const Transfer& o) const { return read == o.read && bytes == o.bytes; }
};

Transfer W(std::vector<uint8_t> bytes)
{
    return {false, std::move(bytes), {}};
}
Transfer R(uint8_t reg)
{
    return {true, {reg}, {}};
}

void PrintTo(const Transfer& t, std::ostream* os)
{
    *os << (t.read ? "R" : "W") << "{";
    for (uint8_t b : t.bytes)
        *os << int {b} << ",";
    *os << "}";
}

// A synthesizer behind the transfers: a paged register file (writes auto-increment from the
// register number), with a programmable status register 218.
class FakeSynthesizer : public I2CTransfersQJ6 {
public:
    FakeSynthesizer() { registers.fill(0xFF); }

    void i2cWrite(uint16_t device, std::span<const uint8_t> data) override
    {
        std::lock_guard hold(m_mutex);
        EXPECT_EQ(device, QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS);
        transcript.push_back({false, {data.begin(), data.end()}, std::this_thread::get_id()});
        if (data.size() == 2 && data[0] == QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER) {
            page = data[1] & 1;
            return;
        }
        for (std::size_t i = 1; i < data.size(); ++i)
            registers[page * 256 + ((data[0] + i - 1) & 0xFF)] = data[i];
    }

    void i2cWriteRead(uint16_t device, std::span<const uint8_t> out, std::span<uint8_t> in) override
    {
        std::lock_guard hold(m_mutex);
        EXPECT_EQ(device, QJ6_CLOCK_SYNTHESIZER_I2C_ADDRESS);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(in.size(), 1u);
        transcript.push_back({true, {out[0]}, std::this_thread::get_id()});
        in[0] = out[0] == 218 && page == 0 ? status(statusPolls++) : registers[page * 256 + out[0]];
    }

    void sleep(std::chrono::microseconds duration) override
    {
        sleeps.push_back(duration);
        // Gives other threads the chance to interleave, were the lock missing.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // The writes of one register in order.
    std::vector<uint8_t> writesOf(uint8_t reg) const
    {
        std::vector<uint8_t> values;
        int currentPage = 0;
        for (const Transfer& t : transcript) {
            if (t.read)
                continue;
            if (t.bytes.size() == 2 && t.bytes[0] == QJ6_CLOCK_SYNTHESIZER_PAGE_REGISTER)
                currentPage = t.bytes[1] & 1;
            else if (currentPage == 0 && t.bytes.size() == 2 && t.bytes[0] == reg)
                values.push_back(t.bytes[1]);
        }
        return values;
    }

    std::vector<const Transfer*> blocks() const
    {
        std::vector<const Transfer*> out;
        for (const Transfer& t : transcript)
            if (!t.read && t.bytes.size() > 2)
                out.push_back(&t);
        return out;
    }

    std::array<uint8_t, 512> registers {};
    int page = 0;
    std::vector<Transfer> transcript;
    std::vector<std::chrono::microseconds> sleeps;
    // Locked input and PLL unless a test says otherwise.
    std::function<uint8_t(int poll)> status = [](int) { return uint8_t {0}; };
    int statusPolls = 0;

private:
    std::mutex m_mutex;
};

TEST(QJ6Synthesizer, ListWriterSwitchesPagesAndMasksWrites)
{
    FakeSynthesizer fake;
    fake.registers[0x11] = 0xF0;
    fake.registers[256 + 0x07] = 0x3C;
    ClockSynthesizerQJ6 synth(fake);
    const ClockRegisterWrite list[] = {
        {0x10, 0xAB, 0xFF},  // whole register: written directly
        {0x11, 0x05, 0x0F},  // masked: read, then (value & mask) | (old & ~mask)
        {0x12, 0x55, 0x00},  // mask 0: nothing
        {0x105, 0x01, 0xFF}, // page 1
        {0x107, 0x81, 0x81}, // still page 1: no switch
        {0x20, 0x02, 0xFF},  // back to page 0
    };
    {
        MutexLock hold(synth.lock());
        synth.writeListLocked(list);
    }
    const std::vector<Transfer> expected {
        W({255, 0}),     W({0x10, 0xAB}), R(0x11),         W({0x11, 0xF5}), W({255, 1}),
        W({0x05, 0x01}), R(0x07),         W({0x07, 0xBD}), W({255, 0}),     W({0x20, 0x02}),
    };
    EXPECT_EQ(fake.transcript, expected);
}

// The input list of each source setting, as it lands in the register file whose bits were all set.
struct InputRow {
    const char* name;
    int32_t source;
    uint64_t sourceIndex;
    uint64_t outputIndex;
    const std::array<ClockRegisterWrite, 16>* input;
    const std::array<ClockRegisterWrite, 10>* output3;
};

TEST(QJ6Synthesizer, SettingSelectsInputAndOutputLists)
{
    const InputRow rows[] = {
        {"internal", QJ6_CLOCK_SOURCE_INTERNAL, 0, 0, &QJ6ClockInputInternal, &QJ6ClockOutput3Index0},
        {"internal ignores index 1", QJ6_CLOCK_SOURCE_INTERNAL, 1, 1, &QJ6ClockInputInternal,
         &QJ6ClockOutput3Index1},
        {"external index 0", QJ6_CLOCK_SOURCE_EXTERNAL, 0, 0, &QJ6ClockInputExternal0,
         &QJ6ClockOutput3Index0},
        {"external index 1", QJ6_CLOCK_SOURCE_EXTERNAL, 1, 1, &QJ6ClockInputExternal1,
         &QJ6ClockOutput3Index1},
        {"external other index", QJ6_CLOCK_SOURCE_EXTERNAL, 7, 7, &QJ6ClockInputExternal0,
         &QJ6ClockOutput3Index0},
    };
    for (const InputRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSynthesizer fake;
        ClockSynthesizerQJ6 synth(fake);
        ClockSettingQJ6 setting;
        setting.source = row.source;
        setting.sourceFrequencyIndex = row.sourceIndex;
        setting.outputFrequencyIndex = row.outputIndex;
        programClockSynthesizerQJ6(synth, 0, setting);
        for (const ClockRegisterWrite& w : *row.input) {
            // Register 49 is changed again after the lock; its list value is its first write.
            const uint8_t expected = static_cast<uint8_t>((w.value & w.mask) | (0xFF & ~w.mask));
            ASSERT_FALSE(fake.writesOf(static_cast<uint8_t>(w.reg)).empty()) << w.reg;
            EXPECT_EQ(fake.writesOf(static_cast<uint8_t>(w.reg)).front(), expected) << w.reg;
        }
        for (const ClockRegisterWrite& w : *row.output3)
            EXPECT_EQ(fake.registers[w.reg], w.value) << w.reg;
        EXPECT_EQ(fake.writesOf(230), (std::vector<uint8_t> {0x10, 0x00}));
    }
    // The index-1 frequency word of the external input, as the register file holds it.
    FakeSynthesizer fake;
    ClockSynthesizerQJ6 synth(fake);
    programClockSynthesizerQJ6(synth, 1, {QJ6_CLOCK_SOURCE_EXTERNAL, 1, 0, true, 0.0});
    EXPECT_EQ(std::vector<uint8_t>(fake.registers.begin() + 97, fake.registers.begin() + 105),
              (std::vector<uint8_t> {0x17, 0x3B, 0x64, 0x51, 0x00, 0x00, 0xF1, 0x3F}));
}

TEST(QJ6Synthesizer, WholeSequenceOrder)
{
    FakeSynthesizer fake;
    fake.registers[235] = 0x11;
    fake.registers[236] = 0x22;
    fake.registers[237] = 0xFE;
    fake.registers[47] = 0x0D;
    ClockSynthesizerQJ6 synth(fake);
    programClockSynthesizerQJ6(synth, 3, ClockSettingQJ6 {});
    const std::vector<Transfer>& t = fake.transcript;
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], W({255, 0}));
    EXPECT_EQ(t[1], W({230, 0x10}));
    EXPECT_EQ(t[2], W({241, 0xE5}));
    EXPECT_EQ(t.back(), W({230, 0x00}));
    EXPECT_EQ(fake.writesOf(241), (std::vector<uint8_t> {0xE5, 0x65}));
    EXPECT_EQ(fake.writesOf(246), (std::vector<uint8_t> {0x02}));
    EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::microseconds> {std::chrono::milliseconds(25)}));
    EXPECT_EQ(fake.registers[45], 0x11);
    EXPECT_EQ(fake.registers[46], 0x22);
    EXPECT_EQ(fake.registers[47], 0x0E);        // (237 & 3) | (47 & 0xFC)
    EXPECT_EQ(fake.registers[54], 0x08);        // the 100 MHz path's divider
    EXPECT_EQ(fake.registers[49] & 0x80, 0x80); // PLL on again
    EXPECT_EQ(fake.writesOf(52), (std::vector<uint8_t> {0x10}));
    EXPECT_EQ(fake.statusPolls, 2);
}

struct TrimRow {
    int32_t clockMode;
    double ppm;
    bool block;
    std::vector<uint8_t> register52;
};

TEST(QJ6Synthesizer, TrimBlockOnlyInClockMode3WithATrim)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const TrimRow rows[] = {
        {3, 2.5, true, {0x10, 0x00, 0x40}},
        {3, -2.5, true, {0x10, 0x00, 0x60}},
        {3, 0.0, false, {0x10}},
        {3, 1e-10, false, {0x10}}, // too small for n to fit its seven bytes: no trim
        {3, nan, false, {0x10}},
        {3, inf, false, {0x10}},
        {0, 2.5, false, {0x10}},
        {1, -2.5, false, {0x10}},
    };
    for (const TrimRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.clockMode << ", ppm " << row.ppm);
        FakeSynthesizer fake;
        ClockSynthesizerQJ6 synth(fake);
        ClockSettingQJ6 setting;
        setting.clockTrimPpm = row.ppm;
        programClockSynthesizerQJ6(synth, row.clockMode, setting);
        ASSERT_EQ(fake.blocks().size(), row.block ? 1u : 0u);
        EXPECT_EQ(fake.writesOf(52), row.register52);
        if (row.block) {
            // n = floor(1e8 / 250) = 400,000; n x 20 = 8,000,000.
            const std::vector<uint8_t> expected {123, 0x80, 0x1A, 0x06, 0,    0,    0, 0, 0, 0, 0, 0,
                                                 0,   0,    1,    0x00, 0x12, 0x7A, 0, 0, 0, 0, 0};
            EXPECT_EQ(fake.blocks()[0]->bytes, expected);
        }
    }
}

TEST(QJ6Synthesizer, TrimBlockLimits)
{
    // The smallest trim taken: n of about 1e15 needs seven bytes at most; n x 20 keeps the top bit clear.
    const std::vector<uint8_t> smallest = clockTrimBlockQJ6(1e-9);
    ASSERT_EQ(smallest.size(), 23u);
    uint64_t n = 0;
    for (int i = 6; i >= 0; --i)
        n = n << 8 | smallest[1 + i];
    EXPECT_GT(n, 999000000000000u);
    EXPECT_LT(n, uint64_t {1} << 56);
    EXPECT_EQ(smallest[22] & 0x80, 0);
    // A huge trim gives n = 0, not an overflow.
    const std::vector<uint8_t> huge = clockTrimBlockQJ6(1e300);
    ASSERT_EQ(huge.size(), 23u);
    EXPECT_EQ(std::vector<uint8_t>(huge.begin() + 1, huge.begin() + 8), std::vector<uint8_t>(7, 0));
}

struct FailureRow {
    const char* name;
    std::function<uint8_t(int)> status;
    int32_t clockMode;
    std::string message;
    int polls;
};

TEST(QJ6Synthesizer, FailuresLeaveOutputsDisabled)
{
    const FailureRow rows[] = {
        {"loss of signal", [](int) { return uint8_t {0x0C}; }, 0, "Loss of signal!", 1000},
        {"loss of signal recovers on the last poll",
         [](int p) { return static_cast<uint8_t>(p < 999 ? 0x0C : 0x00); }, 0, "", 1001},
        {"no lock", [](int p) { return static_cast<uint8_t>(p == 0 ? 0x00 : 0x1D); }, 0, "PLL loss of lock",
         1001},
        {"lock on either mask", [](int p) { return static_cast<uint8_t>(p == 0 ? 0x00 : 0x04); }, 0, "", 2},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSynthesizer fake;
        fake.status = row.status;
        ClockSynthesizerQJ6 synth(fake);
        std::string message;
        try {
            programClockSynthesizerQJ6(synth, row.clockMode, ClockSettingQJ6 {});
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, row.message);
        EXPECT_EQ(fake.statusPolls, row.polls);
        EXPECT_EQ(fake.writesOf(230).back(), row.message.empty() ? 0x00 : 0x10);
    }
    // A clock path without a divider list.
    FakeSynthesizer fake;
    ClockSynthesizerQJ6 synth(fake);
    EXPECT_THROW(programClockSynthesizerQJ6(synth, 2, ClockSettingQJ6 {}), std::out_of_range);
    EXPECT_EQ(fake.writesOf(230), (std::vector<uint8_t> {0x10}));
    EXPECT_TRUE(fake.blocks().empty());
}

TEST(QJ6Synthesizer, ClockOutputsKeepOtherBits)
{
    FakeSynthesizer fake;
    fake.registers[34] = 0xA4;
    ClockSynthesizerQJ6 synth(fake);
    synth.setClockOutputs(false);
    EXPECT_EQ(fake.registers[34], 0xA7);
    synth.setClockOutputs(true);
    EXPECT_EQ(fake.registers[34], 0xA4);
}

// Another thread's exchanges with the synthesizer (the generator's clock output) never land
// inside a programming sequence: from its first transfer to its last, one thread only.
TEST(QJ6Synthesizer, SequencesAreAtomic)
{
    FakeSynthesizer fake;
    ClockSynthesizerQJ6 synth(fake);
    std::atomic<bool> done {false};
    std::thread other([&] {
        while (!done.load())
            synth.setClockOutputs(true);
    });
    const std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i)
        programClockSynthesizerQJ6(synth, 3, ClockSettingQJ6 {});
    done = true;
    other.join();

    int sequences = 0;
    bool inside = false;
    for (const Transfer& t : fake.transcript) {
        if (t.thread != self) {
            EXPECT_FALSE(inside) << "another thread's transfer inside a sequence";
            continue;
        }
        if (t == W({230, 0x10}))
            inside = true, ++sequences;
        else if (t == W({230, 0x00}))
            inside = false;
    }
    EXPECT_EQ(sequences, 5);
}

} // namespace
