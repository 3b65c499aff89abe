// The trigger inputs of a device: one entry per description of the capability record.
#pragma once

#include "core/runtime/triggerrecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvak {

class TriggerInputs;

// One trigger input. Points into the owner, the description and the settings record; all
// three outlive the entry (the builder reserves the vectors so that they never move).
class TriggerInput {
public:
    TriggerInput(TriggerInputs* owner, const TriggerInputInfo* info, TriggerInputSettings* settings);

    bool isAvailable() const;
    bool isAvailableEx(int32_t measureMode) const;
    bool isTriggered() const;

    uint32_t getId() const { return m_info->id; }
    const std::string& getName() const { return m_info->name; }

    // Unavailable inputs read as disabled, without kinds and with kind "none".
    bool getEnabled() const;
    void setEnabled(bool value);
    uint64_t getKinds() const;
    // The kinds in the given measure mode: only block mode (1) offers them.
    uint64_t getKindsEx(int32_t measureMode) const;
    int32_t getKind() const;
    // Stores the kind only when the input is available and supports it.
    void setKind(int32_t kind);

private:
    TriggerInputs* m_owner;
    const TriggerInputInfo* m_info;
    TriggerInputSettings* m_settings;
};

// Base of the front objects that have trigger inputs. The owner decides availability.
class TriggerInputs {
public:
    TriggerInputs() = default;
    TriggerInputs(const TriggerInputs&) = delete;
    TriggerInputs& operator=(const TriggerInputs&) = delete;
    virtual ~TriggerInputs() = default;

    virtual bool isAvailable(const TriggerInput& input) const;
    virtual bool isAvailableEx(const TriggerInput& input, int32_t measureMode) const;
    virtual bool isTriggered(const TriggerInput& input) const;

    // Builds one entry per description and one settings record per entry, replacing what
    // was there before. `settings` must not grow afterwards: the entries point into it.
    void build(const std::vector<TriggerInputInfo>& infos, std::vector<TriggerInputSettings>& settings);

    uint16_t getCount() const { return static_cast<uint16_t>(m_inputs.size()); }
    // Null when the index is not below the count.
    TriggerInput* get(uint16_t index);
    const TriggerInput* get(uint16_t index) const;

private:
    std::vector<TriggerInput> m_inputs;
};

} // namespace Morvak
