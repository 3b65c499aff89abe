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
};

} // namespace Morvak
