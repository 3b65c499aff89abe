// The sweep's records, kept by the sweep model: the frequency plan and run
// state, the results per point, and the last record of each channel.
#pragma once

#include <array>
#include <cstdint>

namespace quibrel {

inline constexpr std::size_t kPlanLength = 100000;

// One channel's record (a point uses samples 0 .. 2099).
using DArray = std::array<float, 100001>;

struct TSweep {
    std::array<double, kPlanLength> dFrequency {};
    bool bInitialised = false;
    bool bStop = false;
    uint32_t dwCurrentIndex = 0;
    bool bLinError = false;
    bool bLinErrorNotShown = true;
    bool bModeReglage = false;
};

struct TBode {
    std::array<double, 2> dSens {20.0, 20.0};
    std::array<double, kPlanLength> dLogGain {}, dLinGain {}, dRefLogGain {}, dRefLinGain {};
    // An invalid phase (no crossing found) is NaN.
    std::array<double, kPlanLength> dRadPhase {}, dDegPhase {}, dRefRadPhase {}, dRefDegPhase {};
    int nIndiceDerniereMesure = 0;
    int nIndiceFinal = 0;
};

} // namespace quibrel
