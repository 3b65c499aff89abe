/*
 * Fits requested oscilloscope settings to what the instrument can do, using a table of six top
 * rates and a memory size. The table answers two questions: the top rate for a resolution and
 * channel count, and the ADC mode needed for a rate. For record length, sample rate and time-out,
 * the verifier takes the base class's answer first and then narrows it with the table or with
 * limits counted in samples. It keeps the table twice, as numbers and as the encoded bytes handed
 * out as state, so a change of the table has to be followed by encoding it again.
 */
#include "drivers/qj3/verify_qj3.h"

#include <algorithm>
#include <cmath>

#include "drivers/common/rounding.h"
#include "drivers/qj3/family_qj3.h"

namespace Morvak::QJ3 {

using namespace Drivers;

namespace {
constexpr double QJ3_RATE_LIMIT = 1e11; // far above any ADC mode; guards against wild state
// 2^26 - 1, which leaves a count clamped to it well inside nearest32's 32-bit result.
constexpr uint32_t QJ3_TRIGGER_SAMPLES_MAX = 67'108'863;

// base / nearest32(m > base ? 1 : base / m): the base rate divided by an integer.
double divideDown(double base, double m)
{
    // The divider is rounded to the nearest integer, not upwards, so the result can lie above m:
    // from a base of 2e8, 3e7 gives 6.67, divider 7 and 28.57 MHz, while 4.5e7 gives 4.44, divider
    // 4 and 50 MHz. m must be above zero, which verifySampleRate checks first.
    const int32_t divider = m > base ? 1 : std::max(nearest32(base / m), 1);
    return base / divider;
}
} // namespace

// ---- table ----

SampleRateTableQJ3 SampleRateTableQJ3::forProduct(uint32_t productId)
{
    // Starts from the member defaults; the slow model replaces the rates only, so its memory size
    // stays the default one.
    SampleRateTableQJ3 table;
    if (productId == PRODUCT_SLOW)
        table.maxRates = {5e8, 2e8, 1e8, 2e8, 1e8, 5e7};
    return table;
}

double SampleRateTableQJ3::maxSampleRate(uint8_t resolution, uint8_t channelCount) const
{
    // No enabled channel counts as one, and three count as four. With 12 bits and two channels the
    // group is 1 and the rate is maxRates[4], 2e8 by default.
    const std::size_t group = channelCount < 2 ? 0 : channelCount == 2 ? 1 : 2;
    switch (resolution) {
    case 8:
        return maxRates[group];
    case 12:
        return maxRates[3 + group];
    case 14:
        return maxRates[5];
    case 16:
        // With the default table this is 1e8 / 16 = 6.25e6, the base verifySampleRate divides at
        // 16 bits.
        return maxRates[5] / 16;
    default:
        return 0.0;
    }
}

// Takes the slowest mode that still reaches the rate, since the slower modes serve more channels.
// The comparisons must therefore run from the lowest threshold up. With the default table, 8 bits
// at 3e8 is above 2e8 but not above 5e8, which gives mode 1; a rate beyond the middle threshold
// falls to the fastest mode without an upper check.
void SampleRateTableQJ3::clockMode(uint32_t& mode, int32_t& code, uint8_t resolution, double rate,
                                   bool fixed) const
{
    if (resolution == 8) {
        if (rate <= (fixed ? 2e8 : maxRates[2])) {
            mode = 2;
            code = 2;
        } else if (rate <= (fixed ? 5e8 : maxRates[1])) {
            mode = 1;
            code = 1;
        } else {
            mode = 0;
            code = 0;
        }
    } else if (resolution == 12) {
        if (rate <= (fixed ? 1e8 : maxRates[5])) {
            mode = 5;
            code = 3;
        } else if (rate <= (fixed ? 2e8 : maxRates[4])) {
            mode = 4;
            code = 2;
        } else {
            mode = 3;
            code = 1;
        }
    } else if (resolution == 14 || resolution == 16) {
        // These resolutions have a single mode, so the rate plays no part.
        mode = 5;
        code = 3;
    } else {
        // adcModeAllows refuses every channel for mode 6.
        mode = 6;
        code = 4;
    }
}

bool SampleRateTableQJ3::decode(std::span<const uint8_t> bytes)
{
    if (bytes.size() != SIZE)
        return false;
    // Decoded into a local array so that a bad value further on leaves the table as it was.
    std::array<double, 6> rates {};
    for (std::size_t i = 0; i < rates.size(); ++i) {
        rates[i] = getDouble(bytes, 8 * i);
        // Written as a negated range test because NaN fails both comparisons and is rejected too.
        if (!(rates[i] >= 0.0 && rates[i] <= QJ3_RATE_LIMIT))
            return false;
    }
    const uint32_t memory = getU32(bytes, 48);
    if (memory == 0)
        return false;
    maxRates = rates;
    memorySamples = memory;
    return true;
}

void SampleRateTableQJ3::encode(std::span<uint8_t, SIZE> bytes) const
{
    // The offsets must match decode: the rates fill bytes 0 to 47 and the memory size bytes 48 to
    // 51.
    for (std::size_t i = 0; i < maxRates.size(); ++i)
        putDouble(bytes, 8 * i, maxRates[i]);
    putU32(bytes, 48, memorySamples);
}

// ---- twin ----

HardwareOscilloscopeVerifyQJ3::HardwareOscilloscopeVerifyQJ3(const OscilloscopeCapabilities* capabilities,
                                                             const SampleRateTableQJ3& table)
    : AbstractHardwareOscilloscopeVerifyFX3(capabilities, OSCILLOSCOPE_KIND_QJ3), m_table(table)
{
    m_table.encode(m_bytes);
}

void HardwareOscilloscopeVerifyQJ3::setTable(const SampleRateTableQJ3& table)
{
    m_table = table;
    m_table.encode(m_bytes);
}

bool HardwareOscilloscopeVerifyQJ3::loadState(std::span<const uint8_t> bytes)
{
    // A refused block leaves m_table unchanged, so m_bytes still matches it.
    if (!m_table.decode(bytes))
        return false;
    m_table.encode(m_bytes);
    return true;
}

uint64_t HardwareOscilloscopeVerifyQJ3::verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                                           const Channels& channels) const
{
    const uint64_t r
        = AbstractHardwareOscilloscopeVerifyFX3::verifyRecordLength(length, mode, resolution, channels);
    // The memory cap applies to block mode only; in other modes the base class's limit stands.
    if (mode != MeasureMode::BLOCK)
        return r;
    // The memory is shared by the enabled channels, and holds half as many samples of more
    // than 8 bits.
    const uint32_t n = countSet(channels);
    // With 256,000,000 samples, three channels get a quarter, 64,000,000, and at 12 bits half of
    // that, 32,000,000.
    uint64_t cap = m_table.memorySamples;
    if (n == 2)
        cap /= 2;
    else if (n > 2)
        cap /= 4;
    if (resolution > 8)
        cap /= 2;
    // A base result of 0 (nothing offered) stays 0.
    return std::min(r, cap);
}

double HardwareOscilloscopeVerifyQJ3::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                       const Channels& channels) const
{
    const double a
        = AbstractHardwareOscilloscopeVerifyFX3::verifySampleRate(rate, mode, resolution, channels);
    const uint32_t n = countSet(channels);
    // The count is limited before the cast, as a plain narrowing of 256 would give 0 and pick the
    // one-channel rate.
    const double b = m_table.maxSampleRate(resolution, static_cast<uint8_t>(std::min<uint32_t>(n, 255)));
    const double m = std::min(a, b);
    if (!(m > 0.0))
        return 0.0; // mode or resolution not offered, or an ADC mode without rate
    switch (resolution) {
    case 8:
        // Above the divider's base only fixed rates exist, and a request between two of them drops
        // to the lower: 7e8 becomes 5e8, and 3e8 becomes 2e8 because divideDown then uses divider
        // 1.
        if (m >= 1e9)
            return 1e9;
        if (m >= 5e8)
            return 5e8;
        return divideDown(2e8, m);
    case 12:
    case 14:
        // The same scheme with a base of 1e8: 3e8 becomes 2e8 and 1.5e8 becomes 1e8.
        if (m >= 5e8)
            return 5e8;
        if (m >= 2e8)
            return 2e8;
        return divideDown(1e8, m);
    case 16:
        return divideDown(6.25e6, m);
    default:
        return m;
    }
}

double HardwareOscilloscopeVerifyQJ3::verifyTriggerDelay(double delay, int32_t mode, double rate) const
{
    if (mode != MeasureMode::BLOCK || !(rate > 0.0))
        return 0.0;
    // The limit is a sample count, 8,522,825,728, so the longest delay shrinks as the rate grows:
    // about 8.5 s at 1e9. The count exceeds 32 bits, hence std::round below instead of nearest32.
    const double d = clampValue(delay, 0.0, 2.0 * 4'261'412'864.0 / rate);
    return std::round(d * rate) / rate;
}

double HardwareOscilloscopeVerifyQJ3::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    const double r = AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
    if (!(r > 0.0) || !(rate > 0.0))
        return r;
    // The time-out is counted in units of eight samples and must be 1 to 2^32 - 1 of them. At 1e8
    // one unit is 80 ns and the longest time-out about 343.6 s. The result is clamped but not
    // rounded to whole units.
    const double c = rate / 8;
    return clampValue(r, 1.0 / c, 4294967295.0 / c);
}

double HardwareOscilloscopeVerifyQJ3::verifyTerrabelThreshold(uint16_t channel, double threshold) const
{
    return roundToStep(AbstractHardwareOscilloscopeVerifyFX3::verifyTerrabelThreshold(channel, threshold),
                       100.0);
}

// A channel already in the set is judged with the set as it is, another one by whether there is
// still room. At 8 bits and 1e9 (mode 0) with channel 0 enabled, channel 0 passes and channel 1 is
// refused; at 5e8 (mode 1) channel 1 passes as the second.
bool HardwareOscilloscopeVerifyQJ3::adcModeAllows(uint16_t channel, double rate, uint8_t resolution,
                                                  const Channels& channels) const
{
    uint32_t mode = 0;
    int32_t code = 0;
    m_table.clockMode(mode, code, resolution, rate, false);
    const uint32_t n = countSet(channels);
    switch (mode) {
    case 0:
    case 3:
        return n == 0 || (n == 1 && isSet(channels, channel));
    case 1:
    case 4:
        return n < 2 || (n == 2 && isSet(channels, channel));
    case 2:
    case 5:
        return true;
    default:
        return false;
    }
}

bool HardwareOscilloscopeVerifyQJ3::isChannelAvailable(uint16_t channel, int32_t mode, double rate,
                                                       uint8_t resolution, const Channels& channels) const
{
    if (mode != MeasureMode::BLOCK)
        return true;
    return adcModeAllows(channel, rate, resolution, channels);
}

bool HardwareOscilloscopeVerifyQJ3::isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate,
                                                              uint8_t resolution, const Channels& channels,
                                                              const Channels& triggerChannels) const
{
    if (!AbstractHardwareOscilloscopeVerifyFX3::isChannelTriggerAvailable(channel, mode, rate, resolution,
                                                                          channels, triggerChannels))
        return false;
    // The rule is applied to the set of trigger channels here, not to the enabled ones, which only
    // the base class's check sees.
    return adcModeAllows(channel, rate, resolution, triggerChannels);
}

double HardwareOscilloscopeVerifyQJ3::verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex,
                                                               double time, int32_t mode, double rate,
                                                               uint32_t triggerKind, uint32_t condition) const
{
    if (!(rate > 0.0))
        return AbstractHardwareOscilloscopeVerifyFX3::verifyChannelTriggerTime(channel, timeIndex, time, mode,
                                                                               rate, triggerKind, condition);
    // A negative time or NaN becomes 0 and is then raised to the minimum of 40 samples.
    const double t = time > 0.0 ? time : 0.0;
    // At 1e9 the range is 40 ns to about 67.1 ms. Clamping comes before nearest32 so that the
    // count fits its result.
    const double s = clampValue(t * rate, 40.0, QJ3_TRIGGER_SAMPLES_MAX);
    return nearest32(s) / rate;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ3(const OscilloscopeCapabilities* capabilities, uint32_t productId)
{
    // The twin begins with the product's nominal rates; setTable or loadState replaces them later.
    return std::make_shared<HardwareOscilloscopeVerifyQJ3>(capabilities,
                                                           SampleRateTableQJ3::forProduct(productId));
}

} // namespace Morvak::QJ3
