/*
 * Works out what requested oscilloscope and generator settings would turn into by limiting them
 * against a capability record, with no I/O to an instrument. The base oscilloscope and generator
 * classes hold the general rules, and the FX2 class rounds the trigger time-out that the base rule
 * returns. Rules call one another through virtual methods, so overriding a rule also changes the
 * answers built on it. The combined class first applies its own record, then hands the result from
 * member to member. Its channel tables come from setMemberVerifies, which has to run before
 * channel questions can reach a member. The base rules read m_capabilities without a null test, so
 * the record must exist and outlive the object.
 */
#include "hardware/hardware_verify.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "core/samples/rawtypes.h"
#include "morvak_core.h"

namespace Morvak {

namespace {

constexpr uint64_t GIB = uint64_t {1} << 30;
constexpr uint64_t MIB_512 = uint64_t {512} << 20;

// Clamp to [lo, hi] as the rules state it: below the minimum gives the minimum, else
// min(value, maximum). NaN counts as below the minimum.
double clampLowFirst(double value, double lo, double hi)
{
    // NaN needs its own test because NaN < lo is false. The lower limit is tested first, which
    // also defines the result when lo is above hi: with lo 5 and hi 3, a value of 4 gives 5 and a
    // value of 6 gives 3. std::clamp would be undefined there.
    if (std::isnan(value) || value < lo)
        return lo;
    return std::min(value, hi);
}

// Auxiliary arguments (the other settings a rule looks at) are made finite so that no rule
// can produce NaN or an infinity from them.
double finite(double value)
{
    // std::clamp would pass NaN through, since its comparisons with NaN are false.
    if (std::isnan(value))
        return 0.0;
    return std::clamp(value, -DBL_MAX, DBL_MAX);
}

// Compares for equality because the mode later serves as an array index in verifyRecordLength;
// other values must be turned away before that.
bool validMeasureMode(int32_t mode)
{
    return mode == MeasureMode::STREAM || mode == MeasureMode::BLOCK;
}

} // namespace

uint32_t durationToSteps(double seconds, uint16_t maxSteps, double step)
{
    // Written as !(x > 0.0) so that NaN is refused together with zero and negative values. An
    // infinite step is refused too, as it would lead to infinity divided by infinity.
    if (!(seconds > 0.0) || !(step > 0.0) || !std::isfinite(step))
        return 0;
    // Limiting the seconds before the division lets an infinite duration end at maxSteps. With a
    // step of 0.01 and maxSteps 65535 the limit is 655.35 s, so 1000 s gives 65535 steps and 0.126
    // s gives 12.6, rounded to 13.
    const double limit = static_cast<double>(maxSteps) * step;
    const double steps = std::round(std::min(limit, seconds) / step); // halves away from zero
    // The clamp keeps the integer conversion in range even if the limit overflowed to infinity for
    // a huge step.
    return static_cast<uint32_t>(std::clamp(steps, 0.0, static_cast<double>(maxSteps)));
}

// ---- oscilloscope ----

uint64_t AbstractHardwareOscilloscopeVerify::verifyRecordLength(uint64_t length, int32_t mode,
                                                                uint8_t resolution,
                                                                const Channels& channels) const
{
    // An unknown mode has no entry in recordLengthMax, so it leaves with the shortest record
    // before the mode is used as an index.
    if (!validMeasureMode(mode))
        return 1;
    const auto& caps = *m_capabilities;
    // With no channel enabled, one is still counted, so the divisions below never divide by zero.
    const uint64_t c = std::max<uint64_t>(countTrue(channels), 1);
    // A resolution of 0 bits would give 0 bytes per sample; count at least one byte.
    const uint64_t b = std::max<uint64_t>((uint64_t {resolution} + 7) / 8, 1);
    // Example: 12 bits take (12 + 7) / 8 = 2 bytes, and with two enabled channels a record sample
    // takes 4 bytes.
    const uint64_t bytesPerRecordSample = b * c;

    if (mode == MeasureMode::BLOCK) {
        // Block records are limited further on computers with little memory. A reported size of 0,
        // or one above 1 GiB, sets no extra limit.
        const uint64_t memory = morvak_core_memory_get_physical_size();
        if (memory > 0 && memory <= GIB) {
            // The cap is in bytes for all enabled channels together. With 256 MiB of memory, 14
            // bits and four channels, a record sample takes 8 bytes, so the length is held to
            // 100,000,000 / 8 = 12,500,000.
            const uint64_t cap = memory <= MIB_512 ? 100'000'000 : 200'000'000;
            // length x b x c > cap, without overflow
            if (length > cap / bytesPerRecordSample)
                length = cap / bytesPerRecordSample;
        }
    }

    if (length == 0)
        length = 1;
    else
        length = std::min(length, caps.recordLengthMax[static_cast<std::size_t>(mode)]);

    if (mode == MeasureMode::STREAM) {
        // A stream buffer size of 0 means no limit. Otherwise, with 1,000,000 bytes and 4 bytes
        // per record sample, the longest record is 1,000,000 / 8 = 125,000 samples.
        const uint64_t s = caps.streamBufferMemoryMax;
        // Two buffers of the record must fit into the stream buffer memory.
        if (s != 0 && length > s / (bytesPerRecordSample * 2))
            length = s / (bytesPerRecordSample * 2);
    }
    return length;
}

double AbstractHardwareOscilloscopeVerify::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                            const Channels& channels) const
{
    const auto& caps = *m_capabilities;
    // A result of 0.0 means that no rate exists for this combination. autoResolution relies on it:
    // a resolution that yields 0.0 cannot reach a positive target.
    if (!validMeasureMode(mode) || !hasIndex(caps.measureModes, mode))
        return 0.0;
    // The resolution must match a list entry exactly; its position then selects the rate limits,
    // so the limit lists have to be in the same order as the resolutions.
    const auto it = std::find(caps.resolutions.begin(), caps.resolutions.end(), resolution);
    if (it == caps.resolutions.end())
        return 0.0;
    const auto i = static_cast<std::size_t>(it - caps.resolutions.begin());
    const auto& minimums = mode == MeasureMode::STREAM ? caps.sampleRateMinStream : caps.sampleRateMinBlock;
    const auto& maximums = mode == MeasureMode::STREAM ? caps.sampleRateMaxStream : caps.sampleRateMaxBlock;
    if (i >= minimums.size() || i >= maximums.size())
        return 0.0; // incomplete record: no rate
    double r = clampLowFirst(rate, minimums[i], maximums[i]);

    // Streaming is also bound by the total data rate, where a sample counts 1 up to 8 bits and 2
    // above. With a limit of 40,000,000, 14 bits, four channels and a rate of 10,000,000, the need
    // is 80,000,000, so the rate drops to 5,000,000. The minimum from the list is not applied
    // again after this step.
    if (mode == MeasureMode::STREAM && caps.streamDataRateMax > 0.0) {
        const double s = resolution <= 8 ? 1.0 : 2.0;
        const double c = static_cast<double>(std::max<uint64_t>(countTrue(channels) & 0xFF, 1));
        if (caps.streamDataRateMax < s * r * c)
            r = caps.streamDataRateMax / (s * c);
    }
    return r;
}

void AbstractHardwareOscilloscopeVerify::verifySampleRates(std::span<double> rates, int32_t mode,
                                                           int32_t autoResolutionMode, uint8_t resolution,
                                                           const Channels& channels) const
{
    // With automatic resolution, each entry chooses its own resolution from the rate as requested,
    // so this must happen before the entry is overwritten. Entries do not influence one another.
    for (double& rate : rates) {
        const uint8_t used
            = autoResolutionMode != 0 ? autoResolution(rate, mode, autoResolutionMode, channels) : resolution;
        rate = verifySampleRate(rate, mode, used, channels);
    }
}

uint8_t AbstractHardwareOscilloscopeVerify::autoResolution(double rate, int32_t mode, int32_t autoMode,
                                                           const Channels& channels) const
{
    // Walks the list from its end and takes the first resolution that is fast enough, so "highest"
    // depends on the list being in ascending order. Entry 0 is the fallback and is returned
    // without testing its rate. The rate test is a virtual call, so a combined instrument also
    // takes its members into account here.
    const auto& caps = *m_capabilities;
    const auto& list = caps.resolutions;
    // A resolution of 0 stands for none; verifySampleRate answers it with 0.0 because an empty
    // list has no match.
    if (list.empty())
        return 0;
    if (list.size() == 1)
        return list[0];
    const auto& maximums = mode == MeasureMode::STREAM ? caps.sampleRateMaxStream : caps.sampleRateMaxBlock;
    // A NaN target would fail every comparison below and force entry 0; 0.0 can be met by any
    // usable resolution.
    double target = std::isnan(rate) ? 0.0 : rate;
    // Lowers the target to the maximum of entry 0, so that an excessive request still allows a
    // better resolution of equal speed. If the block maximums are 100 MHz for 8 and 12 bits and 50
    // MHz for 14 bits, a request of 500 MHz becomes 100 MHz and selects 12 bits instead of falling
    // back to 8.
    if (!maximums.empty())
        target = std::min(target, maximums.front());
    // The index is unsigned, so the loop has to stop at 1; at least two entries exist here.
    for (std::size_t i = list.size() - 1; i >= 1; --i) {
        // A resolution without an entry in enhancedResolutions counts as not enhanced.
        const bool enhanced = i < caps.enhancedResolutions.size() && caps.enhancedResolutions[i];
        if (autoMode != 2 && enhanced)
            continue;
        // Asking for DBL_MAX returns the fastest rate for this resolution, including the streaming
        // limit for the enabled channels.
        if (verifySampleRate(DBL_MAX, mode, list[i], channels) >= target)
            return list[i];
    }
    return list[0];
}

uint32_t AbstractHardwareOscilloscopeVerify::verifySegmentCount(uint32_t count, uint64_t recordLength,
                                                                const Channels&) const
{
    const auto& caps = *m_capabilities;
    // All segments together must fit into the longest block record. With a maximum of 1,000,000
    // and records of 300,000, a request for 5 segments becomes 3. The narrowing cast loses
    // nothing, because the quotient is smaller than the 32-bit count it replaces.
    const uint64_t blockMax = caps.recordLengthMax[1];
    // blockMax < recordLength x count, without overflow; a record length of 0 fits any count.
    if (recordLength != 0 && count > blockMax / recordLength)
        count = static_cast<uint32_t>(blockMax / recordLength);
    // Also reached when a single record is longer than the maximum, since the quotient is then 0.
    if (count == 0)
        return 1;
    return std::min(count, caps.segmentCountMax);
}

double AbstractHardwareOscilloscopeVerify::verifyTriggerDelay(double, int32_t, double) const
{
    // The base rule grants no delay whatever is asked; a derived class has to override it to allow
    // one.
    return 0.0;
}

double AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(double timeout, int32_t mode, double) const
{
    if (mode != MeasureMode::BLOCK)
        return 0.0;
    // Must come before the test for negative values, which would turn the endless wait into 0.
    if (nearlyEqual(timeout, -1.0))
        return timeout; // wait for ever
    if (std::isnan(timeout) || timeout < 0.0)
        return 0.0;
    // Turns +infinity into the largest finite value.
    return std::min(timeout, DBL_MAX);
}

double AbstractHardwareOscilloscopeVerify::verifyTerrabelThreshold(uint16_t channel, double threshold) const
{
    const auto& channels = m_capabilities->channels;
    if (channel >= channels.size())
        return 0.0; // no such channel: no limits to judge by
    const auto& ch = channels[channel];
    return clampLowFirst(threshold, ch.terrabelThresholdMin, ch.terrabelThresholdMax);
}

bool AbstractHardwareOscilloscopeVerify::isChannelAvailable(uint16_t, int32_t, double, uint8_t,
                                                            const Channels&) const
{
    // The base rule sets no conditions and does not compare the index with the channel list.
    return true;
}

bool AbstractHardwareOscilloscopeVerify::mayChannelBeEnabled(uint16_t, int32_t, double, uint8_t,
                                                             const Channels&) const
{
    return true;
}

bool AbstractHardwareOscilloscopeVerify::isChannelTriggerAvailable(uint16_t channel, int32_t mode,
                                                                   double rate, uint8_t resolution,
                                                                   const Channels& channels,
                                                                   const Channels&) const
{
    if (mode != MeasureMode::BLOCK)
        return false;
    // The literal 1 passes on block mode, the one mode that gets this far. An override of
    // isChannelAvailable therefore decides about triggering as well.
    return isChannelAvailable(channel, 1, rate, resolution, channels);
}

double AbstractHardwareOscilloscopeVerify::verifyChannelTriggerTime(uint16_t, uint32_t, double time, int32_t,
                                                                    double, uint32_t, uint32_t) const
{
    // Looks at the time alone, so the combined class can use this rule even for a channel number
    // it does not know.
    if (std::isnan(time) || time < 0.0)
        return 0.0;
    return std::min(time, DBL_MAX);
}

double AbstractHardwareOscilloscopeVerifyFX2::verifyTriggerTimeout(double timeout, int32_t mode,
                                                                   double rate) const
{
    const double t = AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
    // Only positive times are rounded. Without the test, the -1 for an endless wait would become
    // 0, because durationToSteps returns 0 for negative input. Rounding can itself give 0: 0.004 s
    // is 0.4 steps.
    if (t > 0.0)
        return durationToSteps(t, 65535, 0.01) * 0.01;
    return t;
}

// ---- generator ----

double AbstractHardwareGeneratorVerify::verifyEdgeTime(double time, int32_t type, double frequency, double,
                                                       double width, double otherEdgeTime) const
{
    if (type != SIGNAL_TYPE_PULSE || !(frequency > 0.0))
        return 0.0;
    const double f = finite(frequency);
    const double w = finite(width);
    // The shorter part of the period, times 1.6, is shared by both edges. At 1000 Hz with a width
    // of 0.0002 s the parts are 0.0002 s and 0.0008 s, so the edges share 0.00032 s; if the other
    // edge takes 0.0001 s, 0.00022 s is left.
    const double limit = finite(std::min(1.0 / f - w, w) * 1.6 - finite(otherEdgeTime));
    if (limit < 0.0)
        return 0.0;
    // As in clampLowFirst, the minimum is tested first, so a request below it gives edgeTimeMin
    // without a look at the limit.
    if (std::isnan(time) || time < m_capabilities->edgeTimeMin)
        return m_capabilities->edgeTimeMin;
    return std::min(time, limit);
}

double AbstractHardwareGeneratorVerify::verifyAmplitude(double amplitude, int32_t type, bool autoRanging,
                                                        uint64_t rangeIndex, double offset,
                                                        bool outputInvert) const
{
    const auto& caps = *m_capabilities;
    // With automatic ranging, or an index past the list, the overall maximum applies instead of a
    // range.
    const double upper = (autoRanging || rangeIndex >= caps.amplitudeRanges.size())
        ? caps.amplitudeMax
        : caps.amplitudeRanges[static_cast<std::size_t>(rangeIndex)];
    double r = clampLowFirst(amplitude, caps.amplitudeMin, upper);
    if (!caps.outputLimits)
        return r;

    const double o = finite(offset);
    const double lo = caps.outputValueMin;
    const double hi = caps.outputValueMax;
    // Signals other than pulses must fit on both sides of the offset. With limits of -12 and 12,
    // an offset of 5 and an amplitude of 10, the top would be 15, so the amplitude becomes 12 - 5
    // = 7. The second test uses the amplitude already reduced by the first.
    if (type != SIGNAL_TYPE_PULSE) {
        if (o - r < lo)
            r = o - lo;
        if (o + r > hi)
            r = hi - o;
        return r;
    }
    // A pulse swings to one side of its offset only: downwards when inverted.
    if (o < 0.0) {
        if (outputInvert && o - r < lo)
            return o - lo;
        return r;
    }
    // With an upper limit of 12, an offset of 4 and an amplitude of 10, an uninverted pulse is
    // reduced to 8.
    if (!outputInvert && o + r > hi)
        return hi - o;
    return r;
}

double AbstractHardwareGeneratorVerify::verifyFrequency(double frequency, int32_t frequencyMode, int32_t type,
                                                        uint64_t, double) const
{
    const auto& caps = *m_capabilities;
    // Mode and type both index the limit tables, so each is checked first, negative values before
    // the cast to an unsigned type.
    if (frequencyMode < 0 || static_cast<std::size_t>(frequencyMode) >= FREQUENCY_MODE_COUNT || type < 0
        || static_cast<std::size_t>(type) >= SIGNAL_TYPE_COUNT)
        return 0.0; // no limits known for that mode or type
    const auto m = static_cast<std::size_t>(frequencyMode);
    // The lower limit depends on the mode alone, the upper one on mode and type.
    return clampLowFirst(frequency, caps.frequencyMin[m],
                         caps.frequencyMax[m][static_cast<std::size_t>(type)]);
}

double AbstractHardwareGeneratorVerify::verifyOffset(double offset, int32_t type, double amplitude,
                                                     bool outputInvert) const
{
    const auto& caps = *m_capabilities;
    // Counterpart of verifyAmplitude: here the amplitude is taken as given and the offset gives
    // way, there the reverse. Which setting is verified first therefore affects which one is
    // changed.
    double o = clampLowFirst(offset, caps.offsetMin, caps.offsetMax);
    if (!caps.outputLimits)
        return o;
    const double lo = caps.outputValueMin;
    const double hi = caps.outputValueMax;
    const double amp = finite(amplitude);
    if (type != SIGNAL_TYPE_PULSE) {
        // Signal types that swing around their offset; DC has no amplitude.
        const bool swings = hasIndex(0x77u, type);
        // Where a is 0, just the offset itself has to lie within the output limits. Otherwise,
        // with an upper limit of 12, an offset of 8 and an amplitude of 6, the top would be 14 and
        // the offset moves to 6.
        const double a = swings ? amp : 0.0;
        if (o - a < lo)
            o = lo + a;
        if (o + a > hi)
            o = hi - a;
        return o;
    }
    // The sign comes from the request, not from the clamped offset, so a negative request keeps
    // the rule for negative offsets even if offsetMin raised it to 0.
    const bool requestedNegative = offset < 0.0; // NaN counts as not negative
    if (requestedNegative) {
        // An inverted pulse reaches down from its offset. With a lower limit of -12, an offset of
        // -8 and an amplitude of 6, it would reach -14, so the offset moves up to -6.
        if (outputInvert && o - amp < lo)
            o = lo + amp;
        return o;
    }
    if (!outputInvert && o + amp > hi)
        o = hi - amp;
    return o;
}

double AbstractHardwareGeneratorVerify::verifyPhase(double phase, int32_t) const
{
    return clampLowFirst(phase, m_capabilities->phaseMin, m_capabilities->phaseMax);
}

double AbstractHardwareGeneratorVerify::verifySymmetry(double symmetry, int32_t) const
{
    return clampLowFirst(symmetry, m_capabilities->symmetryMin, m_capabilities->symmetryMax);
}

double AbstractHardwareGeneratorVerify::verifyWidth(double width, int32_t, double frequency) const
{
    if (!(frequency > 0.0))
        return 0.0;
    const double widthMin = m_capabilities->widthMin;
    if (std::isnan(width) || width < widthMin)
        return widthMin;
    // Leaves at least widthMin for the rest of the period. At 1 MHz with a widthMin of 20 ns, the
    // longest width is 1000 - 20 = 980 ns.
    return std::min(width, 1.0 / finite(frequency) - widthMin);
}

double AbstractHardwareGeneratorVerify::verifyLeadingEdgeTime(double time, int32_t type, double frequency,
                                                              double symmetry, double width,
                                                              double trailingEdgeTime) const
{
    // Both edges follow one rule, each passing the other as the time already taken. Lengthening
    // one edge thus shortens what the other may have.
    return verifyEdgeTime(time, type, frequency, symmetry, width, trailingEdgeTime);
}

double AbstractHardwareGeneratorVerify::verifyTrailingEdgeTime(double time, int32_t type, double frequency,
                                                               double symmetry, double width,
                                                               double leadingEdgeTime) const
{
    return verifyEdgeTime(time, type, frequency, symmetry, width, leadingEdgeTime);
}

uint64_t AbstractHardwareGeneratorVerify::verifyDataLength(uint64_t length, int32_t) const
{
    if (length < m_capabilities->dataLengthMin)
        return m_capabilities->dataLengthMin;
    return std::min(length, m_capabilities->dataLengthMax);
}

uint64_t AbstractHardwareGeneratorVerify::verifyBurstSegmentCount(uint64_t count, int32_t, int32_t, double,
                                                                  uint64_t dataLength) const
{
    // Looks for a segment count close to the request that splits the data evenly. With 1000
    // samples, a least segment size of 16 and a request of 30, the nearest divisors are 25 and 40,
    // and 25 wins by 5 against 10.
    if (count == 0)
        return 1;
    const uint64_t L = dataLength;
    // Without a least segment size every sample may be a segment.
    const uint64_t smin = std::max<uint64_t>(m_capabilities->burstSampleCountMin, 1);
    // L / smin is how many segments of the least size fit: 1000 / 16 = 62. burstSampleCountMax is
    // applied here as a ceiling on the number of segments.
    const uint64_t upper = std::min(m_capabilities->burstSampleCountMax, L / smin);
    // No room for even one segment of the least size (or no data): one segment.
    if (upper == 0)
        return 1;
    const uint64_t n = std::min(count, upper);
    // A count of 1 always returns here, so n is at least 2 below and 1 is a valid start for the
    // lower divisor.
    if (L % n == 0)
        return n;

    // Divisors of L in pairs up to its square root; L > 0 here since n does not divide it.
    uint64_t below = 1;     // largest divisor smaller than n
    uint64_t above = upper; // smallest divisor in (n, upper), else upper
    auto consider = [&](uint64_t d) {
        if (d < n && d > below)
            below = d;
        if (d > n && d < upper && d < above)
            above = d;
    };
    // Comparing i with L / i avoids the overflow that i * i could cause. The number of passes
    // grows with the square root of L, about 8000 for 64,000,000 samples.
    for (uint64_t i = 1; i <= L / i; ++i) {
        if (L % i == 0) {
            consider(i);
            consider(L / i);
        }
    }
    // A tie goes to the smaller count: for L = 16 and n = 12 with upper 16, both 8 and 16 are 4
    // away, and 8 is returned.
    return (n - below) <= (above - n) ? below : above;
}

// ---- combined ----

void AbstractHardwareOscilloscopeVerifyCombined::setMemberVerifies(
    std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> verifies)
{
    // All four tables are rebuilt together, because the lookups combine their indexes. Channel
    // lists are read at this moment, so a later change in a member's channel list needs another
    // call.
    m_members = std::move(verifies);
    m_channelMap.clear();
    m_channelOwner.clear();
    m_firstChannel.clear();
    for (std::size_t m = 0; m < m_members.size(); ++m) {
        const auto& member = m_members[m];
        // Stored before the member's channels are added, so it is the number of channels before
        // it. Members with 4 and 2 channels start at 0 and 4, and combined channel 5 is channel 1
        // of the second member.
        m_firstChannel.push_back(m_channelMap.size());
        // A null member, or one without a record, adds no channels but keeps its place in
        // m_firstChannel, so member indexes stay aligned. It also means that the map never holds a
        // null member.
        const auto* caps = member ? member->capabilities() : nullptr;
        const std::size_t count = caps ? caps->channels.size() : 0;
        for (std::size_t ch = 0; ch < count; ++ch) {
            m_channelMap.push_back(ChannelMapEntry {member, static_cast<uint16_t>(ch)});
            m_channelOwner.push_back(m);
        }
    }
}

AbstractHardwareOscilloscopeVerify::Channels
AbstractHardwareOscilloscopeVerifyCombined::memberPart(const Channels& channels, std::size_t member) const
{
    const std::size_t first = m_firstChannel[member];
    // A member's channels end where the next member's begin; the last one ends with the map.
    const std::size_t end
        = member + 1 < m_firstChannel.size() ? m_firstChannel[member + 1] : m_channelMap.size();
    // The part has the member's full channel count even if the given set is shorter. With members
    // of 4 and 2 channels and a set of 5 bits, the second part is bit 4 followed by false.
    Channels part(end - first, false);
    for (std::size_t i = first; i < end && i < channels.size(); ++i)
        part[i - first] = channels[i];
    return part;
}

uint64_t AbstractHardwareOscilloscopeVerifyCombined::verifyRecordLength(uint64_t length, int32_t mode,
                                                                        uint8_t resolution,
                                                                        const Channels& channels) const
{
    // The combination's own record is applied first, then each member receives the value its
    // predecessor left, with its own channels only. Earlier members are not asked again.
    uint64_t r = AbstractHardwareOscilloscopeVerify::verifyRecordLength(length, mode, resolution, channels);
    for (std::size_t m = 0; m < m_members.size(); ++m)
        if (m_members[m])
            r = m_members[m]->verifyRecordLength(r, mode, resolution, memberPart(channels, m));
    return r;
}

double AbstractHardwareOscilloscopeVerifyCombined::verifySampleRate(double rate, int32_t mode,
                                                                    uint8_t resolution,
                                                                    const Channels& channels) const
{
    // Runs the same chain as verifyRecordLength, so the order of the members is the order in which
    // their limits apply.
    double r = AbstractHardwareOscilloscopeVerify::verifySampleRate(rate, mode, resolution, channels);
    for (std::size_t m = 0; m < m_members.size(); ++m)
        if (m_members[m])
            r = m_members[m]->verifySampleRate(r, mode, resolution, memberPart(channels, m));
    return r;
}

double AbstractHardwareOscilloscopeVerifyCombined::verifyTriggerTimeout(double, int32_t mode, double) const
{
    // The members are triggered through each other; the combination waits for ever.
    return mode == MeasureMode::BLOCK ? -1.0 : 0.0;
}

bool AbstractHardwareOscilloscopeVerifyCombined::isChannelAvailable(uint16_t channel, int32_t mode,
                                                                    double rate, uint8_t resolution,
                                                                    const Channels& channels) const
{
    if (channel >= m_channelMap.size())
        return false;
    const auto& entry = m_channelMap[channel];
    const std::size_t member = m_channelOwner[channel];
    // The member knows just its own numbering, so both the channel index and the channel set are
    // translated before the call.
    return entry.verify->isChannelAvailable(entry.channel, mode, rate, resolution,
                                            memberPart(channels, member));
}

bool AbstractHardwareOscilloscopeVerifyCombined::isChannelTriggerAvailable(
    uint16_t channel, int32_t mode, double rate, uint8_t resolution, const Channels& channels,
    const Channels& triggerChannels) const
{
    if (channel >= m_channelMap.size())
        return false;
    const auto& entry = m_channelMap[channel];
    const std::size_t member = m_channelOwner[channel];
    // The trigger channels need the same translation as the enabled ones, or the member would read
    // bits of its neighbours.
    return entry.verify->isChannelTriggerAvailable(entry.channel, mode, rate, resolution,
                                                   memberPart(channels, member),
                                                   memberPart(triggerChannels, member));
}

double AbstractHardwareOscilloscopeVerifyCombined::verifyChannelTriggerTime(uint16_t channel,
                                                                            uint32_t timeIndex, double time,
                                                                            int32_t mode, double rate,
                                                                            uint32_t triggerKind,
                                                                            uint32_t condition) const
{
    // An unknown channel has no owner to ask, so the general rule limits the time instead of
    // refusing it.
    if (channel >= m_channelMap.size())
        return AbstractHardwareOscilloscopeVerify::verifyChannelTriggerTime(channel, timeIndex, time, mode,
                                                                            rate, triggerKind, condition);
    const auto& entry = m_channelMap[channel];
    return entry.verify->verifyChannelTriggerTime(entry.channel, timeIndex, time, mode, rate, triggerKind,
                                                  condition);
}

} // namespace Morvak
