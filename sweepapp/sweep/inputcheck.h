// The checks of the sweep inputs before a sweep starts, apart from the form so
// that they can be tested as a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quibrel {

// The user's request.
struct TGenerator {
    double dFmin = 0;      // Hz
    double dFmax = 0;      // Hz
    double dAmplitude = 0; // V
};

struct InputTexts {
    std::string fmin, fmax, amplitude, sweepSize;
};

// Runs every check in order and returns the message entries (langdef.h) of
// those that failed, in that order. A number field whose text does not convert
// is checked with its previous value. The request and the sweep size are taken
// only when every check passes; otherwise both stay as they were. The sweep
// size passes when it is a whole number inside the plan's limits
// (kMinSweepSize .. kMaxSweepSize, sweepplan.h). Equal end frequencies pass.
std::vector<int> CheckInputs(const InputTexts& texts, TGenerator& generator, uint32_t& sweepSize);

} // namespace quibrel
