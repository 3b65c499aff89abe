/*
 * Compares constant tables and firmware versions with values written out a second time here, so a
 * change to a table has to be made in both places. Range lists are checked by length, ends and
 * order, the clock setup write by write for each mode, and versions through their packed 64-bit
 * form and their compatibility rule.
 */
#include "hardware/static_tables.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Morvak;

namespace {

TEST(StaticTables, RangeListsAreAscendingWithTheirLengthsAndEnds)
{
    struct {
        const char* name;
        const std::vector<double>* list;
        std::size_t count;
        double first;
        double last;
    } const cases[] = {
        {"QJ2VoltRanges", &QJ2VoltRanges, 9, 0.2, 80},
        {"QJ9VoltRanges", &QJ9VoltRanges, 9, 0.2, 80},
        {"QP2VoltRanges", &QP2VoltRanges, 12, 0.2, 800},
        {"QT960VoltRanges", &QT960VoltRanges, 9, 2, 450},
        {"QJ6VoltRanges", &QJ6VoltRanges, 9, 0.2, 80},
        {"QJ6OhmRanges", &QJ6OhmRanges, 14, 100, 2'000'000},
        {"QJ6Channel3VoltRanges", &QJ6Channel3VoltRanges, 11, 0.2, 400},
        {"QJ6Channel3CurrentRanges", &QJ6Channel3CurrentRanges, 5, 0.02, 0.4},
        {"QJ6Channel3OhmRanges", &QJ6Channel3OhmRanges, 10, 100, 2'000'000},
        {"QJ3VoltRanges", &QJ3VoltRanges, 9, 0.2, 80},
        {"QJ3DifferentialOhmRanges", &QJ3DifferentialOhmRanges, 14, 100, 2'000'000},
        {"QJ3OhmRanges", &QJ3OhmRanges, 11, 1000, 2'000'000},
    };
    for (const auto& c : cases) {
        // The size has to be asserted first, because front() and back() are undefined on an empty
        // list.
        ASSERT_EQ(c.list->size(), c.count) << c.name;
        EXPECT_EQ(c.list->front(), c.first) << c.name;
        EXPECT_EQ(c.list->back(), c.last) << c.name;
        EXPECT_TRUE(std::is_sorted(c.list->begin(), c.list->end())) << c.name;
        // is_sorted accepts equal neighbours; finding no adjacent pair makes the order strictly
        // ascending.
        EXPECT_EQ(std::adjacent_find(c.list->begin(), c.list->end()), c.list->end()) << c.name;
    }
}

TEST(StaticTables, Qj6ClockSetupHasModes013Only)
{
    EXPECT_EQ(QJ6ClockSetupTable.count(2), 0u);
    // Three entries, together with the at() lookups of 0, 1 and 3 below, leave no room for another
    // mode.
    EXPECT_EQ(QJ6ClockSetupTable.size(), 3u);

    // Mode 0, 1, 3 differ in registers 0x33 and 0x36 only; register 0x33 changes bit 4 alone.
    const struct {
        int32_t mode;
        uint8_t reg33;
        uint8_t reg36;
    } modes[] = {{0, 0x10, 0x00}, {1, 0x00, 0x03}, {3, 0x00, 0x08}};
    const uint16_t registers[] = {0x33, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E};
    for (const auto& m : modes) {
        const auto& writes = QJ6ClockSetupTable.at(m.mode);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            // The index pairs each write with its register, so the order of the writes is checked
            // too.
            EXPECT_EQ(writes[i].reg, registers[i]) << m.mode << " " << i;
            // Index 7 is register 0x3B, which gets 0x01 in all three modes; indexes 0 and 2 are
            // the two that depend on the mode.
            const uint8_t value = i == 0 ? m.reg33 : i == 2 ? m.reg36 : i == 7 ? 0x01 : 0x00;
            EXPECT_EQ(writes[i].value, value) << m.mode << " " << i;
            EXPECT_EQ(writes[i].mask, i == 0 ? 0x10 : 0xFF) << m.mode << " " << i;
        }
    }
}

TEST(StaticTables, QorbitFirmwareVersions)
{
    // Each version number takes 16 bits with the major number on top, so this value reads 2, 0, 2,
    // 0.
    EXPECT_EQ(QorbitFirmwareVersion.toUInt64(), 0x0002000000020000u);
    EXPECT_EQ(Qorbit34FirmwareVersion.toUInt64(), 0x0001000000010000u);
    EXPECT_TRUE(QorbitFirmwareVersion.getSuffix().empty());
    // A later release of the same major and minor number satisfies it; another minor does not.
    EXPECT_TRUE(QorbitFirmwareVersion.isSatisfiedBy(Version(2, 0, 3, 0, std::string())));
    EXPECT_FALSE(QorbitFirmwareVersion.isSatisfiedBy(Version(2, 1, 2, 0, std::string())));
}

TEST(StaticTables, SharedEmptyListsAreEmpty)
{
    EXPECT_TRUE(EmptyFrequencyList.empty());
    EXPECT_TRUE(EmptyRangeList.empty());
    // The lists must be two separate objects, not two names for one.
    EXPECT_NE(&EmptyFrequencyList, &EmptyRangeList);
}

} // namespace
