// libmorvak-m. Every loop is a plain indexed loop over __restrict pointers (or over one
// pointer for the in-place forms) so that GCC vectorises it at -O3; the checks that refuse
// bad arguments run once before the loop, never inside it.
#include "morvak_m.h"

#include "trace_hook.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Fills, converts, shifts and offsets arrays of samples owned by the caller, and finds their
// smallest and largest values. The exported C functions at the end fix an element type and hand
// over to the templates and loops above them: the arguments are checked once, then a tight loop
// does the work and a status comes back. The trace hook and the init count are the only state held
// between calls, and only init, fini and the hook setter touch them. The arithmetic reads neither,
// so it needs no prior init.
MorvakPlatform::TraceHook g_trace;
MorvakPlatform::InitCount g_initCount;

// True when the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
bool overlaps(const void* a, uint64_t aBytes, const void* b, uint64_t bBytes)
{
    // Compared as integers because C++ gives no specified order for pointers into unrelated
    // arrays. The ends are exclusive, so buffers that merely touch pass: with a at 100 for 16
    // bytes and b at 116, 116 < 116 is false.
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bBytes && pb < pa + aBytes;
}

// Checks shared by every destination/source function. inPlaceAllowed: destination ==
// source is accepted (element types must then be the same size).
template <typename D, typename S>
uint32_t checkBuffers(const D* destination, const S* source, uint64_t count, bool inPlaceAllowed)
{
    // Tested before the pointers, so that null buffers are accepted with a count of 0. Callers get
    // the same success status as for real work and must test count themselves before they touch
    // the buffers.
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    if (!destination || !source)
        return MORVAK_M_STATUS_NULL_POINTER;
    // Must come before the overlap test, which would refuse two identical ranges. The casts are
    // needed because D and S may be different types.
    if (inPlaceAllowed && static_cast<const void*>(destination) == static_cast<const void*>(source))
        return MORVAK_M_STATUS_SUCCESS;
    // count * size cannot wrap for a buffer that really exists; if a caller passes a
    // count that does, the overlap test is at worst conservative (it refuses).
    if (overlaps(destination, count * sizeof(D), source, count * sizeof(S)))
        return MORVAK_M_STATUS_OVERLAP;
    return MORVAK_M_STATUS_SUCCESS;
}

template <typename S>
void convertLoop(const S* __restrict source, float* __restrict destination, uint64_t count, float scale,
                 float offset)
{
    // An integer sample is rounded to float before the multiplication. A u8 sample of 200 with
    // scale 0.5 and offset -50 gives 50.
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]) * scale + offset;
}

// Stays in double until the final cast, so large samples keep their low digits through the offset:
// 16777217 with scale 1 and offset -16777216 gives 1, whereas an int32_t sample of that value goes
// through convertLoop, is first rounded to 16777216 and gives 0.
void convertLoopF64(const double* __restrict source, float* __restrict destination, uint64_t count,
                    double scale, double offset)
{
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i] * scale + offset);
}

template <typename S>
uint32_t convert(const S* source, float* destination, uint64_t count, float scale, float offset)
{
    // In-place is refused even where the element sizes match, such as int32_t to float, because
    // the loops below promise through __restrict that the two arrays are separate.
    const uint32_t status = checkBuffers(destination, source, count, false);
    if (status != MORVAK_M_STATUS_SUCCESS || count == 0)
        return status;
    // Chosen at compile time. The float scale and offset widen exactly to double when
    // convertLoopF64 is called.
    if constexpr (std::is_same_v<S, double>)
        convertLoopF64(source, destination, count, scale, offset);
    else
        convertLoop(source, destination, count, scale, offset);
    return MORVAK_M_STATUS_SUCCESS;
}

template <typename T>
uint32_t set(T* buffer, uint64_t count, T value)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    // Reached only with a count above 0, so a null buffer here is an error and not an empty fill.
    if (!buffer)
        return MORVAK_M_STATUS_NULL_POINTER;
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = value;
    return MORVAK_M_STATUS_SUCCESS;
}

// Needs bits below the width of T, which shift() ensures. Narrow types are promoted to int before
// shifting, and the cast drops what moved past the top: for uint8_t, 0x81 << 1 is 0x102 and is
// stored as 0x02.
template <typename T, bool Left>
void shiftLoop(T* __restrict destination, const T* __restrict source, uint64_t count, unsigned bits)
{
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = Left ? static_cast<T>(source[i] << bits) : static_cast<T>(source[i] >> bits);
}

// Has a single pointer because calling shiftLoop with equal pointers would break its __restrict
// promise and make the result undefined.
template <typename T, bool Left>
void shiftLoopInPlace(T* buffer, uint64_t count, unsigned bits)
{
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = Left ? static_cast<T>(buffer[i] << bits) : static_cast<T>(buffer[i] >> bits);
}

template <typename T, bool Left>
uint32_t shift(T* destination, const T* source, uint64_t count, uint32_t bits)
{
    const uint32_t status = checkBuffers(destination, source, count, true);
    if (status != MORVAK_M_STATUS_SUCCESS || count == 0)
        return status;
    // Covers both layouts, since the memset writes only the destination. For uint8_t, 7 still goes
    // to the loops and 8 gives zeros.
    if (bits >= 8 * sizeof(T)) {
        // Shifting by the width or more is undefined in C++; logically every bit leaves.
        std::memset(destination, 0, count * sizeof(T));
        return MORVAK_M_STATUS_SUCCESS;
    }
    if (destination == source)
        shiftLoopInPlace<T, Left>(destination, count, bits);
    else
        shiftLoop<T, Left>(destination, source, count, bits);
    return MORVAK_M_STATUS_SUCCESS;
}

// Requires separate arrays; morvak_m_addc_f64 sends equal pointers to addLoopInPlace instead.
void addLoop(double* __restrict destination, const double* __restrict source, uint64_t count, double value)
{
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = source[i] + value;
}

void addLoopInPlace(double* buffer, uint64_t count, double value)
{
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = buffer[i] + value;
}

void subLoop(double* __restrict destination, const double* __restrict source, uint64_t count, double value)
{
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = source[i] - value;
}

void subLoopInPlace(double* buffer, uint64_t count, double value)
{
    for (uint64_t i = 0; i < count; ++i)
        buffer[i] = buffer[i] - value;
}

// The minimum and maximum are reductions with a select, which GCC's loop vectoriser does not
// take on without -ffinite-math-only (and that would break the NaN rule). So this one loop
// spells out its lanes with GCC's generic vector types (no target intrinsics): four
// vectors of four lanes each, whose select GCC lowers to min/max instructions. A NaN
// sample fails both comparisons and so never enters a lane.
typedef float FloatLanes __attribute__((vector_size(16)));
// Must equal the vector size divided by the size of a float, 16 / 4. The initialiser of lo and the
// memcpy stride rely on it too, so a wider vector means changing all of them together.
constexpr uint64_t kLanes = 4;
constexpr uint64_t kVectors = 4;

// Keeps a running minimum and maximum in each of 16 lanes, folds the lanes into one pair, then
// handles the leftover samples one by one. If no sample enters, the results stay at +infinity and
// -infinity, which morvak_m_minmax_f32 uses to recognise that case.
void minmaxLoop(const float* values, uint64_t count, float& minimum, float& maximum)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    FloatLanes lo[kVectors];
    FloatLanes hi[kVectors];
    for (uint64_t k = 0; k < kVectors; ++k) {
        lo[k] = FloatLanes {inf, inf, inf, inf};
        hi[k] = -lo[k];
    }
    const uint64_t step = kLanes * kVectors;
    // Rounds down to whole blocks of 16: a count of 37 gives 32, leaving samples 32 to 36 to the
    // last loop.
    const uint64_t blocks = count / step * step;
    for (uint64_t i = 0; i < blocks; i += step) {
        for (uint64_t k = 0; k < kVectors; ++k) {
            FloatLanes v;
            // Copying avoids the 16-byte alignment that reading through a FloatLanes pointer would
            // assume; values need only be aligned as floats.
            std::memcpy(&v, values + i + kLanes * k, sizeof v);
            // The operand order carries the NaN rule: a false comparison keeps the old lane.
            // Written as lo[k] < v ? lo[k] : v, a NaN sample would be stored.
            lo[k] = v < lo[k] ? v : lo[k];
            hi[k] = v > hi[k] ? v : hi[k];
        }
    }
    float mn = inf;
    float mx = -inf;
    for (uint64_t k = 0; k < kVectors; ++k) {
        for (uint64_t j = 0; j < kLanes; ++j) {
            // Lanes that received no sample still hold an infinity, which cannot displace a real
            // value here.
            mn = lo[k][j] < mn ? lo[k][j] : mn;
            mx = hi[k][j] > mx ? hi[k][j] : mx;
        }
    }
    for (uint64_t i = blocks; i < count; ++i) {
        const float v = values[i];
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
    }
    minimum = mn;
    maximum = mx;
}

} // namespace

extern "C" {

uint32_t morvak_m_init(void)
{
    // Reported before counting, so a hook sees the call ahead of its effect. morvak_m_fini keeps
    // the same order.
    g_trace.report("morvak_m_init");
    g_initCount.up();
    return MORVAK_M_STATUS_SUCCESS;
}

uint32_t morvak_m_fini(void)
{
    g_trace.report("morvak_m_fini");
    g_initCount.down();
    return MORVAK_M_STATUS_SUCCESS;
}

void morvak_m_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}

// Returns string literals, which live as long as the program and must not be freed. Numbers
// without a case, such as 4 to 15, get the default text.
const char* morvak_m_status_str(uint32_t status)
{
    switch (status) {
    case MORVAK_M_STATUS_SUCCESS:
        return "Success";
    case MORVAK_M_STATUS_NULL_POINTER:
        return "Null pointer";
    case MORVAK_M_STATUS_OVERLAP:
        return "Overlapping buffers";
    case MORVAK_M_STATUS_INVALID_ARGUMENT:
        return "Invalid argument";
    case MORVAK_M_STATUS_STATE_MISMATCH:
        return "Trigger state of another search";
    case MORVAK_M_STATUS_OUT_OF_MEMORY:
        return "Out of memory";
    default:
        return "Unknown status";
    }
}

uint32_t morvak_m_convert_i8f32(const int8_t* source, float* destination, uint64_t count, float scale,
                                float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_i16f32(const int16_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_i32f32(const int32_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_i64f32(const int64_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_u8f32(const uint8_t* source, float* destination, uint64_t count, float scale,
                                float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_u16f32(const uint16_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_u32f32(const uint32_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_u64f32(const uint64_t* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_convert_f64f32(const double* source, float* destination, uint64_t count, float scale,
                                 float offset)
{
    return convert(source, destination, count, scale, offset);
}

uint32_t morvak_m_set_u8(uint8_t* buffer, uint64_t count, uint8_t value)
{
    return set(buffer, count, value);
}

uint32_t morvak_m_set_u16(uint16_t* buffer, uint64_t count, uint16_t value)
{
    return set(buffer, count, value);
}

uint32_t morvak_m_set_f32(float* buffer, uint64_t count, float value)
{
    return set(buffer, count, value);
}

uint32_t morvak_m_minmax_f32(const float* values, uint64_t count, float* minimum, float* maximum)
{
    // The result pointers are required even with a count of 0, because both are written in that
    // case too.
    if (!minimum || !maximum || (!values && count != 0))
        return MORVAK_M_STATUS_NULL_POINTER;
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    if (count != 0)
        minmaxLoop(values, count, mn, mx);
    // Any sample that is not NaN leaves mn <= mx, infinities included: a lone +infinity gives
    // +infinity for both. Only the untouched starting values are the wrong way round.
    if (mn > mx) { // nothing judged: no samples, or NaN only
        mn = std::numeric_limits<float>::quiet_NaN();
        mx = mn;
    }
    *minimum = mn;
    *maximum = mx;
    return MORVAK_M_STATUS_SUCCESS;
}

uint32_t morvak_m_shl_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint8_t, true>(destination, source, count, bits);
}

uint32_t morvak_m_shl_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint16_t, true>(destination, source, count, bits);
}

uint32_t morvak_m_shl_u32(uint32_t* destination, const uint32_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint32_t, true>(destination, source, count, bits);
}

uint32_t morvak_m_shl_u64(uint64_t* destination, const uint64_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint64_t, true>(destination, source, count, bits);
}

// The unsigned element type is what makes this shift logical: 0x80 >> 7 gives 1, with no copies of
// the top bit.
uint32_t morvak_m_shr_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint8_t, false>(destination, source, count, bits);
}

uint32_t morvak_m_shr_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint16_t, false>(destination, source, count, bits);
}

uint32_t morvak_m_shr_u32(uint32_t* destination, const uint32_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint32_t, false>(destination, source, count, bits);
}

uint32_t morvak_m_shr_u64(uint64_t* destination, const uint64_t* source, uint64_t count, uint32_t bits)
{
    return shift<uint64_t, false>(destination, source, count, bits);
}

uint32_t morvak_m_subc_f64(double* destination, const double* source, uint64_t count, double value)
{
    // Passing true admits destination == source, which is why the loop must be picked by comparing
    // the pointers below.
    const uint32_t status = checkBuffers(destination, source, count, true);
    if (status != MORVAK_M_STATUS_SUCCESS || count == 0)
        return status;
    if (destination == source)
        subLoopInPlace(destination, count, value);
    else
        subLoop(destination, source, count, value);
    return MORVAK_M_STATUS_SUCCESS;
}

uint32_t morvak_m_addc_f64(double* destination, const double* source, uint64_t count, double value)
{
    const uint32_t status = checkBuffers(destination, source, count, true);
    if (status != MORVAK_M_STATUS_SUCCESS || count == 0)
        return status;
    if (destination == source)
        addLoopInPlace(destination, count, value);
    else
        addLoop(destination, source, count, value);
    return MORVAK_M_STATUS_SUCCESS;
}

} // extern "C"
