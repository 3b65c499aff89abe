// The points a sweep may lose, one rule for Quibrel and its headless run. A point that times out
// (its trigger or data lost, a transfer of it failed) or whose ranges do not settle is left
// unmeasured and the sweep goes on; a transient fault costs the point it hits, or the next one
// when it hit that point's frequency change. A sweep that loses more has not measured the
// network: it is stopped once it does, with its reason, rather than crawling through every
// point's time-out and ending as if it were ready.
#pragma once

#include <cstdint>
#include <string>

namespace quibrel {

inline constexpr uint32_t kPointsASweepMayLose = 2;

// The points a sweep has passed, measured or lost.
struct PointTally {
    uint32_t measured = 0;
    uint32_t lost = 0;
};

// True once the sweep has lost more points than it may.
inline bool TooManyPointsLost(const PointTally& tally)
{
    return tally.lost > kPointsASweepMayLose;
}

// A text of the language tables with its "%1" and "%2" replaced by the numbers.
std::string WithNumbers(std::string text, uint32_t first, uint32_t second);

} // namespace quibrel
