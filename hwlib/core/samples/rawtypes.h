// Raw sample types: the word types instruments deliver and accept, their
// per-type constants, and in-place routines over raw sample buffers. All of
// it is stateless; nothing here allocates or locks.
#pragma once

#include <cstdint>
#include <vector>

namespace Morvak {

enum class DataRawType : uint32_t {
    INT8 = 1,
    INT16 = 2,
    INT32 = 3,
    INT64 = 4,
    UINT8 = 5,
    UINT16 = 6,
    UINT32 = 7,
    UINT64 = 8,
    FLOAT32 = 9,
    FLOAT64 = 10,
};

// The word type of a raw type, handed to the function visitRawType calls.
template <class T>
struct RawTypeTag {
    using type = T;
};

// Calls fn(RawTypeTag<T>{}) with T the word type of `type` (int8_t .. uint64_t, float, double)
// and returns its result, or `unknown` for a type outside 1..10. The one place where a raw type
// becomes a C++ type; callers that take only some types test T with `if constexpr`.
template <class R, class Fn>
R visitRawType(DataRawType type, R unknown, Fn&& fn)
{
    switch (type) {
    case DataRawType::INT8:
        return fn(RawTypeTag<int8_t> {});
    case DataRawType::INT16:
        return fn(RawTypeTag<int16_t> {});
    case DataRawType::INT32:
        return fn(RawTypeTag<int32_t> {});
    case DataRawType::INT64:
        return fn(RawTypeTag<int64_t> {});
    case DataRawType::UINT8:
        return fn(RawTypeTag<uint8_t> {});
    case DataRawType::UINT16:
        return fn(RawTypeTag<uint16_t> {});
    case DataRawType::UINT32:
        return fn(RawTypeTag<uint32_t> {});
    case DataRawType::UINT64:
        return fn(RawTypeTag<uint64_t> {});
    case DataRawType::FLOAT32:
        return fn(RawTypeTag<float> {});
    case DataRawType::FLOAT64:
        return fn(RawTypeTag<double> {});
    }
    return unknown;
}

// Per-type constants. Each returns 0 for a type outside its column: 1..10 for
// the size and the double limits, 1..8 for the integer limits, 5..8 (the
// unsigned types) for the zero offsets.
uint64_t dataRawTypeSize(uint32_t type);
int64_t dataRawTypeMin(uint32_t type);
uint64_t dataRawTypeMax(uint32_t type);
// The raw value that stands for zero volts: the middle of an unsigned type's range.
uint64_t dataRawTypeZeroOffset(uint32_t type);
double dataRawTypeZeroOffsetDouble(uint32_t type);
double dataRawTypeMinDouble(uint32_t type);
double dataRawTypeMaxDouble(uint32_t type);

// Clamps count samples in place: above max becomes max, else below min becomes
// min. Integer limits are taken in the type's width (callers pass limits that
// fit). Double limits are rounded half away from zero for integer types; a
// limit beyond the 64-bit range saturates to the type's own limit and a NaN
// limit leaves that side open. Float samples that are NaN stay NaN. Returns
// false, touching nothing, for an unknown type.
bool clampSamples(void* data, DataRawType type, uint64_t count, int64_t min, int64_t max);
bool clampSamples(void* data, DataRawType type, uint64_t count, double min, double max);

// Logical shifts of integer samples in place (signed words are shifted as
// unsigned: no sign extension). False for float and unknown types, or when the
// math library reports a failure.
bool shiftSamplesRight(void* data, DataRawType type, uint64_t count, uint8_t bits);
bool shiftSamplesLeft(void* data, DataRawType type, uint64_t count, uint8_t bits);

// Fits srcCount samples to dstCount by linear interpolation (UINT16 and
// FLOAT32; equal counts copy any type). Output i samples the source at
// i * srcCount / dstCount; positions past the last source sample hold it.
// False, with dst untouched, for a zero count or an unsupported type.
bool resampleLinear(DataRawType type, const void* src, uint64_t srcCount, void* dst, uint64_t dstCount);

uint64_t countTrue(std::vector<bool> const& values);

// The smallest power of two not below n; 1 below 2, and 1 above 2^31, where
// the answer does not fit.
uint32_t nextPowerOfTwo(uint32_t n);

} // namespace Morvak
