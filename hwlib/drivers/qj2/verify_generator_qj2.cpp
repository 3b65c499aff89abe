/*
 * Turns requested generator frequencies, offsets and table lengths into values the hardware can be
 * set to. A signal frequency becomes a clock and an accumulator step; a sample frequency becomes a
 * clock, or a prescaler with a divider, and a step that follows from the table length. Both routes
 * fill a register record and overwrite the caller's frequency with the value they settle on. The
 * verify class runs its base class's checks first, then these same functions, and discards the
 * record.
 */
#include "drivers/qj2/verify_generator_qj2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/runtime/status.h"
#include "core/samples/rawtypes.h"
#include "drivers/common/rounding.h"
#include "drivers/qj2/family_qj2.h"
#include "drivers/qj2/verify_qj2.h"

namespace Morvak::QJ2 {

using namespace Drivers;

namespace {

// One full turn of the phase accumulator; the output frequency is clock * step / 2^23.
constexpr double PHASE_STEPS = 8388608.0; // 2^23

// Generator clocks by code 1 to 14 (index 0 unused).
constexpr std::array<double, 15> CLOCKS {0,        5e7,       2.5e7,       2e7,         1e7,
                                         5e6,      2.5e6,     1.25e6,      625'000,     156'250,
                                         39'062.5, 9'765.625, 2'441.40625, 610.3515625, 38.14697265625};
constexpr double SLOWEST_SAMPLE_CLOCK = 2.384185791015625; // code 15

constexpr uint32_t TYPE_SINE = 0;
constexpr uint32_t TYPE_TRIANGLE = 1;
constexpr uint32_t TYPE_SQUARE = 2;
constexpr uint32_t TYPE_DC = 3;
constexpr uint32_t TYPE_NOISE = 4;
constexpr uint32_t TYPE_ARBITRARY = 5;

// Splits the step into its low 16 bits and the next 8; anything above bit 23 is dropped.
void setStep(FrequencyRecordQJ2& record, uint32_t step)
{
    record.low = static_cast<uint16_t>(step & 0xFFFF);
    record.high = static_cast<uint8_t>((step >> 16) & 0xFF);
}

} // namespace

// Picks a clock, rounds the accumulator step for it, and reports the frequency that rounded step
// really gives.
void signalFrequencyQJ2(FrequencyRecordQJ2& record, double& frequency, const GeneratorCapabilities& caps)
{
    // No signal type is passed in, so the sine's maximum serves as the upper limit for every type.
    const double b = clampValue(frequency, caps.frequencyMin[0], caps.frequencyMax[0][TYPE_SINE]);
    // A larger minimum step makes its rounding error relatively smaller, so higher frequencies ask
    // for more counts.
    const double headroom = b < 1.0 ? 10.0 : b < 100.0 ? 100.0 : 1000.0;
    // The fastest clock that still leaves the accumulator step `headroom` counts.
    std::size_t k = 14;
    // Code 14 is not tested, as it is the fallback. For 1000 Hz the clock may be at most 8,388,608
    // Hz, so code 5 (5 MHz) is the first to pass; the step 1677.7 rounds to 1678 and the frequency
    // becomes about 1000.17 Hz.
    for (std::size_t code = 1; code <= 13; ++code) {
        if (b >= CLOCKS[code] * headroom / PHASE_STEPS) {
            k = code;
            break;
        }
    }
    const double g = CLOCKS[k];
    const auto h = static_cast<uint32_t>(nearestClamped(b * PHASE_STEPS / g, 0, 0xFFFFFFFFu));
    setStep(record, h);
    record.clockCode = static_cast<uint8_t>(k + 16);
    record.divider = 0;
    frequency = g * h / PHASE_STEPS;
}

void sampleFrequencyQJ2(FrequencyRecordQJ2& record, double& frequency, uint32_t dataLength,
                        const GeneratorCapabilities& caps)
{
    const double c = clampValue(frequency, caps.frequencyMin[1], caps.frequencyMax[1][TYPE_ARBITRARY]);
    frequency = c;

    // The base clock: the fastest generator clock not above the frequency.
    double e = SLOWEST_SAMPLE_CLOCK;
    uint32_t d = 15;
    for (uint32_t code = 1; code <= 14; ++code) {
        // The clocks are listed in falling order, so the first one that fits is the fastest.
        if (CLOCKS[code] <= c) {
            e = CLOCKS[code];
            d = code;
            break;
        }
    }

    // A request that matches a generator clock needs no divider; otherwise every prescaler is
    // tried for the smallest error.
    if (nearlyEqual(c, e)) {
        record.divider = 0;
        record.clockCode = static_cast<uint8_t>(d + 16);
    } else {
        bool found = false;
        double bestError = INFINITY;
        for (std::size_t i = 1; i < QJ2_PRESCALERS.size(); ++i) {
            const double o = QJ2_BASE_CLOCK / QJ2_PRESCALERS[i];
            // Skips a prescaler whose output is already below the request, or that would need a
            // divider above 65536.
            if (c > o || o / c > 65536.0)
                continue;
            const int32_t r = nearest32(o / c);
            const uint32_t r16 = static_cast<uint32_t>(r) & 0xFFFF;
            if (r16 == 0)
                continue; // a divider of 65536 does not fit its register
            const double candidate = o / r16;
            const double error = std::fabs(candidate - c);
            // The error is measured against c, the limited request, because frequency is
            // overwritten inside this loop. On a tie the earlier prescaler stays.
            if (error < bestError) {
                bestError = error;
                found = true;
                // The register holds the divider less one, except with prescaler 5, where it holds
                // the divider itself: a divider of 3 is written as 2, or as 3 with prescaler 5.
                record.divider = static_cast<uint16_t>(QJ2_PRESCALERS[i] == 5 ? r16 : r16 - 1);
                record.clockCode = static_cast<uint8_t>(i + 32);
                frequency = candidate;
            }
        }
        if (!found) {
            // Nothing divides down to the request: the undivided 50 MHz clock, and the
            // register says so too (the base clock below the request would produce less).
            frequency = QJ2_BASE_CLOCK;
            record.divider = 0;
            record.clockCode = 1 + 16;
        }
    }

    // Address step through the waveform memory per sample.
    uint32_t step = uint32_t {1} << 22;
    // The step makes one pass through the table add up to 2^23: 1024 samples give 2^13. A length
    // that is not a power of two counts as the nearest one by logarithm, and length 0 keeps the
    // step of a two-sample table. The mask keeps the shift count below 32, as C++ requires for
    // this type.
    if (dataLength != 0) {
        const int32_t bits = nearest32(std::log2(static_cast<double>(dataLength)));
        step = uint32_t {1} << (static_cast<uint32_t>(23 - bits) & 31);
    }
    setStep(record, step);
}

void frequencyQJ2(FrequencyRecordQJ2& record, double& frequency, int32_t frequencyMode, uint32_t dataLength,
                  const GeneratorCapabilities& caps)
{
    // Any mode other than 0 is treated as a sample frequency, so callers must rule out unknown
    // modes themselves.
    if (frequencyMode == 0)
        signalFrequencyQJ2(record, frequency, caps);
    else
        sampleFrequencyQJ2(record, frequency, dataLength, caps);
}

// Sizes the waveform table by the steepest part of the signal, then rounds up to a power of two.
uint32_t dataLengthQJ2(uint32_t signalType, double symmetry, uint32_t length)
{
    constexpr double maxLength = 262'144;
    double s = symmetry;
    // Symmetry is mirrored around 0.5, so 0.8 counts as 0.2 and gives f = 2.5. A symmetry of 0
    // takes the large fixed factor instead of dividing by zero, and the clamps below then limit
    // the length.
    if (s > 0.5)
        s = 1.0 - s;
    const double f = s > 0.0 ? 0.5 / s : 1e6;
    uint32_t g = 0;
    switch (signalType) {
    case TYPE_SINE:
        // At symmetry 0.5 this is 51,471, which becomes 65,536 samples after the final rounding.
        g = static_cast<uint32_t>(std::clamp(std::trunc(f * std::numbers::pi * 16384.0), 2.0, maxLength));
        break;
    case TYPE_TRIANGLE:
        // Scaled as the sine (by pi): at symmetry 0.5 the table has 131,072 samples, so each
        // slope steps through the 16-bit codes one at a time.
        g = static_cast<uint32_t>(
            std::clamp(std::trunc(2.0 * f * std::numbers::pi * 16384.0), 2.0, maxLength));
        break;
    case TYPE_SQUARE:
        g = 1024;
        break;
    case TYPE_DC:
        g = 2;
        break;
    case TYPE_NOISE:
        g = 262'144;
        break;
    case TYPE_ARBITRARY:
        g = std::clamp<uint32_t>(length, 2, 262'144);
        break;
    default:
        throw std::runtime_error("Unsupported signal type");
    }
    // The largest length, 262,144, is itself 2^18, so rounding up cannot exceed it; an arbitrary
    // length of 1000 becomes 1024.
    return std::bit_ceil(g);
}

double HardwareGeneratorVerifyQJ2::verifyFrequency(double frequency, int32_t frequencyMode, int32_t type,
                                                   uint64_t dataLength, double width) const
{
    double f = AbstractHardwareGeneratorVerifyFX2::verifyFrequency(frequency, frequencyMode, type, dataLength,
                                                                   width);
    if ((frequencyMode != 0 && frequencyMode != 1) || type < 0
        || type >= static_cast<int32_t>(SIGNAL_TYPE_COUNT))
        return f; // no such mode or type: the base has no limits either
    // Only the adjusted frequency is wanted here; the record is scratch. The length is capped
    // before narrowing, so a value beyond 32 bits cannot wrap to a small one.
    FrequencyRecordQJ2 record;
    frequencyQJ2(record, f, frequencyMode, static_cast<uint32_t>(std::min<uint64_t>(dataLength, 0xFFFFFFFFu)),
                 *m_capabilities);
    return f;
}

double HardwareGeneratorVerifyQJ2::verifyOffset(double offset, int32_t type, double amplitude,
                                                bool outputInvert) const
{
    const double o = AbstractHardwareGeneratorVerifyFX2::verifyOffset(offset, type, amplitude, outputInvert);
    // Rounding works on the base class's result, with its own step argument for DC.
    return roundToStep(o, type == static_cast<int32_t>(TYPE_DC) ? 1000.0 : 100.0);
}

uint64_t HardwareGeneratorVerifyQJ2::verifyDataLength(uint64_t length, int32_t type) const
{
    const uint64_t l = AbstractHardwareGeneratorVerifyFX2::verifyDataLength(length, type);
    // Symmetry is not known here, so 0 is passed, which gives sine and triangle the longest table.
    // An unknown type, negative ones included, throws in dataLengthQJ2.
    return dataLengthQJ2(static_cast<uint32_t>(type), 0.0,
                         static_cast<uint32_t>(std::min<uint64_t>(l, 0xFFFFFFFFu)));
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ2(const GeneratorCapabilities* capabilities)
{
    return std::make_shared<HardwareGeneratorVerifyQJ2>(capabilities);
}

} // namespace Morvak::QJ2
