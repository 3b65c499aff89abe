/*
 * Keeps the entries in a vector whose order carries meaning: the last element is the current one,
 * so storing appends while reading and clearing work at the back. A set works out the totals as if
 * the entry it replaces were gone, checks them against the limits and only then changes the table.
 * Expiry rebuilds its last-seen times from the addresses holding entries at that moment. Nothing
 * here locks, so callers must serialise access.
 */
#include "entries.h"

#include <algorithm>

namespace Nvsrv {

EntryTable::SetResult EntryTable::set(Wire::Entry entry, const std::string& address)
{
    if (entry.first.size() > m_limits.textBytes || entry.second.size() > m_limits.textBytes)
        return SetResult::TextTooLong;
    const auto replaced = std::find_if(m_entries.begin(), m_entries.end(),
                                       [&](const Stored& s) { return s.entry.first == entry.first; });
    // What the table and the address hold once the entry it replaces is gone.
    std::size_t count = m_entries.size();
    std::size_t bytes = m_bytes;
    std::size_t ofAddress = 0;
    std::size_t bytesOfAddress = 0;
    for (const Stored& s : m_entries)
        if (s.address == address) {
            ++ofAddress;
            bytesOfAddress += s.bytes();
        }
    // Without this an address at its limit of 32 could not update its own entry: 32 - 1 + 1
    // passes, while taking over another address's entry gives 33 and is Full.
    if (replaced != m_entries.end()) {
        --count;
        bytes -= replaced->bytes();
        if (replaced->address == address) {
            --ofAddress;
            bytesOfAddress -= replaced->bytes();
        }
    }
    // Must be read before the entry is moved from below.
    const std::size_t adding = entry.first.size() + entry.second.size();
    if (count + 1 > m_limits.total || bytes + adding > m_limits.bytes || ofAddress + 1 > m_limits.perAddress
        || bytesOfAddress + adding > m_limits.bytesPerAddress)
        return SetResult::Full;
    if (replaced != m_entries.end())
        m_entries.erase(replaced);
    m_entries.push_back({std::move(entry), address});
    m_bytes = bytes + adding;
    return SetResult::Stored;
}

std::size_t EntryTable::expire(const std::function<bool(const std::string&)>& hasSession,
                               Clock::time_point now)
{
    // The addresses holding entries: seen now when they have a session, first seen when they
    // come to hold one (an address sets its entries from a session of its own).
    std::map<std::string, Clock::time_point> seen;
    for (const Stored& s : m_entries) {
        if (seen.count(s.address))
            continue;
        const auto known = m_seen.find(s.address);
        seen[s.address] = hasSession(s.address) || known == m_seen.end() ? now : known->second;
    }
    m_seen.swap(seen);
    const std::size_t before = m_entries.size();
    // Runs before m_seen is pruned: at() relies on every stored address still having a time there.
    std::erase_if(m_entries, [&](const Stored& s) {
        if (now - m_seen.at(s.address) < m_limits.keep)
            return false;
        m_bytes -= s.bytes();
        return true;
    });
    std::erase_if(m_seen, [&](const auto& address) { return now - address.second >= m_limits.keep; });
    return before - m_entries.size();
}

std::vector<Wire::Entry> EntryTable::list() const
{
    std::vector<Wire::Entry> entries;
    entries.reserve(m_entries.size());
    for (const Stored& s : m_entries)
        entries.push_back(s.entry);
    return entries;
}

std::optional<Wire::Entry> EntryTable::current() const
{
    if (m_entries.empty())
        return std::nullopt;
    return m_entries.back().entry;
}

void EntryTable::clear()
{
    if (m_entries.empty())
        return;
    // The size has to be taken off while the entry still exists.
    m_bytes -= m_entries.back().bytes();
    m_entries.pop_back();
}

} // namespace Nvsrv
