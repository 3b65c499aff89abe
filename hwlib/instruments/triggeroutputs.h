// The trigger outputs of a device: one entry per description of the capability record.
#pragma once

#include "instruments/triggerlist.h"

#include <cstdint>

namespace Morvak {

class TriggerOutputs;

// One trigger output.
class TriggerOutput : public TriggerEntry<TriggerOutputs, TriggerOutputInfo, TriggerOutputSettings> {
public:
    TriggerOutput(TriggerOutputs* owner, const TriggerOutputInfo* info, uint16_t index);
    // The record a new entry starts with: disabled, the lowest event it offers.
    static TriggerOutputSettings initialSettings(const TriggerOutputInfo& info);

    uint64_t getEvents() const { return m_info->events; }

    bool getEnabled() const;
    int32_t getEvent() const;
    // Each setter tells the owner only when the stored value actually changed.
    void setEnabled(bool value);
    // Accepted only for an event the output supports.
    void setEvent(int32_t event);
    // Fires the manual event; false without asking the owner when another event is chosen.
    bool trigger();
    void notifySettingsChanged();
};

// Base of the front objects that have trigger outputs. The owner passes changed settings
// and manual triggers on to its hardware.
class TriggerOutputs : public TriggerList<TriggerOutput> {
public:
    TriggerOutputs() = default;

    virtual void settingsChanged(TriggerOutput& output);
    virtual bool trigger(uint32_t id);
    virtual ~TriggerOutputs() = default;
};

} // namespace Morvak
