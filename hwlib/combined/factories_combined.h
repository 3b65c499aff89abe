// The factories of the combinations a host may make (cable QJ2/QJ9, wireless QJ6/QJ3), each
// building the combined hardware from a member list; null while a combination is not built.
// Tests set their own for the life of a ScopedCombinationFactories.
#pragma once

#include "core/runtime/exceptions.h"
#include "hardware/hardware_oscilloscope.h"

#include <memory>
#include <vector>

namespace Morvak {

using CombinedMembers = std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>;
using CombinedFactory = std::shared_ptr<AbstractHardwareOscilloscope> (*)(const CombinedMembers&);

struct CombinationFactories {
    CombinedFactory qj29 = nullptr;
    CombinedFactory wzcq = nullptr;
};

// The factories in force (any thread).
CombinationFactories combinationFactories();

// Replaces the factories for its life and puts the previous ones back at its end.
class ScopedCombinationFactories {
public:
    explicit ScopedCombinationFactories(CombinationFactories factories);
    ~ScopedCombinationFactories();
    ScopedCombinationFactories(const ScopedCombinationFactories&) = delete;
    ScopedCombinationFactories& operator=(const ScopedCombinationFactories&) = delete;

private:
    CombinationFactories m_previous;
};

} // namespace Morvak
