/*
 * Works out which sample rates, record lengths, trigger times and channel sets the oscilloscope
 * accepts, from its capabilities and a small state block. The rate and record length checks take
 * the base class's answer first, then narrow it or snap it to a clock path. The top rates in the
 * state act only as limits and thresholds; the rates handed back are nominal clock fractions. The
 * setters and loadState re-encode the byte image at once, so that it agrees with the decoded
 * state.
 */
#include "drivers/qj6/verify_qj6.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/status.h"
#include "drivers/common/rounding.h"
#include "drivers/qj6/family_qj6.h"

namespace Morvak::QJ6 {

using namespace Drivers;

namespace {
constexpr double RATE_LIMIT = 1e11; // far above any clock path; guards against wild state
constexpr uint32_t TRIGGER_SAMPLES_MAX = 67'108'863;

bool validRate(double rate)
{
    return rate >= 0.0 && rate <= RATE_LIMIT; // NaN fails
}
} // namespace

// ---- routines ----

double snapSampleRateQJ6Low(double rate, int32_t& mode)
{
    const double x = rate > 0.0 ? rate : 0.0;
    // The 200 MHz path serves only divider 5, since 40 MHz is no whole fraction of 100 MHz. For 39
    // MHz, 200 / 39 rounds to 5 and gives 40 MHz in mode 1; for 30 MHz it rounds to 7, so 100 /
    // 30, rounded to 3, gives 33.3 MHz in mode 3.
    const auto q2 = nearestClamped(x > 0.0 ? 2e8 / x : INFINITY, 1, 4294967295u);
    const auto q1 = nearestClamped(x > 0.0 ? 1e8 / x : INFINITY, 1, 4294967295u);
    const double c = 2e8 / static_cast<double>(q2);
    if (nearlyEqual(c, 4e7)) {
        mode = 1;
        return c;
    }
    mode = 3;
    return 1e8 / static_cast<double>(q1);
}

uint32_t clockDivider(double clock, double rate)
{
    const double quotient = rate > 0.0 ? clock / rate : INFINITY;
    return static_cast<uint32_t>(nearestClamped(quotient, 1, 4294967295u));
}

int32_t blockSizeQJ6(int32_t first, bool flag, int32_t second)
{
    // 64 bits keep the doubled sum from overflowing before the final limit, the largest multiple
    // of 8 an int32_t holds. With 1000, 101 and flag false the sum is 2202, rounded up to 2208.
    int64_t a = first;
    int64_t b = second;
    if (!flag) {
        a *= 2;
        b *= 2;
    }
    const int64_t c = std::max<int64_t>(a + b, 1024);
    const int64_t rounded = (c + 7) / 8 * 8;
    return static_cast<int32_t>(std::min<int64_t>(rounded, 2147483640));
}

// ---- state ----

bool VerifyStateQJ6::decode(std::span<const uint8_t> bytes)
{
    if (bytes.size() != SIZE)
        return false;
    const double r500 = getDouble(bytes, 0);
    const double r200 = getDouble(bytes, 8);
    const double r100 = getDouble(bytes, 16);
    const uint32_t addend = getU32(bytes, 24);
    if (!validRate(r500) || !validRate(r200) || !validRate(r100))
        return false;
    if (addend != 1024 && addend != 1204 && addend != 301024)
        return false;
    rate500 = r500;
    rate200 = r200;
    rate100 = r100;
    blockAddend = addend;
    return true;
}

void VerifyStateQJ6::encode(std::span<uint8_t, SIZE> bytes) const
{
    putDouble(bytes, 0, rate500);
    putDouble(bytes, 8, rate200);
    putDouble(bytes, 16, rate100);
    putU32(bytes, 24, blockAddend);
}

// ---- twin ----

HardwareOscilloscopeVerifyQJ6::HardwareOscilloscopeVerifyQJ6(const OscilloscopeCapabilities* capabilities)
    : AbstractHardwareOscilloscopeVerifyFX2(capabilities, OSCILLOSCOPE_KIND_QJ6)
{
    // m_bytes starts out zeroed, so the defaults are encoded here for stateData() to match m_state
    // before any setter runs.
    m_state.encode(m_bytes);
}

void HardwareOscilloscopeVerifyQJ6::setMaxRates(double rate500, double rate200, double rate100)
{
    m_state.rate500 = rate500;
    m_state.rate200 = rate200;
    m_state.rate100 = rate100;
    m_state.encode(m_bytes);
}

void HardwareOscilloscopeVerifyQJ6::setBlockAddend(uint32_t value)
{
    m_state.blockAddend = value;
    m_state.encode(m_bytes);
}

bool HardwareOscilloscopeVerifyQJ6::loadState(std::span<const uint8_t> bytes)
{
    if (!m_state.decode(bytes))
        return false;
    m_state.encode(m_bytes);
    return true;
}

uint64_t HardwareOscilloscopeVerifyQJ6::verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                                           const Channels& channels) const
{
    const uint64_t r
        = AbstractHardwareOscilloscopeVerifyFX2::verifyRecordLength(length, mode, resolution, channels);
    if (mode != MeasureMode::BLOCK)
        return r;
    // Channels 1 and 2 share one memory. A base result of 0 (nothing offered) stays 0.
    uint64_t cap = m_capabilities->recordLengthMax[1];
    if (isSet(channels, 0) && isSet(channels, 1))
        cap /= 2;
    return std::min(r, cap);
}

double HardwareOscilloscopeVerifyQJ6::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                       const Channels& channels) const
{
    double b = AbstractHardwareOscilloscopeVerifyFX2::verifySampleRate(rate, mode, resolution, channels);
    if (resolution <= 12) {
        // Two channels on one ADC run on the 200 MHz path.
        if (isSet(channels, 0) && isSet(channels, 1))
            b = std::min(b, m_state.rate200);
        if (channelCount() > 2 && isSet(channels, 0) && isSet(channels, 2))
            b = std::min(b, m_state.rate200);
    }
    if (!(b > 0.0))
        return 0.0; // mode or resolution not offered, or a path without rate

    const uint32_t n = countSet(channels);
    // The limits lie midway between the clock rates: channel 0 alone gets 500 MHz for 400 MHz but
    // 200 MHz for 300 MHz, and 120 MHz becomes 100 MHz. No enabled channel counts like channel 0
    // alone; other sets get at most 200 MHz.
    if ((n == 0 || (n == 1 && isSet(channels, 0))) && b > 3.5e8)
        return 5e8;
    if (b > 1.5e8)
        return 2e8;
    if (b > 1e8)
        return 1e8;
    if (resolution == 16)
        return 6.25e6 / static_cast<double>(nearestClamped(6.25e6 / b, 1, 268'435'455));
    if (resolution == 14)
        return 1e8 / clockDivider(1e8, b);
    int32_t clockMode = 0;
    return snapSampleRateQJ6Low(b, clockMode);
}

double HardwareOscilloscopeVerifyQJ6::verifyTriggerDelay(double delay, int32_t mode, double rate) const
{
    if (mode != MeasureMode::BLOCK || !(rate > 0.0))
        return 0.0;
    // The delay is a whole number of samples: at 1 MHz, 2.6 us becomes 3 us. A negative delay
    // becomes 0.
    const double d = clampValue(delay, 0.0, 4'278'190'080.0 / rate);
    return std::round(d * rate) / rate;
}

double HardwareOscilloscopeVerifyQJ6::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    // The root rule: this instrument counts time-outs in samples, not in hundredths.
    const double r = AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
    if (!(r > 0.0) || !(rate > 0.0))
        return r;
    // Time-outs count ticks of c, which runs slower than the sample clock at the two fastest
    // rates: 500 MHz counts at 62.5 MHz, so the shortest time-out is 32 ns, and 200 MHz counts at
    // 50 MHz, giving 40 ns.
    double c = rate;
    if (nearlyEqual(rate, 5e8))
        c = rate / 8;
    else if (nearlyEqual(rate, 2e8))
        c = rate / 4;
    return clampValue(r, 2.0 / c, 2147483647.0 / c);
}

bool HardwareOscilloscopeVerifyQJ6::isChannelAvailable(uint16_t channel, int32_t mode, double rate,
                                                       uint8_t resolution, const Channels& channels) const
{
    if (mode == MeasureMode::STREAM) {
        const uint32_t n = countSet(channels);
        if (n == 1) {
            // A single channel may use half the stream data rate, and above 8 bits each sample
            // counts twice. With a maximum of 40e6, 12 bits at 12 MHz need 24e6 against 20e6, so
            // even the enabled channel is refused.
            const double half = 0.5 * m_capabilities->streamDataRateMax;
            if (half < (resolution <= 8 ? rate : 2.0 * rate))
                return false;
        } else if (n == 2) {
            return isSet(channels, channel);
        } else {
            return true;
        }
    } else if (mode == MeasureMode::BLOCK && rate >= m_state.rate500) {
        return channel == 0;
    }
    // Channels 1 and 2 exclude each other, while channel 0 can pair with either at a reduced rate.
    if (channel == 1)
        return !(channelCount() > 2 && isSet(channels, 2));
    if (channel == 2)
        return !isSet(channels, 1);
    return true;
}

bool HardwareOscilloscopeVerifyQJ6::mayChannelBeEnabled(uint16_t channel, int32_t, double, uint8_t,
                                                        const Channels& channels) const
{
    if (channelCount() <= 2 || channel == 0)
        return true;
    if (channel == 1)
        return !isSet(channels, 2);
    if (channel == 2)
        return !isSet(channels, 1);
    return false;
}

double HardwareOscilloscopeVerifyQJ6::verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex,
                                                               double time, int32_t mode, double rate,
                                                               uint32_t triggerKind, uint32_t condition) const
{
    if (!(rate > 0.0))
        return AbstractHardwareOscilloscopeVerifyFX2::verifyChannelTriggerTime(channel, timeIndex, time, mode,
                                                                               rate, triggerKind, condition);
    const double t = time > 0.0 ? time : 0.0;
    // At 100 MHz, 25 ns is 2.5 samples, raised to 8 and so 80 ns; 1.234 us is 123.4 samples and
    // becomes 1.23 us. Condition 1 needs one sample more.
    const double s = clampValue(t * rate, condition == 1 ? 9.0 : 8.0, TRIGGER_SAMPLES_MAX);
    return nearest32(s) / rate;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ6(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ6>(capabilities);
}

} // namespace Morvak::QJ6
