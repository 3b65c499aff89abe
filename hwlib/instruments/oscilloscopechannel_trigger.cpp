// The trigger half of an oscilloscope channel.
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include "hardware/static_tables.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Morvak {

namespace {

// Indexed by trigger kind, in the same order as HYSTERESIS_COUNTS, so a new kind needs an entry at
// the same place in both. Kind 5, for example, has two levels and two hystereses, while kind 2 has
// two levels and none. An entry left out at the end would silently become 0.
constexpr std::array<uint8_t, TRIGGER_KIND_COUNT> LEVEL_COUNTS {1, 1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1};
constexpr std::array<uint8_t, TRIGGER_KIND_COUNT> HYSTERESIS_COUNTS {1, 1, 0, 0, 2, 2, 2, 1,
                                                                     1, 0, 1, 1, 2, 1, 1};
// Indexed by condition: condition 1 takes one time and condition 3 takes two. No entry exceeds 2,
// the cap that updateTriggerTimes applies.
constexpr std::array<uint8_t, 5> TIME_COUNTS {0, 1, 1, 2, 2};
// Serves as "no condition" and as the exclusive upper bound of condition numbers, so it is tested
// before a condition is used as a shift count.
constexpr uint32_t CONDITION_NONE = OscilloscopeChannelSettings::TRIGGER_CONDITION_NONE;

// The share of the range the trigger levels and their hysteresis bands may use.
constexpr double TRIGGER_RANGE_SHARE = 0.95;

// std::clamp would hand a NaN back unchanged, because both of its comparisons fail, so NaN is
// turned into 0 first.
double clamp01(double x)
{
    return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
}

// Scans upward from bit 0, so a mask of binary 0110 gives 1. With no usable bit the current
// condition comes back unchanged.
uint32_t lowestCondition(uint32_t mask, uint32_t current)
{
    for (uint32_t i = 0; i < CONDITION_NONE; ++i)
        if (mask & (1u << i))
            return i;
    return current;
}

} // namespace

uint32_t triggerKindLevelCount(uint32_t kind)
{
    // An unknown kind has no levels, which makes the index checks in the level getter and setter
    // refuse every index.
    return kind < LEVEL_COUNTS.size() ? LEVEL_COUNTS[kind] : 0;
}

uint32_t triggerKindHysteresisCount(uint32_t kind)
{
    return kind < HYSTERESIS_COUNTS.size() ? HYSTERESIS_COUNTS[kind] : 0;
}

uint32_t triggerConditionTimeCount(uint32_t condition)
{
    return condition < TIME_COUNTS.size() ? TIME_COUNTS[condition] : 0;
}

// ---- presence ----

bool OscilloscopeChannel::kindSupported(uint32_t kind) const
{
    // The bound is tested before the shift, and the shifted 1 is 64 bits wide because the mask is.
    // Code that indexes triggerConditions by kind relies on this check coming first.
    return kind < TRIGGER_KIND_COUNT && (m_caps->triggerKinds & (uint64_t {1} << kind)) != 0;
}

bool OscilloscopeChannel::timesApply(int32_t mode, uint32_t kind, uint32_t condition) const
{
    // The order matters: kindSupported guards the index into triggerConditions, and the
    // CONDITION_NONE test guards the shift. All inputs are arguments, so a combination other than
    // the stored one can be checked.
    return m_owner->isBlockMode(mode) && kindSupported(kind) && condition < CONDITION_NONE
        && (m_caps->triggerConditions[kind] & (1u << condition)) != 0;
}

bool OscilloscopeChannel::hasTrigger() const
{
    // Depends on the current measure mode, so leaving block mode makes the getters below report
    // "no trigger" while the record keeps its values.
    return isBlockMode() && m_caps->triggerKinds != 0;
}

bool OscilloscopeChannel::hasTriggerEx(int32_t mode) const
{
    return mode == MeasureMode::BLOCK && m_caps->triggerKinds != 0;
}

bool OscilloscopeChannel::isTriggerAvailable() const
{
    return isTriggerAvailableEx(m_owner->getMeasureMode(), m_owner->getSampleRate(), m_owner->getResolution(),
                                m_owner->enabledChannels(), m_owner->triggeredChannels());
}

bool OscilloscopeChannel::isTriggerAvailableEx(int32_t mode, double rate, uint8_t resolution,
                                               const std::vector<bool>& channels,
                                               const std::vector<bool>& triggerChannels) const
{
    // Availability depends on the whole setup, including which other channels are enabled or
    // triggered. Passing it in lets a caller ask about a setup before applying it.
    return m_owner->twin()->isChannelTriggerAvailable(getIndex(), mode, rate, resolution, channels,
                                                      triggerChannels);
}

bool OscilloscopeChannel::isTriggered() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->isChannelTriggered(getIndex());
}

// ---- reading ----

bool OscilloscopeChannel::getTriggerEnabled() const
{
    // The mutex is recursive because these methods call each other with the lock held, as
    // getTriggerLevel does with getTriggerLevelCount.
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTrigger() && record().triggerEnabled != 0;
}

uint64_t OscilloscopeChannel::getTriggerKinds() const
{
    return hasTrigger() ? m_caps->triggerKinds : 0;
}

uint64_t OscilloscopeChannel::getTriggerKindsEx(int32_t mode) const
{
    return mode == MeasureMode::BLOCK ? m_caps->triggerKinds : 0;
}

uint32_t OscilloscopeChannel::getTriggerKind() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTrigger() ? record().triggerKind : OscilloscopeChannelSettings::TRIGGER_KIND_NONE;
}

uint32_t OscilloscopeChannel::getTriggerLevelModes() const
{
    return hasTrigger() ? 3 : 0;
}

uint32_t OscilloscopeChannel::getTriggerLevelCount() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTrigger() ? triggerKindLevelCount(record().triggerKind) : 0;
}

double OscilloscopeChannel::getTriggerLevel(uint32_t i) const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (i >= getTriggerLevelCount())
        return 0.0;
    // Levels are stored as fractions of the range, whichever level mode is in use.
    const double level = record().levels[i];
    if (m_levelMode == TriggerLevelMode::RELATIVE)
        return level;
    const double range = getRange();
    // A bipolar fraction runs from minus the range to plus the range. With range 8, a stored 0.75
    // reads as (1.5 - 1) * 8 = 4 when bipolar and as 0.75 * 8 = 6 otherwise.
    return isBipolar() ? (2.0 * level - 1.0) * range : level * range;
}

double OscilloscopeChannel::getTriggerLevelMin() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!hasTrigger() || m_levelMode == TriggerLevelMode::RELATIVE || !isBipolar())
        return 0.0;
    return -getTriggerLevelMax();
}

double OscilloscopeChannel::getTriggerLevelMax() const
{
    if (!hasTrigger())
        return 0.0;
    if (m_levelMode == TriggerLevelMode::RELATIVE)
        return 1.0;
    const auto& ranges = getRanges();
    // With auto ranging the range can still grow to fit a level, so the limit is the last range in
    // the list rather than the present one.
    return getAutoRanging() && !ranges.empty() ? ranges.back() : getRange();
}

uint32_t OscilloscopeChannel::getTriggerHysteresisCount() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTrigger() ? triggerKindHysteresisCount(record().triggerKind) : 0;
}

double OscilloscopeChannel::getTriggerHysteresis(uint32_t i) const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    // A hysteresis is a fraction in both level modes; unlike a level it is not converted on
    // reading.
    return i < getTriggerHysteresisCount() ? record().hystereses[i] : 0.0;
}

uint32_t OscilloscopeChannel::getTriggerConditions() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTrigger() && kindSupported(record().triggerKind)
        ? m_caps->triggerConditions[record().triggerKind]
        : 0;
}

uint32_t OscilloscopeChannel::getTriggerConditionsEx(int32_t mode, uint32_t kind) const
{
    return mode == MeasureMode::BLOCK && kindSupported(kind) ? m_caps->triggerConditions[kind] : 0;
}

uint32_t OscilloscopeChannel::getTriggerCondition() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    // A kind that offers no conditions reads as "none", even though the record may still hold the
    // condition of an earlier kind.
    return getTriggerConditions() != 0 ? record().triggerCondition : CONDITION_NONE;
}

uint32_t OscilloscopeChannel::getTriggerTimeCount() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!hasTrigger()
        || !timesApply(m_owner->getMeasureMode(), record().triggerKind, record().triggerCondition))
        return 0;
    return triggerConditionTimeCount(record().triggerCondition);
}

uint32_t OscilloscopeChannel::getTriggerTimeCountEx(int32_t mode, uint32_t kind, uint32_t condition) const
{
    // Makes the same checks as timesApply, but compares the given mode with BLOCK directly instead
    // of asking the owner.
    if (mode != MeasureMode::BLOCK || !kindSupported(kind) || condition >= CONDITION_NONE
        || (m_caps->triggerConditions[kind] & (1u << condition)) == 0)
        return 0;
    return triggerConditionTimeCount(condition);
}

double OscilloscopeChannel::getTriggerTime(uint32_t i) const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return i < getTriggerTimeCount() ? record().times[i] : 0.0;
}

// ---- changing ----

void OscilloscopeChannel::applyTriggerRangeRule()
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    // Relative levels, a fixed range and a disabled trigger place no demand on the range, so the
    // range stays as it is in those cases.
    if (m_levelMode == TriggerLevelMode::ABSOLUTE && getAutoRanging() && record().triggerEnabled != 0)
        ensureTriggerRange();
}

void OscilloscopeChannel::setTriggerEnabled(bool on)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    // An unavailable trigger ignores switching off as well as on; updateTriggerEnabled is what
    // clears the flag then.
    if (!hasTrigger() || !isTriggerAvailable())
        return;
    // The flag must be stored before ensureTriggerRange runs, since computeTriggerRangeMin returns
    // 0 for a disabled trigger.
    record().triggerEnabled = on ? 1 : 0;
    if (on && m_levelMode == TriggerLevelMode::ABSOLUTE && getAutoRanging())
        ensureTriggerRange();
}

void OscilloscopeChannel::updateTriggerEnabled()
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    // Only ever clears the flag: a trigger that becomes available again stays off until
    // setTriggerEnabled is called.
    if (hasTrigger() && !isTriggerAvailable())
        record().triggerEnabled = 0;
}

void OscilloscopeChannel::setTriggerKind(uint32_t kind)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!isBlockMode() || !kindSupported(kind) || kind == record().triggerKind)
        return;
    // Stored before the range rule is applied, because the kind decides which levels and
    // hystereses count.
    record().triggerKind = kind;
    applyTriggerRangeRule();
    const uint32_t mask = m_caps->triggerConditions[kind];
    if (mask == 0)
        return;
    const uint32_t condition = record().triggerCondition;
    // A condition the new kind also offers is kept. Otherwise the lowest offered one replaces it:
    // mask binary 1010 with condition 2 gives condition 1.
    if (condition >= CONDITION_NONE || (mask & (1u << condition)) == 0)
        record().triggerCondition = lowestCondition(mask, condition);
    // Runs last because verifying a time takes both the kind and the condition into account.
    updateTriggerTimes();
}

void OscilloscopeChannel::setTriggerLevelMode(uint32_t mode)
{
    // The stored fractions stay as they are; the mode changes how levels are converted and whether
    // the range rule applies.
    if (hasTrigger() && (mode == TriggerLevelMode::RELATIVE || mode == TriggerLevelMode::ABSOLUTE))
        m_levelMode = mode;
}

void OscilloscopeChannel::setTriggerLevel(uint32_t i, double value)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!std::isfinite(value) || i >= getTriggerLevelCount())
        return;
    if (m_levelMode == TriggerLevelMode::RELATIVE) {
        record().levels[i] = clamp01(value);
        return;
    }
    const double range = getRange();
    // Guards the divisions below against a zero range, and is written so that a NaN range also
    // returns.
    if (!(range > 0.0))
        return;
    const double x = std::clamp(value, getTriggerLevelMin(), getTriggerLevelMax());
    // Inverse of the conversion in getTriggerLevel. Under auto ranging the limits can exceed the
    // present range, so the fraction can leave 0 to 1: bipolar with range 2 and value 5 gives 7 /
    // 4 = 1.75, which reads back as 5.
    record().levels[i] = isBipolar() ? (x + range) / (2.0 * range) : x / range;
    applyTriggerRangeRule();
}

void OscilloscopeChannel::setTriggerHysteresis(uint32_t i, double value)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!std::isfinite(value) || i >= getTriggerHysteresisCount())
        return;
    record().hystereses[i] = clamp01(value);
    // A wider band can need a larger range even though the level has not moved.
    applyTriggerRangeRule();
}

void OscilloscopeChannel::setTriggerCondition(uint32_t condition)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!isBlockMode() || !kindSupported(record().triggerKind) || condition >= CONDITION_NONE)
        return;
    // A condition the kind does not offer is ignored and the stored one stays, whereas
    // updateTriggerCondition picks a replacement.
    if (m_caps->triggerConditions[record().triggerKind] & (1u << condition))
        record().triggerCondition = condition;
}

void OscilloscopeChannel::updateTriggerCondition()
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const uint32_t kind = record().triggerKind;
    if (!isBlockMode() || !kindSupported(kind))
        return;
    const uint32_t mask = m_caps->triggerConditions[kind];
    const uint32_t condition = record().triggerCondition;
    // A condition that is still offered is left alone, so repeated calls change nothing further.
    if (mask != 0 && (condition >= CONDITION_NONE || (mask & (1u << condition)) == 0))
        record().triggerCondition = lowestCondition(mask, condition);
}

double OscilloscopeChannel::verifyTriggerTime(uint32_t i, double seconds) const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return verifyTriggerTimeEx(i, seconds, m_owner->getMeasureMode(), m_owner->getSampleRate(),
                               record().triggerKind, record().triggerCondition);
}

double OscilloscopeChannel::verifyTriggerTimeEx(uint32_t i, double seconds, int32_t mode, double rate,
                                                uint32_t kind, uint32_t condition) const
{
    // An index past the condition's times gives 0: condition 1 has one time, so index 1 is
    // refused.
    if (!timesApply(mode, kind, condition) || i >= triggerConditionTimeCount(condition))
        return 0.0;
    return m_owner->twin()->verifyChannelTriggerTime(getIndex(), i, seconds, 1, rate, kind, condition);
}

void OscilloscopeChannel::setTriggerTime(uint32_t i, double seconds)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!std::isfinite(seconds) || !hasTrigger() || i >= getTriggerTimeCount())
        return;
    // Keeps the verified time, which can differ from the requested one; getTriggerTime shows the
    // result.
    record().times[i] = verifyTriggerTime(i, seconds);
}

void OscilloscopeChannel::updateTriggerTimes()
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!timesApply(m_owner->getMeasureMode(), record().triggerKind, record().triggerCondition))
        return;
    // The cap keeps the loop within two times even if TIME_COUNTS gained a larger entry.
    const uint32_t count = std::min<uint32_t>(triggerConditionTimeCount(record().triggerCondition), 2);
    for (uint32_t i = 0; i < count; ++i)
        record().times[i] = verifyTriggerTime(i, record().times[i]);
}

// ---- the trigger range rule ----

double OscilloscopeChannel::computeTriggerRangeMin() const
{
    // Finds the smallest range that holds the levels and their hysteresis bands within
    // TRIGGER_RANGE_SHARE of it. A result of 0 means there is no demand.
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const uint32_t kind = record().triggerKind;
    if (record().triggerEnabled == 0 || m_levelMode != TriggerLevelMode::ABSOLUTE
        || kind >= TRIGGER_KIND_COUNT)
        return 0.0;
    const double l0 = getTriggerLevel(0);
    // Reads as 0 for kinds with a single level, whose cases below do not use it.
    const double l1 = getTriggerLevel(1);
    const uint32_t hystereses = hasTrigger() ? triggerKindHysteresisCount(kind) : 0;
    const double h0 = hystereses > 0 ? record().hystereses[0] : 0.0;
    const double h1 = hystereses > 1 ? record().hystereses[1] : 0.0;
    // Hystereses are fractions of the full span, which is twice the range for a bipolar input.
    const double span = isBipolar() ? 2.0 * getRange() : getRange();
    double need = 0.0;
    switch (kind) {
    case 0:
    case 8:
    case 13:
        // The band lies below the level. Bipolar with range 10 and hysteresis 0.05 makes it 1
        // wide: level 9 needs max(8, 9) = 9, but level -9 needs max(10, 9) = 10.
        need = std::max(std::fabs(l0 - span * h0), std::fabs(l0));
        break;
    case 1:
    case 7:
    case 14:
        // Mirror case: the band lies above the level, so positive levels are the ones it pushes
        // outward.
        need = std::max(std::fabs(l0 + span * h0), std::fabs(l0));
        break;
    case 4:
        // One level with a band on each side: the first hysteresis reaches up, the second down.
        need = std::max(std::fabs(l0 - span * h1), std::fabs(l0 + span * h0));
        break;
    case 5:
        // The bands point outward from the pair, and each hysteresis stays with its own level
        // whichever is higher. With span 10, levels 2 and -3 and both hystereses 0.1, the need is
        // max(|-4|, |3|) = 4.
        need = l0 > l1 ? std::max(std::fabs(l1 - span * h1), std::fabs(l0 + span * h0))
                       : std::max(std::fabs(l0 - span * h0), std::fabs(l1 + span * h1));
        break;
    default:
        // For the remaining kinds the levels alone decide, even where the kind has hystereses.
        need = std::max(std::fabs(l1), std::fabs(l0));
        break;
    }
    // Leaves a margin at the edge of the range: a need of 9.5 asks for a range of 10.
    return need / TRIGGER_RANGE_SHARE;
}

double OscilloscopeChannel::getTriggerRangeMin() const
{
    if (!isBlockMode() || !getAutoRanging() || m_caps->triggerKinds == 0)
        return 0.0;
    return computeTriggerRangeMin();
}

void OscilloscopeChannel::ensureTriggerRange()
{
    const double needed = getTriggerRangeMin();
    // Only raises the range. A present range that is larger than needed is kept.
    if (needed > getRange() && needed > 0.0)
        setRangeIndex(rangeIndexFor(getRanges(), needed));
}

} // namespace Morvak
