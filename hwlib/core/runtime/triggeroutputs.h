// The trigger outputs of a device: one entry per description of the capability record.
#pragma once

#include "core/runtime/triggerrecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvak {

class TriggerOutputs;

// One trigger output. Points into the owner, the description and the settings record; all
// three outlive the entry.
class TriggerOutput {
public:
    TriggerOutput(TriggerOutputs* owner, const TriggerOutputInfo* info, TriggerOutputSettings* settings);

    uint32_t getId() const { return m_info->id; }
    const std::string& getName() const { return m_info->name; }
    uint64_t getEvents() const { return m_info->events; }

    bool getEnabled() const { return m_settings->enabled; }
    int32_t getEvent() const { return m_settings->event; }
    // Each setter tells the owner only when the stored value actually changed.
    void setEnabled(bool value);
    // Accepted only for an event the output supports.
    void setEvent(int32_t event);
    // Fires the manual event; false without asking the owner when another event is chosen.
    bool trigger();
    void notifySettingsChanged();

private:
    TriggerOutputs* m_owner;
    const TriggerOutputInfo* m_info;
    TriggerOutputSettings* m_settings;
};

// Base of the front objects that have trigger outputs. The owner passes changed settings
// and manual triggers on to its hardware.
class TriggerOutputs {
public:
    TriggerOutputs() = default;
    TriggerOutputs(const TriggerOutputs&) = delete;
    TriggerOutputs& operator=(const TriggerOutputs&) = delete;

    virtual void settingsChanged(TriggerOutput& output);
    virtual bool trigger(uint32_t id);
    virtual ~TriggerOutputs() = default;

    // Builds one entry per description and one settings record per entry, replacing what
    // was there before. `settings` must not grow afterwards: the entries point into it.
    void build(const std::vector<TriggerOutputInfo>& infos, std::vector<TriggerOutputSettings>& settings);

    uint16_t getCount() const { return static_cast<uint16_t>(m_outputs.size()); }
    // Null when the index is not below the count.
    TriggerOutput* get(uint16_t index);
    const TriggerOutput* get(uint16_t index) const;

private:
    std::vector<TriggerOutput> m_outputs;
};

} // namespace Morvak
