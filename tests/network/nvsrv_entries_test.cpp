// The server's entry table and its bounds over the table alone: each text, the number and the
// text bytes of the entries one address set and of all, what a set beyond them stores (nothing)
// and that a list reply stays within a control connection's reply room.
#include "entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Nvsrv::EntryLimits;
using Nvsrv::EntryTable;
using Nvsrv::Wire::Entry;
using Result = EntryTable::SetResult;

const EntryLimits SMALL {8, 3, 20, 5, 36};

Entry entry(std::string first, std::string second = "v")
{
    return {std::move(first), std::move(second), {}};
}

struct Set {
    const char* address;
    std::string first;
    std::string second;
    Result result;
};

struct EntriesCase {
    const char* name;
    std::vector<Set> sets;
    std::vector<std::string> listed; // the first texts, the current one last
};

TEST(EntryTable, EverySetBeyondABoundIsRefusedAndStoresNothing)
{
    const EntriesCase cases[] = {
        {"a text at the cap is stored, one byte more is refused",
         {{"a", "12345678", "v", Result::Stored},
          {"a", "123456789", "v", Result::TextTooLong},
          {"a", "k", "123456789", Result::TextTooLong}},
         {"12345678"}},
        {"an address's count: the fourth is refused, another address's is stored",
         {{"a", "1", "v", Result::Stored},
          {"a", "2", "v", Result::Stored},
          {"a", "3", "v", Result::Stored},
          {"a", "4", "v", Result::Full},
          {"b", "4", "v", Result::Stored}},
         {"1", "2", "3", "4"}},
        {"an address at its count replaces its own entry",
         {{"a", "1", "v", Result::Stored},
          {"a", "2", "v", Result::Stored},
          {"a", "3", "v", Result::Stored},
          {"a", "1", "w", Result::Stored}},
         {"2", "3", "1"}},
        {"an address's bytes: 20 of them, not 21",
         {{"a", "12345678", "12", Result::Stored},
          {"a", "1234567", "123", Result::Stored},
          {"a", "x", "", Result::Full},
          {"b", "x", "", Result::Stored}},
         {"12345678", "1234567", "x"}},
        {"the count of all: the sixth is refused whichever address sets it",
         {{"a", "1", "v", Result::Stored},
          {"a", "2", "v", Result::Stored},
          {"b", "3", "v", Result::Stored},
          {"b", "4", "v", Result::Stored},
          {"c", "5", "v", Result::Stored},
          {"c", "6", "v", Result::Full},
          {"d", "6", "v", Result::Full}},
         {"1", "2", "3", "4", "5"}},
        {"the bytes of all: 36 of them",
         {{"a", "aaaaaaaa", "12345678", Result::Stored},
          {"b", "bbbbbbbb", "12345678", Result::Stored},
          {"c", "1234", "1", Result::Full},
          {"c", "123", "1", Result::Stored},
          {"c", "4", "", Result::Full}},
         {"aaaaaaaa", "bbbbbbbb", "123"}},
        {"taking over another address's entry counts for the taker",
         {{"a", "1", "v", Result::Stored},
          {"b", "2", "v", Result::Stored},
          {"b", "3", "v", Result::Stored},
          {"b", "1", "w", Result::Stored},
          {"b", "4", "v", Result::Full},
          {"a", "4", "v", Result::Stored}},
         {"2", "3", "1", "4"}},
    };
    for (const EntriesCase& c : cases) {
        EntryTable table(SMALL);
        for (const Set& set : c.sets)
            EXPECT_EQ(table.set(entry(set.first, set.second), set.address), set.result)
                << c.name << ": " << set.address << " sets " << set.first;
        std::vector<std::string> listed;
        for (const Entry& e : table.list())
            listed.push_back(e.first);
        EXPECT_EQ(listed, c.listed) << c.name;
        std::size_t bytes = 0;
        for (const Entry& e : table.list())
            bytes += e.first.size() + e.second.size();
        EXPECT_EQ(table.bytes(), bytes) << c.name;
        EXPECT_LE(table.size(), SMALL.total) << c.name;
        EXPECT_LE(table.bytes(), SMALL.bytes) << c.name;
    }
}

TEST(EntryTable, TheCurrentEntryIsTheOneSetLastAndClearingFreesItsBytes)
{
    EntryTable table(SMALL);
    EXPECT_FALSE(table.current());
    ASSERT_EQ(table.set(entry("1", "abc"), "a"), Result::Stored);
    ASSERT_EQ(table.set(entry("2", "de"), "a"), Result::Stored);
    ASSERT_TRUE(table.current());
    EXPECT_EQ(table.current()->first, "2");
    table.clear();
    EXPECT_EQ(table.current()->first, "1");
    EXPECT_EQ(table.bytes(), 4u);
    table.clear();
    table.clear(); // nothing left: nothing happens
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.bytes(), 0u);
    // Cleared, the address may set as many as before.
    for (const char* first : {"1", "2", "3"})
        EXPECT_EQ(table.set(entry(first), "a"), Result::Stored);
}

// Filled to every bound the server has, the list reply (the whole table) stays within the bound
// the server holds below a control connection's reply room (checked where it replies).
TEST(EntryTable, AFullTableListsWithinAControlConnectionsRoom)
{
    const EntryLimits limits;
    EntryTable table(limits);
    const std::string text(limits.textBytes, 'x');
    std::size_t stored = 0;
    for (std::size_t address = 0; stored < limits.total + 10; ++address) {
        bool any = false;
        for (std::size_t i = 0; i < limits.perAddress; ++i) {
            const std::string first = std::to_string(address) + "/" + std::to_string(i);
            if (table.set(entry(first + text.substr(first.size()), text), std::to_string(address))
                == Result::Stored) {
                ++stored;
                any = true;
            }
        }
        if (!any)
            break;
    }
    EXPECT_LE(table.size(), limits.total);
    EXPECT_LE(table.bytes(), limits.bytes);
    const std::size_t reply = Nvsrv::Wire::entryList(table.list()).size();
    RecordProperty("entries", static_cast<int>(table.size()));
    RecordProperty("list_reply_bytes", static_cast<int>(reply));
    EXPECT_GT(table.size(), 0u);
    EXPECT_LE(reply, Nvsrv::entryListLimit(limits));
}

} // namespace

namespace {

// An address's entries go once it has had no session for the keep time, counted from the last
// moment it was seen with one; those of an address with a session stay however old.
TEST(EntryTable, TheEntriesOfAnAddressGoOnceItHasHadNoSessionForTheKeepTime)
{
    using namespace std::chrono_literals;
    using Clock = EntryTable::Clock;
    EntryLimits limits = SMALL;
    limits.keep = 10s;
    const Clock::time_point start(1000s);
    // What is asked of the table in turn: at `at`, with these addresses having a session.
    struct Step {
        std::chrono::seconds at;
        std::vector<std::string> withSession;
    };
    struct ExpireCase {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> listed; // after the last step
    };
    const ExpireCase cases[] = {
        {"every address still there", {{5s, {"a", "b"}}, {60s, {"a", "b"}}}, {"a1", "b1", "a2"}},
        {"an address that left just now keeps its entries",
         {{30s, {"a", "b"}}, {39s, {"b"}}},
         {"a1", "b1", "a2"}},
        {"an address gone for the keep time loses them", {{30s, {"a", "b"}}, {40s, {"b"}}}, {"b1"}},
        {"seen last when it left, not when it set",
         {{0s, {"b"}}, {9s, {"a", "b"}}, {18s, {"b"}}},
         {"a1", "b1", "a2"}},
        {"every address gone", {{10s, {}}}, {}},
    };
    for (const ExpireCase& c : cases) {
        EntryTable table(limits);
        // Both set at the start, from sessions of their own.
        table.expire([](const std::string&) { return true; }, start);
        ASSERT_EQ(table.set(entry("a1"), "a"), Result::Stored);
        ASSERT_EQ(table.set(entry("b1"), "b"), Result::Stored);
        ASSERT_EQ(table.set(entry("a2"), "a"), Result::Stored);
        table.expire([](const std::string&) { return true; }, start);
        for (const Step& step : c.steps)
            table.expire(
                [&](const std::string& address) {
                    return std::find(step.withSession.begin(), step.withSession.end(), address)
                        != step.withSession.end();
                },
                start + step.at);
        std::vector<std::string> listed;
        for (const Entry& e : table.list())
            listed.push_back(e.first);
        EXPECT_EQ(listed, c.listed) << c.name;
        std::size_t bytes = 0;
        for (const Entry& e : table.list())
            bytes += e.first.size() + e.second.size();
        EXPECT_EQ(table.bytes(), bytes) << c.name;
    }
}

} // namespace
