// The input of a calibration target as the chunk tree it stands for: parsed from an exact-size
// copy (so that a read past the input is reported), or null when it is larger than an EEPROM
// holds (64 KiB) or the parser refuses it.
#pragma once

#include "core/formats/iffchunk.h"
#include "exact_copy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace MorvakFuzz {

inline std::unique_ptr<Morvak::IffChunk> parsedChunkTree(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFu)
        return nullptr;
    const auto bytes = exactCopy(data, size);
    try {
        return std::unique_ptr<Morvak::IffChunk>(
            Morvak::IffChunk::parse(bytes.get(), static_cast<uint32_t>(size)));
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

} // namespace MorvakFuzz
