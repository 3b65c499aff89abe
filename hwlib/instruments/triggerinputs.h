// The trigger inputs of a device: one entry per description of the capability record.
#pragma once

#include "instruments/triggerlist.h"

#include <cstdint>

namespace Morvak {

class TriggerInputs;

// One trigger input.
class TriggerInput : public TriggerEntry<TriggerInputs, TriggerInputInfo, TriggerInputSettings> {
public:
    TriggerInput(TriggerInputs* owner, const TriggerInputInfo* info, uint16_t index);
    // The record a new entry starts with: disabled, the lowest kind it offers.
    static TriggerInputSettings initialSettings(const TriggerInputInfo& info);

    bool isAvailable() const;
    bool isAvailableEx(int32_t measureMode) const;
    bool isTriggered() const;

    // Unavailable inputs read as disabled, without kinds and with kind "none".
    bool getEnabled() const;
    void setEnabled(bool value);
    uint64_t getKinds() const;
    // The kinds in the given measure mode: only block mode (1) offers them.
    uint64_t getKindsEx(int32_t measureMode) const;
    int32_t getKind() const;
    // Stores the kind only when the input is available and supports it.
    void setKind(int32_t kind);
};

// Base of the front objects that have trigger inputs. The owner decides availability.
class TriggerInputs : public TriggerList<TriggerInput> {
public:
    TriggerInputs() = default;
    virtual ~TriggerInputs() = default;

    virtual bool isAvailable(const TriggerInput& input) const;
    virtual bool isAvailableEx(const TriggerInput& input, int32_t measureMode) const;
    virtual bool isTriggered(const TriggerInput& input) const;
};

} // namespace Morvak
