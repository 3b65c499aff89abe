// A combination of a test's own subclass (one that counts or holds what the library's class
// does), made as the library's factories make theirs: makeHardware, then afterConstruction.
#pragma once

#include "hardware/hardware.h"

#include <memory>
#include <utility>

namespace Morvak::Testing {

template <class Combination, class... Args>
std::shared_ptr<Combination> madeCombination(Args&&... args)
{
    auto combined = makeHardware<Combination>(std::forward<Args>(args)...);
    combined->afterConstruction();
    return combined;
}

} // namespace Morvak::Testing
