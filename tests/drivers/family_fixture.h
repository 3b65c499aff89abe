// A family's capability record and twin, built as its driver builds them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "drivers/families.h"
#include "morvak_core.h"

namespace Morvak::TestFamilies {

struct ScopeFamily {
    const char* name;
    OscilloscopeCapabilityBuilder builder;
    OscilloscopeVerifyCreator creator;
    uint32_t productId;
    std::size_t channels;
};

inline const std::vector<ScopeFamily>& scopeFamilies()
{
    static const std::vector<ScopeFamily> families {
        {"QJ2", QJ2::buildCapabilitiesQJ2, QJ2::createVerifyQJ2, 13, 2},
        {"QJ9", QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 15, 4},
        {"QP2", QP2::buildCapabilitiesQP2, QP2::createVerifyQP2, 18, 1},
        {"QJ6", QJ6::buildCapabilitiesQJ6, QJ6::createVerifyQJ6, 22, 2},
        {"QJ6x3", QJ6::buildCapabilitiesQJ6, QJ6::createVerifyQJ6, 33, 3},
        {"QJ3", QJ3::buildCapabilitiesQJ3, QJ3::createVerifyQJ3, 24, 4},
        {"QJ3slow", QJ3::buildCapabilitiesQJ3, QJ3::createVerifyQJ3, 32, 4},
        {"QT960", QT960::buildCapabilitiesQT960, QT960::createVerifyQT960, 19, 1},
    };
    return families;
}

// The record lives in the object, so the twin's pointer stays valid while it exists.
struct Scope {
    explicit Scope(const ScopeFamily& family)
    {
        capabilities.channels.resize(family.channels);
        family.builder(capabilities, family.productId);
        verify = family.creator(&capabilities, family.productId);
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
