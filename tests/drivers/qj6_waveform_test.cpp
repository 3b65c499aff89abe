// The QJ6 generator's sine table against the table as first written (one sin per sample), for
// the lengths the generator's clock computation gives in signal-frequency mode.
#include "core/samples/saturate.h"
#include "drivers/families.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "drivers/qj6/verify_generator_qj6.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

// One sin (or, below 8 samples, cos) per sample, exactly as the table was first computed.
std::vector<uint16_t> referenceSine(uint64_t n)
{
    std::vector<uint16_t> out(n);
    const double pi = std::numbers::pi;
    const double dn = static_cast<double>(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double angle = 2.0 * pi * static_cast<double>(i) / dn;
        out[i] = static_cast<uint16_t>(nearestClamped(
            32768.0 + static_cast<double>(nearest(32767.0 * (n >= 8 ? std::sin(angle) : std::cos(angle)))), 0,
            0xFFFF));
    }
    return out;
}

// Every waveform length the twin gives a sine: the length depends only on the samples per
// period floor(2.4e8 / f), so one frequency per count covers them all (2^18 + 1 and beyond
// give the longest).
std::set<uint64_t> sineLengths()
{
    GeneratorCapabilities caps;
    buildGeneratorCapabilitiesQJ6(caps);
    const HardwareGeneratorVerifyQJ6 twin(&caps);
    std::set<uint64_t> lengths;
    for (uint64_t perPeriod = 1; perPeriod <= (uint64_t {1} << 18) + 1; ++perPeriod) {
        uint64_t length = 0;
        twin.calcFrequency(2.4e8 / (static_cast<double>(perPeriod) + 0.5), 0, 0, length, nullptr, nullptr);
        if (length > 0)
            lengths.insert(length);
    }
    return lengths;
}

GeneratorSettings sine()
{
    GeneratorSettings s;
    s.signalType = 0;
    s.symmetry = 0.5;
    return s;
}

TEST(QJ6SineTable, EveryLengthOfTheClockTableMatchesTheOneSinPerSampleTable)
{
    const std::set<uint64_t> lengths = sineLengths();
    ASSERT_EQ(lengths.size(), 65537u); // 6 and every multiple of 4 up to 2^18
    EXPECT_EQ(*lengths.begin(), 4u);
    EXPECT_EQ(*lengths.rbegin(), uint64_t {1} << 18);
    // All of them take a few minutes: MORVAK_TEST_ALL_SINE_LENGTHS=1 asks for that. Otherwise
    // every length up to 8192, every 997th above and the eight longest.
    const bool all = std::getenv("MORVAK_TEST_ALL_SINE_LENGTHS") != nullptr;
    uint64_t index = 0;
    uint64_t compared = 0;
    for (const uint64_t n : lengths) {
        ++index;
        if (!all && n > 8192 && index % 997 != 0 && index + 8 <= lengths.size())
            continue;
        const std::vector<uint16_t> table = synthesizeWaveformQJ6(sine(), n, 0.0, 0.0, 0.0);
        ASSERT_EQ(table, referenceSine(n)) << "length " << n;
        ++compared;
    }
    EXPECT_GT(compared, 2100u);
}

// Lengths no clock computation gives still come out as before (no quarter to mirror).
TEST(QJ6SineTable, OtherLengthsMatchTheOneSinPerSampleTable)
{
    for (const uint64_t n : {1u, 2u, 3u, 5u, 7u, 9u, 10u, 1023u, 1026u, 99'999u})
        EXPECT_EQ(synthesizeWaveformQJ6(sine(), n, 0.0, 0.0, 0.0), referenceSine(n)) << "length " << n;
}

} // namespace
