// What trigger inputs and outputs share: an entry per description of the capability record that
// knows its owner, its description and the index of its settings record, and the owner's list of
// entries built from the descriptions.
#pragma once

#include "core/samples/bitmask.h"
#include "hardware/trigger_records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Morvak {

// One entry: `Owner` decides what the entry's description alone cannot (availability, what a
// change or a manual trigger does) and keeps the entry's settings record, which the entry reaches
// only through it (Owner::useRecord), so that the owner can guard it. Owner and description
// outlive the entry.
template <class OwnerT, class InfoT, class SettingsT>
class TriggerEntry {
public:
    using Owner = OwnerT;
    using Info = InfoT;
    using Settings = SettingsT;

    uint32_t getId() const { return m_info->id; }
    const std::string& getName() const { return m_info->name; }

protected:
    TriggerEntry(Owner* owner, const Info* info, uint16_t index)
        : m_owner(owner), m_info(info), m_index(index)
    {
    }

    // Runs `read` on the entry's record and returns its result.
    template <class Read>
    auto read(Read&& f) const
    {
        std::invoke_result_t<Read, const Settings&> result {};
        m_owner->useRecord(m_index, [&](Settings& record) { result = f(std::as_const(record)); });
        return result;
    }
    // Runs `change` on the entry's record.
    template <class Change>
    void change(Change&& f) const
    {
        m_owner->useRecord(m_index, [&](Settings& record) { f(record); });
    }

    Owner* m_owner;
    const Info* m_info;
    uint16_t m_index;
};

// The entries of one owner. `Owner` derives from this list (it is the list), so the entries it
// builds know it.
template <class Entry>
class TriggerList {
public:
    using Settings = typename Entry::Settings;

    TriggerList(const TriggerList&) = delete;
    TriggerList& operator=(const TriggerList&) = delete;

    // Builds one entry per description and one settings record per entry in `settings`, replacing
    // what was there before; the entries reach those records through useRecord.
    void build(const std::vector<typename Entry::Info>& infos, std::vector<Settings>& settings)
    {
        m_entries.clear();
        settings.clear();
        m_entries.reserve(infos.size());
        settings.reserve(infos.size());
        auto* owner = static_cast<typename Entry::Owner*>(this);
        for (const typename Entry::Info& info : infos) {
            settings.push_back(Entry::initialSettings(info));
            m_entries.emplace_back(owner, &info, static_cast<uint16_t>(m_entries.size()));
        }
    }

    uint16_t getCount() const { return static_cast<uint16_t>(m_entries.size()); }
    // Null when the index is not below the count.
    Entry* get(uint16_t index) { return index < m_entries.size() ? &m_entries[index] : nullptr; }
    const Entry* get(uint16_t index) const { return index < m_entries.size() ? &m_entries[index] : nullptr; }

    // Hands the settings record of entry `index` (one built into the owner's list) to `use`,
    // under whatever guards the owner's settings.
    virtual void useRecord(uint16_t index, const std::function<void(Settings&)>& use) = 0;

protected:
    TriggerList() = default;
    virtual ~TriggerList() = default;

private:
    std::vector<Entry> m_entries;
};

} // namespace Morvak
