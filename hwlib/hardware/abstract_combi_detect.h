// Detector of the combination ports of a cable-combinable oscilloscope (ports 0 and 1).
#pragma once

#include <cstdint>

namespace Morvak {

class AbstractCombiDetect {
public:
    virtual ~AbstractCombiDetect() = default;
    virtual bool isEnabled() = 0;
    // A port index above 1 gives false.
    virtual bool detect(uint32_t index) = 0;
    virtual void setEnabled(bool enabled) = 0;
    // A port index above 1 is ignored.
    virtual void drive(uint32_t index, bool level) = 0;
    // Auxiliary control line index of the combining cable: released (true) or asserted
    // (false). An instrument driver sets its own detector's lines through this interface (the
    // QJ6 combine mode sets line 1) without knowing the detector's class; a detector without
    // such a line ignores it.
    virtual void setAuxLine(uint32_t /*index*/, bool /*released*/) { }
};

} // namespace Morvak
