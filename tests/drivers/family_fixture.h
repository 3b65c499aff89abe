// A family's capability record and twin, built as its driver builds them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "declared_families.h"
#include "morvak_core.h"

namespace Morvak::TestFamilies {

using ScopeFamily = FamilyProduct;

// Every declared family's own product, and the variants whose twins differ: the QJ6 with three
// channels and the QJ3 with the slower ADC modes.
inline const std::vector<ScopeFamily>& scopeFamilies()
{
    static const std::vector<ScopeFamily> families = coveringEveryFamily({
        {"QJ2", "QJ2", 13, 2},
        {"QJ9", "QJ9", 15, 4},
        {"QP2", "QP2", 18, 1},
        {"QJ6", "QJ6", 22, 2},
        {"QJ6x3", "QJ6", 33, 3},
        {"QJ3", "QJ3", 24, 4},
        {"QJ3slow", "QJ3", 32, 4},
        {"QT960", "QT960", 19, 1},
    });
    return families;
}

// The record lives in the object, so the twin's pointer stays valid while it exists.
struct Scope {
    explicit Scope(const ScopeFamily& family)
    {
        capabilities = family.capabilities();
        verify = family.declaration().createVerify(&capabilities, family.productId);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    OscilloscopeCapabilities capabilities;
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> verify;
};

inline const ScopeFamily& family(const char* name)
{
    for (const auto& f : scopeFamilies())
        if (std::string_view(f.name) == name)
            return f;
    throw std::logic_error("no such family");
}

// Plenty of memory, so that the base rule's small-computer cap stays out of the way.
class PretendLargeMemory {
public:
    PretendLargeMemory() { morvak_core_test_set_physical_memory_size(uint64_t {64} << 30); }
    ~PretendLargeMemory() { morvak_core_test_clear_physical_memory_size(); }
    PretendLargeMemory(const PretendLargeMemory&) = delete;
    PretendLargeMemory& operator=(const PretendLargeMemory&) = delete;
};

} // namespace Morvak::TestFamilies
