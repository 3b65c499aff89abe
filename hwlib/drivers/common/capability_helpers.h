// Small pieces the capability builders share.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "hardware/oscilloscope_records.h"

namespace Morvak::Drivers {

// Bytes per sample of a resolution: 1 up to 8 bits, else 2.
inline uint64_t bytesPerSample(uint8_t resolution)
{
    return resolution <= 8 ? 1 : 2;
}

// Stream record length limit derived from the first resolution: memory / (factor x bytes).
inline uint64_t streamRecordLengthMax(const OscilloscopeCapabilities& capabilities, uint64_t memory,
                                      uint64_t factor)
{
    const uint8_t first = capabilities.resolutions.empty() ? 8 : capabilities.resolutions.front();
    return memory / (factor * ((uint64_t {first} + 7) / 8));
}

// Per-kind trigger condition masks from {kind, mask} pairs; other kinds get 0.
struct KindConditions {
    uint32_t kind;
    uint32_t conditions;
};

inline std::array<uint32_t, TRIGGER_KIND_COUNT>
triggerConditions(std::initializer_list<KindConditions> entries)
{
    std::array<uint32_t, TRIGGER_KIND_COUNT> table {};
    for (const auto& e : entries)
        table[e.kind] = e.conditions;
    return table;
}

} // namespace Morvak::Drivers
