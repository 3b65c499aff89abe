// What trigger inputs and outputs share: an entry per description of the capability record that
// points at its owner, its description and its settings record, and the owner's list of entries
// built from the descriptions.
#pragma once

#include "core/samples/bitmask.h"
#include "hardware/triggerrecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Morvak {

// One entry: `Owner` decides what the entry's description alone cannot (availability, what a
// change or a manual trigger does). All three pointees outlive the entry.
template <class OwnerT, class InfoT, class SettingsT>
class TriggerEntry {
public:
    using Owner = OwnerT;
    using Info = InfoT;
    using Settings = SettingsT;

    uint32_t getId() const { return m_info->id; }
    const std::string& getName() const { return m_info->name; }

protected:
    TriggerEntry(Owner* owner, const Info* info, Settings* settings)
        : m_owner(owner), m_info(info), m_settings(settings)
    {
        *m_settings = Settings {};
    }

    Owner* m_owner;
    const Info* m_info;
    Settings* m_settings;
};

// The entries of one owner. `Owner` derives from this list (it is the list), so the entries it
// builds point at it.
template <class Entry>
class TriggerList {
public:
    TriggerList(const TriggerList&) = delete;
    TriggerList& operator=(const TriggerList&) = delete;

    // Builds one entry per description and one settings record per entry, replacing what was there
    // before. The builder reserves both vectors, so they never move while entries are added;
    // `settings` must not grow afterwards: the entries point into it.
    void build(const std::vector<typename Entry::Info>& infos,
               std::vector<typename Entry::Settings>& settings)
    {
        m_entries.clear();
        settings.clear();
        m_entries.reserve(infos.size());
        settings.reserve(infos.size());
        auto* owner = static_cast<typename Entry::Owner*>(this);
        for (const typename Entry::Info& info : infos) {
            settings.emplace_back();
            m_entries.emplace_back(owner, &info, &settings.back());
        }
    }

    uint16_t getCount() const { return static_cast<uint16_t>(m_entries.size()); }
    // Null when the index is not below the count.
    Entry* get(uint16_t index) { return index < m_entries.size() ? &m_entries[index] : nullptr; }
    const Entry* get(uint16_t index) const { return index < m_entries.size() ? &m_entries[index] : nullptr; }

protected:
    TriggerList() = default;
    ~TriggerList() = default;

private:
    std::vector<Entry> m_entries;
};

} // namespace Morvak
