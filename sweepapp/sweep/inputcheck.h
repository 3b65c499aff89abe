// The checks of the sweep inputs before a sweep starts, apart from the form so
// that they can be tested as a table.
#pragma once

#include <cstdint>
#include <functional>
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
// keeps its previous value; the sweep size changes only when it is a whole
// number inside the plan's limits (kMinSweepSize .. kMaxSweepSize,
// sweepplan.h). With a linear sweep and a verify function (the
// generator's frequency verification), the two end frequencies, rounded to
// whole hertz as the linear plan asks for them, must verify to different
// positive values: the linear frequency axis divides by their difference.
std::vector<int> CheckInputs(const InputTexts& texts, TGenerator& generator, uint32_t& sweepSize, bool linear,
                             const std::function<double(double)>& verifyFrequency);

} // namespace quibrel
