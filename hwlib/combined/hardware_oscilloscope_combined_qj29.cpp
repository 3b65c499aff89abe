/*
 * Lines up the records of a chain of QJ2 and QJ9 instruments after a block measurement, and arms
 * the block again when its members did not trigger as one. A member that ends its block without
 * the combine flag makes memberBlockReady post a force to the event loop. Once the data is in,
 * eventDataReady counts the unflagged members, takes a single one as reference and moves the
 * counters of the flagged ones. afterConstruction, the posted force and eventDataReady each take a
 * MemberUse first and give up when it fails.
 */
#include "combined/hardware_oscilloscope_combined_qj29.h"

#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Morvak {

// The reference's model picks the row and the flagged member's model the field. With a QJ9
// reference at 50 MHz a flagged QJ2 member moves by -8 and a flagged QJ9 member by -9; at 25 MHz
// the QJ2 value becomes -7, while the QJ9 one stays.
QJ29Shifts qj29Shifts(QJ29Model reference, double sampleRate)
{
    const bool at50 = std::fabs(sampleRate - 50'000'000.0) < 1.0;
    const bool at25 = std::fabs(sampleRate - 25'000'000.0) < 1.0;
    switch (reference) {
    case QJ29Model::QJ2:
        return QJ29Shifts {-1, at50 ? -2 : at25 ? -3 : -4};
    case QJ29Model::QJ9:
        return QJ29Shifts {at50 ? -8 : at25 ? -7 : -6, -9};
    case QJ29Model::NONE:
        break;
    }
    return QJ29Shifts {};
}

uint64_t qj29ShiftedPosition(uint64_t counter, int32_t shift, uint64_t startOffset)
{
    // The sum is formed in signed 64 bits so that a negative result can be seen before it is
    // clamped. Counter 100 with shift -8 gives 92; counter 3 with the same shift gives -5, which
    // becomes 0.
    const int64_t moved = static_cast<int64_t>(static_cast<uint32_t>(counter)) + shift;
    const uint64_t c = moved < 0 ? 0 : static_cast<uint32_t>(moved);
    // updateValidSampleCount adds the offset back, so modulo 2^64 it lands on c exactly.
    return c - startOffset;
}

QJ29Model qj29ModelOf(const AbstractHardwareOscilloscope& member)
{
    if (dynamic_cast<const QJ2::HardwareOscilloscopeQJ2*>(&member))
        return QJ29Model::QJ2;
    if (dynamic_cast<const QJ9::HardwareOscilloscopeQJ9*>(&member))
        return QJ29Model::QJ9;
    return QJ29Model::NONE;
}

std::shared_ptr<AbstractHardwareOscilloscope>
HardwareOscilloscopeCombinedQJ29::create(const CombinedMembers& members)
{
    auto combined = makeHardware<HardwareOscilloscopeCombinedQJ29>(members);
    combined->afterConstruction();
    return combined;
}

HardwareOscilloscopeCombinedQJ29::HardwareOscilloscopeCombinedQJ29(Members members)
    : AbstractHardware(HardwareInfo()), AbstractHardwareOscilloscopeCombined(std::move(members))
{
    startEventLoop();
}

HardwareOscilloscopeCombinedQJ29::~HardwareOscilloscopeCombinedQJ29()
{
    // The loop stops before the members go back, because the work that memberBlockReady posts to
    // it captures this object.
    stopEventLoop();
    handBack();
}

void HardwareOscilloscopeCombinedQJ29::afterConstruction()
{
    AbstractHardwareOscilloscopeCombined::afterConstruction();
    // Not when a member went while the combination was made: the members are handed back then.
    const MemberUse use(*this);
    if (!use)
        return;
    prepareMembers();
}

void HardwareOscilloscopeCombinedQJ29::prepareMembers()
{
    requireCableRoles();
}

bool HardwareOscilloscopeCombinedQJ29::isInternalTriggerInput(const AbstractHardwareOscilloscope& member,
                                                              uint16_t index)
{
    const auto& inputs = member.capabilities().triggerInputs;
    return index < inputs.size() && inputs[index].id == CABLE_TRIGGER_INPUT;
}

TriggerInputSettings
HardwareOscilloscopeCombinedQJ29::internalTriggerInputSettings(const AbstractHardwareOscilloscope&,
                                                               const OscilloscopeSettings&, uint16_t)
{
    return m_cableTrigger;
}

void HardwareOscilloscopeCombinedQJ29::applyShift(AbstractHardwareOscilloscopeFX2& member, int32_t shift)
{
    member.updateValidSampleCount(
        qj29ShiftedPosition(member.m_sampleCounter, shift, member.m_triggerDelaySamples));
}

void HardwareOscilloscopeCombinedQJ29::memberBlockReady(AbstractHardwareOscilloscope& member)
{
    if (member.getCombineTriggerFlag())
        return;
    // A member whose trigger has come ignores the force; one still waiting had lost the edge.
    postForMeasurement([this] {
        // Taken when the posted work runs, not when it is posted: the members may have been handed
        // back in between.
        const MemberUse use(*this);
        if (use)
            forceMembers();
    });
}

bool HardwareOscilloscopeCombinedQJ29::armMasterFirst(const OscilloscopeSettings& masterSettings)
{
    const bool channel = std::any_of(masterSettings.channels.begin(), masterSettings.channels.end(),
                                     [](const auto& c) { return c.enabled && c.triggerEnabled; });
    bool input = false;
    // The cable's own input is skipped, since it is armed at each start and would otherwise count
    // as a trigger source of the master's.
    for (std::size_t i = 0; i < masterSettings.triggerInputs.size(); ++i)
        input = input
            || (masterSettings.triggerInputs[i].enabled
                && !isInternalTriggerInput(*master(), static_cast<uint16_t>(i)));
    // A time-out is the master's own trigger too: one shorter than the slaves' arming would be lost.
    return !channel && !input && masterSettings.triggerTimeout < 0.0;
}

void HardwareOscilloscopeCombinedQJ29::eventDataReady()
{
    // The members' records are no longer this combination's.
    const MemberUse use(*this);
    if (!use)
        return;
    if (measureMode() == MeasureMode::BLOCK) {
        const auto& ms = members();
        // Two or more unflagged members mean two or more separate triggers, so nothing is
        // delivered and no counter is touched before the rearm.
        const auto bySelf = std::count_if(
            ms.begin(), ms.end(), [](const auto& member) { return !member->getCombineTriggerFlag(); });
        if (bySelf > 1) {
            rearm();
            return;
        }
        // At this point no more than one member is unflagged. When there is none, or its model is
        // unknown, the reference stays NONE, both shifts are 0 and the flagged counters keep their
        // position.
        QJ29Model reference = QJ29Model::NONE;
        for (const auto& member : members()) {
            const QJ29Model model = qj29ModelOf(*member);
            if (model != QJ29Model::NONE && !member->getCombineTriggerFlag()) {
                reference = model;
                break;
            }
        }
        const QJ29Shifts shifts = qj29Shifts(reference, sampleRate());
        for (const auto& member : members()) {
            if (!member->getCombineTriggerFlag())
                continue;
            if (auto* qj2 = dynamic_cast<QJ2::HardwareOscilloscopeQJ2*>(member.get()))
                applyShift(*qj2, shifts.qj2);
            else if (auto* qj9 = dynamic_cast<QJ9::HardwareOscilloscopeQJ9*>(member.get()))
                applyShift(*qj9, shifts.qj9);
        }
    }
    // Comes last, so that whoever is told of the data finds the counters already moved.
    AbstractHardwareOscilloscopeCombined::eventDataReady();
}

} // namespace Morvak
