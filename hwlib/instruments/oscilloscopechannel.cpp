// The owner first: the channel's lock annotations name the owner's call lock, which clang
// resolves only on a complete Oscilloscope.
// clang-format off
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"
// clang-format on

#include "core/runtime/status.h"
#include "core/samples/rawtypes.h"
#include "hardware/static_tables.h"

#include <algorithm>
#include <cmath>

namespace Morvak {

namespace {

bool isVoltage(uint32_t coupling)
{
    return coupling == Coupling::DCV || coupling == Coupling::ACV;
}

bool isCurrent(uint32_t coupling)
{
    // OHM is in neither group, so setCoupling treats a change to or from it as a change of
    // quantity.
    return coupling == Coupling::DCA || coupling == Coupling::ACA;
}

} // namespace

OscilloscopeChannel::OscilloscopeChannel(Oscilloscope* owner, uint16_t index,
                                         const OscilloscopeChannelCapabilities* capabilities)
    : AbstractChannel(index), m_owner(owner), m_caps(capabilities)
{
    // This already reads the owner's settings under its call lock, so the owner must have its
    // mutex and this channel's record ready before it creates the channel.
    m_levelRange = getRange();
}

OscilloscopeChannelSettings& OscilloscopeChannel::record()
{
    return m_owner->channelRecord(getIndex());
}

const OscilloscopeChannelSettings& OscilloscopeChannel::record() const
{
    return m_owner->channelRecord(getIndex());
}

bool OscilloscopeChannel::isBlockMode() const
{
    return m_owner->isBlockMode();
}

// ---- capability record ----

const std::vector<double>& OscilloscopeChannel::getRanges() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const uint32_t coupling = record().coupling;
    // A coupling outside the table, such as the "none" coupling, gets the empty list. The
    // reference points into the capability record, not into the settings, so it does not change
    // with a later setCoupling.
    return coupling < COUPLING_COUNT ? m_caps->ranges[coupling] : EmptyRangeList;
}

const std::vector<double>& OscilloscopeChannel::getRangesEx(uint32_t coupling) const
{
    // The bound is tested first, so the shift and the array access see only valid couplings. With
    // only DCV and ACV in the mask (binary 11), asking for DCA tests bit 2 and gives the empty
    // list.
    if (coupling >= COUPLING_COUNT || (m_caps->couplings & (uint64_t {1} << coupling)) == 0)
        return EmptyRangeList;
    return m_caps->ranges[coupling];
}

double OscilloscopeChannel::getTerrabelThresholdMin() const
{
    return hasTerrabel() ? m_caps->terrabelThresholdMin : 0.0;
}

double OscilloscopeChannel::getTerrabelThresholdMax() const
{
    return hasTerrabel() ? m_caps->terrabelThresholdMax : 0.0;
}

// ---- stored state ----

bool OscilloscopeChannel::getEnabled() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return record().enabled != 0;
}

uint32_t OscilloscopeChannel::getCoupling() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return record().coupling;
}

uint64_t OscilloscopeChannel::getRangeIndex() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return record().rangeIndex;
}

double OscilloscopeChannel::getRange() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const auto& ranges = getRanges();
    return record().rangeIndex < ranges.size() ? ranges[record().rangeIndex] : 0.0;
}

double OscilloscopeChannel::getBandwidth() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const auto& list = m_caps->bandwidths;
    return record().bandwidthIndex < list.size() ? list[record().bandwidthIndex] : 0.0;
}

bool OscilloscopeChannel::getAutoRanging() const
{
    // Outside block mode this is false, but the flag itself is kept and shows again when block
    // mode returns.
    return isBlockMode() && m_autoRanging;
}

bool OscilloscopeChannel::getTerrabelEnabled() const
{
    // The instrument's event loop clears the flag on a Terrabel error.
    return hasTerrabel() && m_terrabelEnabled.load();
}

double OscilloscopeChannel::getTerrabelThreshold() const
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    return hasTerrabel() ? record().terrabelThreshold : 0.0;
}

// ---- setters ----

void OscilloscopeChannel::setEnabled(bool on)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (on == getEnabled())
        return;
    // Only switching on needs the twin's consent; switching off is not checked. The flag is still
    // unset here, so mayBeEnabled passes a channel set without this channel.
    if (on && !mayBeEnabled())
        return;
    // The flag must be stored before reapplySettings, which reads the enabled channels from the
    // records.
    record().enabled = on ? 1 : 0;
    m_owner->reapplySettings();
}

void OscilloscopeChannel::setCoupling(uint32_t coupling)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (coupling >= COUPLING_COUNT || (m_caps->couplings & (uint64_t {1} << coupling)) == 0
        || coupling == record().coupling)
        return;
    const uint32_t old = record().coupling;
    // Read before the coupling changes, because getRange looks the stored index up in the stored
    // coupling's list.
    double x = getRange();
    record().coupling = coupling;
    const auto& ranges = getRanges();
    // Between DC and AC of the same quantity the old range value is carried over. Between voltage,
    // current and resistance it means nothing, so the last entry of the new list is taken instead.
    const bool sameGroup = (isVoltage(old) && isVoltage(coupling)) || (isCurrent(old) && isCurrent(coupling));
    if (!sameGroup)
        x = ranges.empty() ? 0.0 : ranges.back();
    // With no usable range value, such as an empty list, the index is left as it was.
    if (x > 0.0)
        setRangeIndex(rangeIndexFor(ranges, x));
}

void OscilloscopeChannel::setRange(double value, bool switchOffAutoRanging)
{
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(value > 0.0))
        return;
    if (switchOffAutoRanging && isBlockMode())
        m_autoRanging = false;
    const auto& ranges = getRanges();
    if (ranges.empty())
        return;
    setRangeIndex(rangeIndexFor(ranges, value));
}

void OscilloscopeChannel::setRangeIndex(uint64_t index)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (index == record().rangeIndex)
        return;
    const auto& ranges = getRanges();
    if (index >= ranges.size())
        return;
    record().rangeIndex = index;
    const double range = ranges[index];
    // Relative levels are fractions and stay valid on any range, so only the reference range moves
    // on. The same holds when there was no valid earlier range, from which no ratio could be
    // formed.
    if (m_levelMode == TriggerLevelMode::RELATIVE || nearlyEqual(m_levelRange, range)
        || !(m_levelRange > 0.0)) {
        m_levelRange = range;
        return;
    }
    // Absolute levels keep their value in range units.
    const double ratio = m_levelRange / range;
    // A bipolar range has its zero at 0.5, so the distance from there is scaled. Going from range
    // 2 to 4, level 0.75 (+1 in range units) becomes 0.25 * 0.5 + 0.5 = 0.625, still +1. A
    // unipolar level of 0.5 becomes 0.25.
    for (double& level : record().levels)
        level = isBipolar() ? (level - 0.5) * ratio + 0.5 : level * ratio;
    const uint32_t kind = record().triggerKind;
    if (isBlockMode() && m_caps->triggerKinds != 0
        && kind != OscilloscopeChannelSettings::TRIGGER_KIND_NONE) {
        // A smaller range can push a level out of bounds: 0.75 on range 4 becomes 1.5 on range 1
        // and is cut to 1. Only the levels the trigger kind uses are limited, and at most the
        // first two.
        const uint32_t levels = triggerKindLevelCount(kind);
        for (uint32_t i = 0; i < std::min<uint32_t>(levels, 2); ++i)
            record().levels[i] = std::clamp(record().levels[i], 0.0, 1.0);
    }
    m_levelRange = range;
}

void OscilloscopeChannel::setBandwidth(double frequency)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    const auto& list = m_caps->bandwidths;
    if (list.empty() || !(frequency > 0.0))
        return;
    if (frequency <= list.front()) {
        record().bandwidthIndex = 0;
        return;
    }
    if (frequency >= list.back()) {
        record().bandwidthIndex = list.size() - 1;
        return;
    }
    for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i] >= frequency) {
            // Picks the nearer neighbour, the upper one on a tie: with {20, 100}, 60 equals the
            // midpoint and selects 100, while 59 selects 20.
            record().bandwidthIndex = (list[i] + list[i - 1]) * 0.5 > frequency ? i - 1 : i;
            return;
        }
}

void OscilloscopeChannel::setAutoRanging(bool on)
{
    if (isBlockMode())
        m_autoRanging = on;
}

void OscilloscopeChannel::setTerrabelEnabled(bool on)
{
    // Refused while the instrument runs, and skipped when nothing would change, so the hardware
    // sees only real changes.
    if (!hasTerrabel() || on == getTerrabelEnabled() || m_owner->isRunning())
        return;
    const auto hardware = m_owner->oscilloscopeHardware();
    // The flag follows the hardware: if the call fails, the old state stays and the getter keeps
    // reporting it.
    if (hardware->setTerrabelEnabled(getIndex(), on))
        m_terrabelEnabled.store(on);
}

void OscilloscopeChannel::setTerrabelThreshold(double threshold)
{
    const RecursiveMutexLock call(m_owner->m_callMutex);
    if (!hasTerrabel() || !std::isfinite(threshold))
        return;
    const double verified = verifyTerrabelThreshold(threshold);
    // The comparison uses the verified value, so a request that is limited to the present
    // threshold does not reach the hardware either.
    if (nearlyEqual(verified, record().terrabelThreshold) || m_owner->isRunning())
        return;
    const auto hardware = m_owner->oscilloscopeHardware();
    if (hardware->setTerrabelThreshold(getIndex(), verified))
        record().terrabelThreshold = verified;
}

// ---- twin and hardware ----

bool OscilloscopeChannel::isAvailable() const
{
    // Asks about the stored settings as they are now; isAvailableEx takes any other combination.
    return isAvailableEx(m_owner->getMeasureMode(), m_owner->getSampleRate(), m_owner->getResolution(),
                         m_owner->enabledChannels());
}

bool OscilloscopeChannel::isAvailableEx(int32_t mode, double rate, uint8_t resolution,
                                        const std::vector<bool>& channels) const
{
    return m_owner->twin()->isChannelAvailable(getIndex(), mode, rate, resolution, channels);
}

bool OscilloscopeChannel::mayBeEnabled() const
{
    return m_owner->twin()->mayChannelBeEnabled(getIndex(), m_owner->getMeasureMode(),
                                                m_owner->getSampleRate(), m_owner->getResolution(),
                                                m_owner->enabledChannels());
}

double OscilloscopeChannel::verifyTerrabelThreshold(double threshold) const
{
    if (!hasTerrabel())
        return 0.0;
    return m_owner->twin()->verifyTerrabelThreshold(getIndex(), threshold);
}

uint64_t OscilloscopeChannel::getDataRawValueMin() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->getDataRawMin(getIndex());
}

uint64_t OscilloscopeChannel::getDataRawValueZero() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->getDataRawZero(getIndex());
}

uint64_t OscilloscopeChannel::getDataRawValueMax() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->getDataRawMax(getIndex());
}

DataRawType OscilloscopeChannel::getDataRawType() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->getDataRawType(getIndex());
}

bool OscilloscopeChannel::isRangeMaxReachable() const
{
    const auto hardware = m_owner->oscilloscopeHardware();
    return hardware->isRangeMaxReachable(getIndex());
}

void OscilloscopeChannel::takeStartSnapshot(bool enabled, double range, uint32_t coupling)
{
    // Later setter calls do not touch these copies, so they keep describing the run they were
    // taken for.
    m_autoRangingAtStart = m_autoRanging;
    m_enabledAtStart = enabled;
    // Resistance has no negative side: a range of 1000 gives 0 to 1000 for OHM, while a range of 4
    // gives -4 to 4 for the other couplings.
    m_dataValueMin = coupling == Coupling::OHM ? 0.0 : -range;
    m_dataValueMax = range;
}

} // namespace Morvak
