/*
 * Stores the settings of a device's trigger outputs and reports changes to the owner through
 * virtual calls. build() makes a record and an entry for each description; later a setter updates
 * the record and calls settingsChanged(), while trigger() passes on the output's id. The base
 * class ignores changes and refuses triggers, so a derived owner overrides both to act on them.
 */
#include "core/runtime/triggeroutputs.h"

namespace Morvak {

namespace {

// Index of the lowest set bit among bits 0..5, or "none".
int32_t firstEvent(uint64_t events)
{
    for (int32_t i = 0; i < TriggerOutputSettings::EVENT_NONE; ++i)
        if (events & (uint64_t {1} << i))
            return i;
    return TriggerOutputSettings::EVENT_NONE;
}

} // namespace

TriggerOutput::TriggerOutput(TriggerOutputs* owner, const TriggerOutputInfo* info,
                             TriggerOutputSettings* settings)
    : m_owner(owner), m_info(info), m_settings(settings)
{
    // Written directly rather than through the setters, so build() causes no settingsChanged()
    // calls.
    m_settings->enabled = false;
    m_settings->event = firstEvent(m_info->events);
}

void TriggerOutput::setEnabled(bool value)
{
    if (m_settings->enabled == value)
        return;
    // The store comes first so that the owner, handed this output, reads the new value.
    m_settings->enabled = value;
    m_owner->settingsChanged(*this);
}

void TriggerOutput::setEvent(int32_t event)
{
    // The range test keeps the shift defined for any value a caller passes.
    if (event < 0 || event >= 64)
        return;
    // With events 0x06 the default is 1; setEvent(2) is stored and reported, while setEvent(0) or
    // a second setEvent(2) does nothing.
    if (!(m_info->events & (uint64_t {1} << event)) || m_settings->event == event)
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
    // Unconditional, unlike the setters: it reports the current settings even when nothing
    // changed.
    m_owner->settingsChanged(*this);
}

void TriggerOutputs::settingsChanged(TriggerOutput&) { }

bool TriggerOutputs::trigger(uint32_t)
{
    return false;
}

void TriggerOutputs::build(const std::vector<TriggerOutputInfo>& infos,
                           std::vector<TriggerOutputSettings>& settings)
{
    m_outputs.clear();
    settings.clear();
    m_outputs.reserve(infos.size());
    settings.reserve(infos.size());
    for (const TriggerOutputInfo& info : infos) {
        settings.emplace_back();
        m_outputs.emplace_back(this, &info, &settings.back());
    }
}

TriggerOutput* TriggerOutputs::get(uint16_t index)
{
    return index < m_outputs.size() ? &m_outputs[index] : nullptr;
}

const TriggerOutput* TriggerOutputs::get(uint16_t index) const
{
    return index < m_outputs.size() ? &m_outputs[index] : nullptr;
}

} // namespace Morvak
