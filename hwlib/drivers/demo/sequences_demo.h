// Recorded signal sequences played by the demo signal generator: serial lines, bus lines and
// bit streams as a demo instrument would have captured them. Each table is a list of
// (time, level) rows in fixed time units; a row's level holds until the next row's time, the
// last one until the period ends, then the sequence starts again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Morvak::Demo {

struct DemoSequenceEntry {
    uint32_t time; // in table units from the start of the period
    uint32_t level;
};

struct DemoSequenceTable {
    double periodSeconds;
    uint64_t periodUnits;
    uint64_t entryCount;
    uint64_t reserved;                      // 0
    std::vector<DemoSequenceEntry> entries; // entryCount rows, times from 0, never decreasing

    double unitsPerSecond() const { return static_cast<double>(periodUnits) / periodSeconds; }
};

enum class DemoSequence {
    TwoLine, // signal types 100 and 101: levels 0..3, bit 0 the line of 100, bit 1 that of 101
    A,       // 200, 300, 400: serial frames, levels 0 idle, 1 mark, 2 space
    B,       // 201
    C,       // 301: some frames at twice the bit rate
    D,       // 401: long idle cells and one row of zero length
    E,       // 700: 40-unit cells
    F,       // 800
    G,       // 500..502: bit stream, levels 0 and 1, 10 ns units
    H,       // 600..602: bit stream with short cells
};

// The table, built on first use (thread-safe) and never changed afterwards.
const DemoSequenceTable& demoSequenceTable(DemoSequence sequence);

// The demo pattern (demo signal type PATTERN): steps in units of 100 ns with levels 0 (low),
// 1 (middle) and any other value (high). The period is 119 units, not 120: the last step
// lasts 9 units.
struct DemoPatternEntry {
    uint32_t time;
    uint8_t level;
};
inline constexpr std::size_t DEMO_PATTERN_ENTRY_COUNT = 12;
extern constinit const std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> DemoPatternTable;
inline constexpr uint64_t DemoPatternPeriodUnits = 119;
inline constexpr double DemoPatternPeriodSeconds = 1.19e-5;

} // namespace Morvak::Demo
