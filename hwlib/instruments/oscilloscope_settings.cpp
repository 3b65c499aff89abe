// The setting families of the oscilloscope. Each setter stores only what the instrument can
// do, judged by the capability record or the verify twin, and re-verifies what depends on it.
// Nothing reaches the instrument before the next start.
#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "hardware/static_tables.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>

namespace Morvak {

namespace {

// One year: the longest trigger time-out the software timer takes.
constexpr double SOFTWARE_TIMEOUT_MAX = 31'536'000.0;

// Nearest entry of an ascending list; a value exactly between two entries takes the upper.
// Null for an empty list or NaN.
std::optional<uint64_t> nearestIndex(const std::vector<double>& list, double f)
{
    // NaN has to be caught here: it fails every comparison below and would fall through to the
    // last entry.
    if (list.empty() || std::isnan(f))
        return std::nullopt;
    const std::size_t n = list.size();
    // Values at or outside the ends, infinities included, take the end entries. This also settles
    // a list of one entry, so the loop runs only for values strictly between two entries.
    if (f <= list.front())
        return 0;
    if (f >= list.back())
        return n - 1;
    // Stops at the first entry not below f and compares f with the midpoint to the entry before.
    // With {1, 2, 5}, 3.4 stops at 5, lies under the midpoint 3.5 and gives index 1; 3.5 itself
    // gives index 2.
    for (std::size_t i = 1; i < n; ++i)
        if (f <= list[i])
            return f < (list[i] + list[i - 1]) * 0.5 ? i - 1 : i;
    return n - 1;
}

} // namespace

bool Oscilloscope::isBlockMode(int32_t mode) const
{
    // The capability mask is asked as well, so an instrument that does not list block mode gets
    // false even when BLOCK is passed.
    return mode == MeasureMode::BLOCK && hasIndex(m_capabilities->measureModes, MeasureMode::BLOCK);
}

// Builds a fresh copy, one flag per channel in channel order. The verifiers take it as an
// argument, so they can also be asked about a channel set that is not the stored one.
Oscilloscope::Channels Oscilloscope::enabledChannels() const
{
    const RecursiveMutexLock call(m_callMutex);
    Channels set(m_channels.size());
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        set[i] = m_settings.channels[i].enabled != 0;
    return set;
}

Oscilloscope::Channels Oscilloscope::triggeredChannels() const
{
    const RecursiveMutexLock call(m_callMutex);
    Channels set(m_channels.size());
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        set[i] = m_settings.channels[i].triggerEnabled != 0;
    return set;
}

// ---- measure mode, resolution ----

uint32_t Oscilloscope::getMeasureModes() const
{
    return m_capabilities->measureModes;
}

void Oscilloscope::setMeasureMode(int32_t mode)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasIndex(m_capabilities->measureModes, mode) || mode == m_settings.measureMode)
        return;
    // The mode is stored first because the one-argument verifiers behind the next two calls read
    // it from the settings.
    m_settings.measureMode = mode;
    // Passing the stored values back in is not a no-op: each setter verifies its value again under
    // the new mode and stores what comes out.
    setRecordLength(m_settings.recordLength);
    setSampleRate(m_settings.sampleRate);
}

void Oscilloscope::setAutoResolutionMode(int32_t mode)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasIndex(m_autoResolutionModes, mode) || mode == m_autoResolutionMode)
        return;
    m_autoResolutionMode = mode;
    // Only in modes 1 and 2 does setSampleRate choose the resolution, so only they need a new
    // pass. Any other mode keeps the resolution that was last in force.
    if (mode == 1 || mode == 2)
        setSampleRate(m_settings.sampleRate);
}

const std::vector<uint8_t>& Oscilloscope::getResolutions() const
{
    return m_capabilities->resolutions;
}

void Oscilloscope::setResolution(uint8_t bits)
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& list = m_capabilities->resolutions;
    if (std::find(list.begin(), list.end(), bits) == list.end())
        return;
    // Choosing a resolution by hand ends the automatic choice, even when the value is the current
    // one. It must happen before setSampleRate below, which would otherwise let the twin replace
    // the bits just stored.
    m_autoResolutionMode = 0;
    if (bits == m_settings.resolution)
        return;
    m_settings.resolution = bits;
    setRecordLength(m_settings.recordLength);
    setSampleRate(m_settings.sampleRate);
    // setSampleRate updates the channels only when the rate changes. The resolution has changed in
    // any case, so they are updated here too; after a rate change this simply runs a second time.
    for (auto& channel : m_channels)
        channel->updateTriggerEnabled();
}

bool Oscilloscope::isResolutionEnhanced() const
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& list = m_capabilities->resolutions;
    const auto it = std::find(list.begin(), list.end(), m_settings.resolution);
    // Unlike the overload with an argument, which answers false for an unknown resolution, this
    // one throws when the stored resolution is not in the capability list.
    if (it == list.end())
        throw std::out_of_range("value not found");
    return isResolutionEnhanced(m_settings.resolution);
}

bool Oscilloscope::isResolutionEnhanced(uint8_t bits) const
{
    const auto& list = m_capabilities->resolutions;
    const auto it = std::find(list.begin(), list.end(), bits);
    if (it == list.end())
        return false;
    // The two lists run in parallel: entry i of enhancedResolutions describes entry i of
    // resolutions. Where the flag list is shorter, the resolution counts as not enhanced.
    const auto i = static_cast<std::size_t>(it - list.begin());
    return i < m_capabilities->enhancedResolutions.size() && m_capabilities->enhancedResolutions[i];
}

// ---- clocks ----

uint32_t Oscilloscope::getClockSources() const
{
    return m_capabilities->clockSources;
}

void Oscilloscope::setClockSource(int32_t index)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasIndex(m_capabilities->clockSources, index))
        m_settings.clockSource = index;
}

std::vector<double> Oscilloscope::getClockSourceFrequencies() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getClockSourceFrequencies(m_settings.clockSource);
}

std::vector<double> Oscilloscope::getClockSourceFrequencies(int32_t index) const
{
    // Only source 0 has selectable frequencies; any other index gets the empty list.
    return index == 0 ? m_capabilities->clockSourceFrequencies : EmptyFrequencyList;
}

double Oscilloscope::getClockSourceFrequency() const
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& list = m_capabilities->clockSourceFrequencies;
    // The bounds check also covers an instrument with an empty list, where index 0 would already
    // be out of range.
    if (m_settings.clockSource != 0 || m_settings.clockSourceFrequencyIndex >= list.size())
        return 0.0;
    return list[m_settings.clockSourceFrequencyIndex];
}

void Oscilloscope::setClockSourceFrequency(double frequency)
{
    const RecursiveMutexLock call(m_callMutex);
    if (m_settings.clockSource != 0)
        return;
    // The position in the list is stored, not the frequency asked for, so the getter reports the
    // entry that was really chosen. NaN or an empty list leaves the old index in place.
    if (const auto index = nearestIndex(m_capabilities->clockSourceFrequencies, frequency))
        m_settings.clockSourceFrequencyIndex = *index;
}

uint32_t Oscilloscope::getClockOutputs() const
{
    return m_capabilities->clockOutputs;
}

void Oscilloscope::setClockOutput(int32_t index)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasIndex(m_capabilities->clockOutputs, index))
        m_settings.clockOutput = index;
}

std::vector<double> Oscilloscope::getClockOutputFrequencies() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getClockOutputFrequencies(m_settings.clockOutput);
}

std::vector<double> Oscilloscope::getClockOutputFrequencies(int32_t index) const
{
    // For outputs the selectable frequencies belong to index 2, not to index 0 as with the
    // sources.
    return index == 2 ? m_capabilities->clockOutputFrequencies : EmptyFrequencyList;
}

double Oscilloscope::getClockOutputFrequency() const
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& list = m_capabilities->clockOutputFrequencies;
    if (m_settings.clockOutput != 2 || m_settings.clockOutputFrequencyIndex >= list.size())
        return 0.0;
    return list[m_settings.clockOutputFrequencyIndex];
}

void Oscilloscope::setClockOutputFrequency(double frequency)
{
    const RecursiveMutexLock call(m_callMutex);
    // The frequency is refused unless output 2 is already selected, so a caller has to set the
    // output first and the frequency second.
    if (m_settings.clockOutput != 2)
        return;
    if (const auto index = nearestIndex(m_capabilities->clockOutputFrequencies, frequency))
        m_settings.clockOutputFrequencyIndex = *index;
}

// ---- record length ----

uint64_t Oscilloscope::getRecordLengthMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getRecordLengthMax(m_settings.measureMode, m_settings.resolution);
}

// The resolution is accepted but not used: the limit depends on the mode alone.
uint64_t Oscilloscope::getRecordLengthMax(int32_t mode, uint8_t) const
{
    // The mode indexes recordLengthMax directly, so modes above BLOCK are turned away before the
    // access.
    if (!hasIndex(m_capabilities->measureModes, mode) || mode > MeasureMode::BLOCK)
        return 0;
    return m_capabilities->recordLengthMax[static_cast<std::size_t>(mode)];
}

uint64_t Oscilloscope::verifyRecordLength(uint64_t length) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyRecordLength(length, m_settings.measureMode, m_settings.resolution, enabledChannels());
}

uint64_t Oscilloscope::verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                          const Channels& channels) const
{
    // An unsupported mode yields 0 without asking the twin. Everything else comes from the
    // arguments, so a caller can try out a combination that is not stored.
    if (!hasIndex(m_capabilities->measureModes, mode) || mode > MeasureMode::BLOCK)
        return 0;
    return twin()->verifyRecordLength(length, mode, resolution, channels);
}

void Oscilloscope::setRecordLength(uint64_t length)
{
    const RecursiveMutexLock call(m_callMutex);
    // What is kept is the verified length, which may differ from the request; callers learn the
    // result by reading it back.
    const uint64_t verified = verifyRecordLength(length);
    if (verified == m_settings.recordLength)
        return;
    m_settings.recordLength = verified;
    // The segment count is verified against the stored record length, so this has to follow the
    // assignment above.
    if (isBlockMode())
        m_settings.segmentCount = verifySegmentCount(m_settings.segmentCount);
}

// ---- sample rate ----

double Oscilloscope::getSampleRateMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& caps = *m_capabilities;
    // Anything but STREAM uses the block list. Both lists have one entry per resolution, in the
    // order of the capability's resolutions.
    const auto& list
        = m_settings.measureMode == MeasureMode::STREAM ? caps.sampleRateMaxStream : caps.sampleRateMaxBlock;
    if (m_autoResolutionMode == 0) {
        const auto it = std::find(caps.resolutions.begin(), caps.resolutions.end(), m_settings.resolution);
        const auto i = static_cast<std::size_t>(it - caps.resolutions.begin());
        // A resolution that is not listed, or that has no rate entry, gives 0 rather than an
        // error.
        return it != caps.resolutions.end() && i < list.size() ? list[i] : 0.0;
    }
    // With automatic resolution the limit is the best rate over the resolutions the twin may pick,
    // and mode 1 leaves out the enhanced ones. For rates {500, 200, 800} with only the third
    // enhanced, mode 1 gives 500 and the other automatic modes give 800.
    double best = 0.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool enhanced = i < caps.enhancedResolutions.size() && caps.enhancedResolutions[i];
        if (m_autoResolutionMode == 1 && enhanced)
            continue;
        best = std::max(best, list[i]);
    }
    return best;
}

double Oscilloscope::verifySampleRate(double rate) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifySampleRate(rate, m_settings.measureMode, m_settings.resolution, enabledChannels());
}

double Oscilloscope::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                      const Channels& channels) const
{
    if (!hasIndex(m_capabilities->measureModes, mode) || mode > MeasureMode::BLOCK)
        return 0.0;
    return twin()->verifySampleRate(rate, mode, resolution, channels);
}

void Oscilloscope::verifySampleRates(double* rates, uint32_t count, int32_t mode, int32_t autoResolutionMode,
                                     uint8_t resolution, const Channels& channels) const
{
    if (rates == nullptr || count == 0)
        return;
    // The span refers to the caller's own array, so whatever the twin writes lands there directly;
    // nothing is returned.
    twin()->verifySampleRates(std::span<double>(rates, count), mode, autoResolutionMode, resolution,
                              channels);
}

void Oscilloscope::setSampleRate(double rate)
{
    const RecursiveMutexLock call(m_callMutex);
    // The resolution is picked from the requested rate before that rate is verified, because
    // verifySampleRate(rate) reads the stored resolution.
    if (m_autoResolutionMode == 1 || m_autoResolutionMode == 2)
        m_settings.resolution
            = twin()->autoResolution(rate, m_settings.measureMode, m_autoResolutionMode, enabledChannels());
    const double verified = verifySampleRate(rate);
    // The comparison is tolerant, so a rounding difference does not set off the updates below.
    if (nearlyEqual(verified, m_settings.sampleRate))
        return;
    m_settings.sampleRate = verified;
    if (isBlockMode()) {
        // The new rate may allow less delay. Where it allows none, the stored delay is left alone
        // and getTriggerDelay reports 0 until a rate permits a delay again.
        if (getTriggerDelayMax(m_settings.measureMode, verified) > 0.0)
            m_settings.triggerDelay
                = verifyTriggerDelay(m_settings.triggerDelay, m_settings.measureMode, verified);
        // While the software timer is in use, triggerTimeout holds -1, so the host's value has to
        // come from m_softwareTimeoutValue. Reading the setting instead would turn the time-out
        // into an endless wait at the next rate change.
        applyTriggerTimeout(m_softwareTimeout ? m_softwareTimeoutValue : m_settings.triggerTimeout);
    }
    // The channels come last, when the rate and the trigger settings of the oscilloscope are
    // already stored.
    for (auto& channel : m_channels) {
        channel->updateTriggerEnabled();
        channel->updateTriggerTimes();
    }
}

// ---- segments ----

uint32_t Oscilloscope::getSegmentCountMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getSegmentCountMax(m_settings.measureMode);
}

uint32_t Oscilloscope::getSegmentCountMax(int32_t mode) const
{
    return isBlockMode(mode) ? m_capabilities->segmentCountMax : 0;
}

uint32_t Oscilloscope::getSegmentCount() const
{
    const RecursiveMutexLock call(m_callMutex);
    // Outside block mode the count reads as 0, but the stored one is kept and counts again once
    // block mode returns.
    return isBlockMode() ? m_settings.segmentCount : 0;
}

uint32_t Oscilloscope::verifySegmentCount(uint32_t count) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifySegmentCount(count, m_settings.measureMode, m_settings.recordLength, enabledChannels());
}

uint32_t Oscilloscope::verifySegmentCount(uint32_t count, int32_t mode, uint64_t recordLength,
                                          const Channels& channels) const
{
    // Takes no lock because it reads no settings: mode, record length and channel set are all the
    // caller's.
    if (!isBlockMode(mode))
        return 0;
    return twin()->verifySegmentCount(count, recordLength, channels);
}

void Oscilloscope::setSegmentCount(uint32_t count)
{
    const RecursiveMutexLock call(m_callMutex);
    if (isBlockMode())
        m_settings.segmentCount = verifySegmentCount(count);
}

// ---- pre-samples ----

void Oscilloscope::setPreSampleRatio(double ratio)
{
    const RecursiveMutexLock call(m_callMutex);
    // Both ends are allowed. NaN fails both comparisons and is refused like any value outside the
    // range.
    if (ratio >= 0.0 && ratio <= 1.0)
        m_settings.preSampleRatio = ratio;
}

bool Oscilloscope::hasPresamplesValid() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasPresamplesValid(m_settings.measureMode);
}

bool Oscilloscope::hasPresamplesValid(int32_t mode) const
{
    return isBlockMode(mode) && m_capabilities->presamplesValidOption;
}

bool Oscilloscope::getPresamplesValid() const
{
    const RecursiveMutexLock call(m_callMutex);
    // The stored flag counts only where the option exists; outside block mode the answer is false
    // whatever was stored.
    return hasPresamplesValid() && m_settings.presamplesValid != 0;
}

bool Oscilloscope::setPresamplesValid(bool value)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasPresamplesValid())
        m_settings.presamplesValid = value ? 1 : 0;
    // Returns the value now in force, not the one asked for: without the option, passing true
    // still gives false.
    return getPresamplesValid();
}

// ---- trigger delay ----

bool Oscilloscope::hasTriggerDelay() const
{
    const RecursiveMutexLock call(m_callMutex);
    return isBlockMode() && getTriggerDelayMax(1, m_settings.sampleRate) > 0.0;
}

bool Oscilloscope::hasTriggerDelay(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    // Only the mode comes from the caller; the rate is the stored one, so the answer can change
    // with setSampleRate.
    return isBlockMode(mode) && getTriggerDelayMax(1, m_settings.sampleRate) > 0.0;
}

double Oscilloscope::getTriggerDelayMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getTriggerDelayMax(m_settings.measureMode, m_settings.sampleRate);
}

double Oscilloscope::getTriggerDelayMax(int32_t mode, double rate) const
{
    // There is no separate limit to look up: the largest possible request is verified, and what
    // the twin makes of it is the maximum. A result of 0 is read elsewhere as "no trigger delay".
    return twin()->verifyTriggerDelay(DBL_MAX, mode, rate);
}

double Oscilloscope::getTriggerDelay() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasTriggerDelay() ? m_settings.triggerDelay : 0.0;
}

double Oscilloscope::verifyTriggerDelay(double delay) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyTriggerDelay(delay, m_settings.measureMode, m_settings.sampleRate);
}

double Oscilloscope::verifyTriggerDelay(double delay, int32_t mode, double rate) const
{
    return twin()->verifyTriggerDelay(delay, mode, rate);
}

void Oscilloscope::setTriggerDelay(double delay)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasTriggerDelay())
        m_settings.triggerDelay = verifyTriggerDelay(delay);
}

// ---- trigger time-out ----

double Oscilloscope::getTriggerTimeoutMax(int32_t mode, double rate) const
{
    // The same device as for the delay: the twin's answer to the largest request is the longest
    // time-out the instrument itself can keep.
    return twin()->verifyTriggerTimeout(DBL_MAX, mode, rate);
}

double Oscilloscope::verifyTriggerTimeout(double timeout) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyTriggerTimeout(timeout, m_settings.measureMode, m_settings.sampleRate);
}

double Oscilloscope::verifyTriggerTimeout(double timeout, int32_t mode, double rate) const
{
    if (!isBlockMode(mode))
        return 0.0;
    return verifyTriggerTimeoutRule(timeout, rate);
}

// For callers that need only the verified value and not the limit found on the way.
double Oscilloscope::verifyTriggerTimeoutRule(double timeout, double rate) const
{
    std::optional<double> limit;
    return verifyTriggerTimeoutRule(timeout, rate, limit);
}

double Oscilloscope::verifyTriggerTimeoutRule(double timeout, double rate, std::optional<double>& limit) const
{
    // The limit is filled only when the time-out is not -1, since the first test cuts the second
    // one off. applyTriggerTimeout reuses it and so avoids asking the twin twice.
    if (!nearlyEqual(timeout, -1.0) && timeout > limit.emplace(getTriggerTimeoutMax(1, rate))) {
        if (timeout > SOFTWARE_TIMEOUT_MAX)
            return SOFTWARE_TIMEOUT_MAX;
        // Beyond the instrument's limit the value goes to steps of 0.01 s: 12.344 becomes 12.34.
        return std::round(timeout / 0.01) * 0.01;
    }
    // -1 and everything the instrument can time itself follow the twin's own rule, with the mode
    // fixed to 1.
    return twin()->verifyTriggerTimeout(timeout, 1, rate);
}

void Oscilloscope::setTriggerTimeout(double timeout)
{
    const RecursiveMutexLock call(m_callMutex);
    if (isBlockMode())
        applyTriggerTimeout(timeout);
}

void Oscilloscope::applyTriggerTimeout(double timeout)
{
    // Called in block mode only, where the rule's limit is the one asked here.
    std::optional<double> limit;
    // Rounding can bring a value back under the limit. With a limit of 10.003, a request of 10.004
    // becomes 10.00, so the comparison below leaves it to the instrument and the software timer
    // stays off.
    const double verified = verifyTriggerTimeoutRule(timeout, m_settings.sampleRate, limit);
    if (nearlyEqual(verified, -1.0)) {
        m_softwareTimeout = false;
        m_settings.triggerTimeout = -1.0;
    } else if (verified
               > (limit ? *limit : getTriggerTimeoutMax(m_settings.measureMode, m_settings.sampleRate))) {
        // The instrument waits for ever; the software timer forces the trigger.
        m_softwareTimeout = true;
        // The host's value is kept apart because the setting is about to be overwritten with -1.
        m_softwareTimeoutValue = verified;
        m_settings.triggerTimeout = -1.0;
    } else {
        m_softwareTimeout = false;
        m_settings.triggerTimeout = verified;
    }
}

double Oscilloscope::getTriggerTimeout() const
{
    if (!isBlockMode())
        return 0.0;
    // With the software timer in use the host gets back its own time-out, not the -1 meant for the
    // instrument.
    return m_softwareTimeout ? m_softwareTimeoutValue : m_settings.triggerTimeout;
}

// ---- channel set ----

void Oscilloscope::reapplySettings()
{
    const RecursiveMutexLock call(m_callMutex);
    // The channel set is an input to both verifiers, so a channel switched on or off can change
    // what is allowed. OscilloscopeChannel::setEnabled calls this after storing its flag.
    setRecordLength(m_settings.recordLength);
    setSampleRate(m_settings.sampleRate);
    // Needed even if both values above came out unchanged, as setSampleRate then returns before it
    // reaches the channels.
    for (auto& channel : m_channels)
        channel->updateTriggerEnabled();
}

} // namespace Morvak
