/*
 * Lets a trigger input read and change its settings only while its owner reports it as available.
 * Each accessor asks the owner first, then reaches the record through read or change, which go
 * through the owner's useRecord. The owner's base answers apply until a derived class overrides
 * them: available now, not available in a queried mode, and not triggered.
 */
#include "instruments/triggerinputs.h"

#include "hardware/oscilloscope_records.h"

namespace Morvak {

TriggerInput::TriggerInput(TriggerInputs* owner, const TriggerInputInfo* info, uint16_t index)
    : TriggerEntry(owner, info, index)
{
}

TriggerInputSettings TriggerInput::initialSettings(const TriggerInputInfo& info)
{
    TriggerInputSettings settings {};
    settings.kind = lowestIndex(info.kinds, TriggerInputSettings::KIND_NONE, TriggerInputSettings::KIND_NONE);
    return settings;
}

bool TriggerInput::isAvailable() const
{
    return m_owner->isAvailable(*this);
}

bool TriggerInput::isAvailableEx(int32_t measureMode) const
{
    return m_owner->isAvailableEx(*this, measureMode);
}

bool TriggerInput::isTriggered() const
{
    return m_owner->isTriggered(*this);
}

bool TriggerInput::getEnabled() const
{
    // The record is not touched at all for an unavailable input.
    return isAvailable() && read([](const TriggerInputSettings& s) { return s.enabled; });
}

void TriggerInput::setEnabled(bool value)
{
    if (isAvailable())
        change([value](TriggerInputSettings& s) { s.enabled = value; });
}

uint64_t TriggerInput::getKinds() const
{
    return isAvailable() ? m_info->kinds : 0;
}

uint64_t TriggerInput::getKindsEx(int32_t measureMode) const
{
    // Looks at the given mode alone, not at whether the input is available now.
    return measureMode == MeasureMode::BLOCK ? m_info->kinds : 0;
}

int32_t TriggerInput::getKind() const
{
    return isAvailable() ? read([](const TriggerInputSettings& s) { return s.kind; })
                         : TriggerInputSettings::KIND_NONE;
}

void TriggerInput::setKind(int32_t kind)
{
    // Unsupported kinds are dropped silently, so the stored kind stays.
    if (isAvailable() && hasIndex(m_info->kinds, kind))
        change([kind](TriggerInputSettings& s) { s.kind = kind; });
}

bool TriggerInputs::isAvailable(const TriggerInput&) const
{
    return true;
}

bool TriggerInputs::isAvailableEx(const TriggerInput&, int32_t) const
{
    return false;
}

bool TriggerInputs::isTriggered(const TriggerInput&) const
{
    return false;
}

} // namespace Morvak
