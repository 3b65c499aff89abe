// The chunk ids the families' EEPROM calibration trees share (the root's form "EINS", the
// identity and record chunks, and the scope's and channels' lists and tables that several
// readers know; a reader keeps the ids of its family alone to itself), and the lookups of a chunk
// by its size.
#pragma once

#include "core/formats/iffchunk.h"

#include <cstdint>
#include <stdexcept>

namespace Morvak::CalibrationChunks {

inline constexpr uint32_t ID_EINS = IffChunk::makeId("EINS");
inline constexpr uint32_t ID_EIDT = IffChunk::makeId("EIDT");
inline constexpr uint32_t ID_CALD = IffChunk::makeId("CALD");
inline constexpr uint32_t ID_ESN = IffChunk::makeId("ESN ");
inline constexpr uint32_t ID_EVID = IffChunk::makeId("EVID");
inline constexpr uint32_t ID_EWAR = IffChunk::makeId("EWAR");
inline constexpr uint32_t ID_MDLN = IffChunk::makeId("MDLN");
inline constexpr uint32_t ID_PCBV = IffChunk::makeId("PCBV");
inline constexpr uint32_t ID_ESCP = IffChunk::makeId("ESCP");
inline constexpr uint32_t ID_ESFM = IffChunk::makeId("ESFM");
inline constexpr uint32_t ID_RLMB = IffChunk::makeId("RLMB");
inline constexpr uint32_t ID_DRMS = IffChunk::makeId("DRMS");
inline constexpr uint32_t ID_EFSG = IffChunk::makeId("EFSG");
inline constexpr uint32_t ID_EDMI = IffChunk::makeId("EDMI");
inline constexpr uint32_t ID_EDMA = IffChunk::makeId("EDMA");
inline constexpr uint32_t ID_ECHN = IffChunk::makeId("ECHN");
inline constexpr uint32_t ID_NUM = IffChunk::makeId("NUM ");
inline constexpr uint32_t ID_EGAI = IffChunk::makeId("EGAI");
inline constexpr uint32_t ID_EOFF = IffChunk::makeId("EOFF");
inline constexpr uint32_t ID_EOHM = IffChunk::makeId("EOHM");
inline constexpr uint32_t ID_EOH2 = IffChunk::makeId("EOH2");

// A required chunk of exactly `size` bytes; throws std::length_error when absent or of another size.
inline const IffChunk& required(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    if (chunk == nullptr || chunk->getSize() != size)
        throw std::length_error("Invalid size");
    return *chunk;
}

// An optional chunk of exactly `size` bytes; null when absent or of another size.
inline const IffChunk* exactly(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    return chunk != nullptr && chunk->getSize() == size ? chunk : nullptr;
}

// An optional chunk of `size` bytes or more; null when absent or shorter.
inline const IffChunk* atLeast(const IffChunk& list, uint32_t id, uint32_t size)
{
    const IffChunk* chunk = list.findChunk(id);
    return chunk != nullptr && chunk->getSize() >= size ? chunk : nullptr;
}

} // namespace Morvak::CalibrationChunks
