/*
 * Guards the stored settings of a device's trigger inputs by availability. build() pairs each
 * description with a fresh settings record, and the entry keeps pointers to both and to its owner.
 * Reading or writing a setting asks the owner's virtual isAvailable() before touching the record,
 * so a change of availability takes effect at once. Until build() has run, get() returns null for
 * every index.
 */
#include "core/runtime/triggerinputs.h"

namespace Morvak {

namespace {

// Index of the lowest set bit among bits 0..14, or "none".
int32_t firstKind(uint64_t kinds)
{
    for (int32_t i = 0; i < TriggerInputSettings::KIND_NONE; ++i)
        if (kinds & (uint64_t {1} << i))
            return i;
    return TriggerInputSettings::KIND_NONE;
}

} // namespace

TriggerInput::TriggerInput(TriggerInputs* owner, const TriggerInputInfo* info, TriggerInputSettings* settings)
    : m_owner(owner), m_info(info), m_settings(settings)
{
    m_settings->enabled = false;
    // The lowest supported kind becomes the default: kinds 0x0C (bits 2 and 3) selects 2.
    m_settings->kind = firstKind(m_info->kinds);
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
    // Unavailability hides the stored flag without clearing it, so the old value shows again once
    // the owner reports the input available.
    return isAvailable() && m_settings->enabled;
}

void TriggerInput::setEnabled(bool value)
{
    if (isAvailable())
        m_settings->enabled = value;
}

uint64_t TriggerInput::getKinds() const
{
    return isAvailable() ? m_info->kinds : 0;
}

uint64_t TriggerInput::getKindsEx(int32_t measureMode) const
{
    // Depends on the mode alone; the owner is not asked, so this can be non-zero while getKinds()
    // gives 0.
    return measureMode == 1 ? m_info->kinds : 0;
}

int32_t TriggerInput::getKind() const
{
    return isAvailable() ? m_settings->kind : TriggerInputSettings::KIND_NONE;
}

void TriggerInput::setKind(int32_t kind)
{
    // The range test keeps the shift defined for any value a caller passes.
    if (kind < 0 || kind >= 64)
        return;
    if (isAvailable() && (m_info->kinds & (uint64_t {1} << kind)))
        m_settings->kind = kind;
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

void TriggerInputs::build(const std::vector<TriggerInputInfo>& infos,
                          std::vector<TriggerInputSettings>& settings)
{
    m_inputs.clear();
    settings.clear();
    m_inputs.reserve(infos.size());
    // Reserving keeps emplace_back() from moving records whose addresses earlier entries already
    // hold.
    settings.reserve(infos.size());
    for (const TriggerInputInfo& info : infos) {
        settings.emplace_back();
        m_inputs.emplace_back(this, &info, &settings.back());
    }
}

TriggerInput* TriggerInputs::get(uint16_t index)
{
    return index < m_inputs.size() ? &m_inputs[index] : nullptr;
}

const TriggerInput* TriggerInputs::get(uint16_t index) const
{
    return index < m_inputs.size() ? &m_inputs[index] : nullptr;
}

} // namespace Morvak
