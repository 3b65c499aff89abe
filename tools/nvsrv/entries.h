// The server's entry table (0x10A to 0x10D) with its bounds: what any client may make the server
// store, apart from any socket so that the bounds are held by tables. The peer keeps one under
// its lock and answers with what these functions say.
//
// A host reads an entry into a record of 84 bytes: two texts of at most 32 bytes and five
// values. Nothing a host sets needs more than a few dozen bytes, so each text is capped well
// above that, and the table is capped in number and in text bytes, per address (of the client
// that set an entry last) and in all. A set beyond a bound is refused with an error reply and
// stores nothing, and a list reply, which carries the whole table, stays far below the room a
// client's reply queue may hold. An address's entries do not outlive it: they go once it has had
// no session for `keep`, so addresses that filled the table and left do not keep it full.
#pragma once

#include "wire.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Nvsrv {

struct EntryLimits {
    std::size_t textBytes = 256;            // each of an entry's two texts
    std::size_t perAddress = 32;            // entries set last by one address
    std::size_t bytesPerAddress = 8u << 10; // their text bytes
    std::size_t total = 256;                // entries in all
    std::size_t bytes = 64u << 10;          // their text bytes
    // How long the entries of an address that has no session stay.
    std::chrono::steady_clock::duration keep = std::chrono::seconds(60);
};

// The most bytes a list reply may carry under `limits`: per entry its length prefix, two text
// length prefixes and five values, and the text bytes.
constexpr std::size_t entryListLimit(const EntryLimits& limits)
{
    return limits.total * (4 + 4 + 4 + 5 * 4) + limits.bytes;
}

class EntryTable {
public:
    enum class SetResult {
        Stored,
        TextTooLong, // a text beyond textBytes
        Full,        // beyond a bound on the number or the bytes, of the address or of all
    };

    using Clock = std::chrono::steady_clock;

    explicit EntryTable(EntryLimits limits = {}) : m_limits(limits) { }

    // Removes the entries of every address that has had no session for `keep`. `hasSession`
    // says whether an address has a session now; the peer asks before each use of the table and
    // whenever a session ends, with the ending one still counted, so that an address is seen to
    // the moment it leaves. Returns how many entries went.
    std::size_t expire(const std::function<bool(const std::string&)>& hasSession, Clock::time_point now);

    // Sets the entry of `entry.first` (replacing one of the same first text, whoever set it,
    // which then counts for `address`), as the current one. Nothing changes unless Stored.
    SetResult set(Wire::Entry entry, const std::string& address);
    // Every entry, the current one last.
    std::vector<Wire::Entry> list() const;
    // The current entry, none when the table is empty.
    std::optional<Wire::Entry> current() const;
    // Removes the current entry (nothing when there is none).
    void clear();

    std::size_t size() const { return m_entries.size(); }
    std::size_t bytes() const { return m_bytes; }

private:
    struct Stored {
        Wire::Entry entry;
        std::string address;
        std::size_t bytes() const { return entry.first.size() + entry.second.size(); }
    };
    const EntryLimits m_limits;
    std::vector<Stored> m_entries;
    std::size_t m_bytes = 0;
    // When each address holding entries was last seen with a session.
    std::map<std::string, Clock::time_point> m_seen;
};

} // namespace Nvsrv
