#include "instruments/triggeroutputs.h"

namespace Morvak {

TriggerOutput::TriggerOutput(TriggerOutputs* owner, const TriggerOutputInfo* info,
                             TriggerOutputSettings* settings)
    : TriggerEntry(owner, info, settings)
{
    m_settings->event
        = lowestIndex(m_info->events, TriggerOutputSettings::EVENT_NONE, TriggerOutputSettings::EVENT_NONE);
}

void TriggerOutput::setEnabled(bool value)
{
    if (m_settings->enabled == value)
        return;
    m_settings->enabled = value;
    m_owner->settingsChanged(*this);
}

void TriggerOutput::setEvent(int32_t event)
{
    if (!hasIndex(m_info->events, event) || m_settings->event == event)
        return;
    m_settings->event = event;
    m_owner->settingsChanged(*this);
}

bool TriggerOutput::trigger()
{
    if (m_settings->event != TriggerOutputSettings::EVENT_MANUAL)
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
