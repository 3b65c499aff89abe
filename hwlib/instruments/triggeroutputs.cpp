/*
 * Stores the settings of trigger outputs and tells the owner when one of them changes. Setters
 * compare with the stored value first, so setting the same value again causes no notification. The
 * owner's base versions ignore changes and refuse manual triggers until a derived class overrides
 * them.
 */
#include "instruments/triggeroutputs.h"

namespace Morvak {

TriggerOutput::TriggerOutput(TriggerOutputs* owner, const TriggerOutputInfo* info, uint16_t index)
    : TriggerEntry(owner, info, index)
{
}

TriggerOutputSettings TriggerOutput::initialSettings(const TriggerOutputInfo& info)
{
    TriggerOutputSettings settings {};
    settings.event
        = lowestIndex(info.events, TriggerOutputSettings::EVENT_NONE, TriggerOutputSettings::EVENT_NONE);
    return settings;
}

bool TriggerOutput::getEnabled() const
{
    return read([](const TriggerOutputSettings& s) { return s.enabled; });
}

int32_t TriggerOutput::getEvent() const
{
    return read([](const TriggerOutputSettings& s) { return s.event; });
}

void TriggerOutput::setEnabled(bool value)
{
    if (getEnabled() == value)
        return;
    change([value](TriggerOutputSettings& s) { s.enabled = value; });
    // Comes after the record is written, so the owner finds the new value there.
    m_owner->settingsChanged(*this);
}

void TriggerOutput::setEvent(int32_t event)
{
    if (!hasIndex(m_info->events, event) || getEvent() == event)
        return;
    change([event](TriggerOutputSettings& s) { s.event = event; });
    m_owner->settingsChanged(*this);
}

bool TriggerOutput::trigger()
{
    // Only an output set to the manual event can be fired by hand; otherwise the owner is not
    // asked.
    if (getEvent() != TriggerOutputSettings::EVENT_MANUAL)
        return false;
    return m_owner->trigger(m_info->id);
}

void TriggerOutput::notifySettingsChanged()
{
    m_owner->settingsChanged(*this);
}

void TriggerOutputs::settingsChanged(TriggerOutput&) { }

bool TriggerOutputs::trigger(uint32_t)
{
    return false;
}

} // namespace Morvak
