// The generator family of the C interface, arbitrary waveform data: raw type and value range,
// data length and upload (float and raw words).
#include "api/generatorexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::GeneratorExports;

namespace {

// ---- waveform upload ----

template <class Upload>
void setDataCommon(uint32_t handle, const void* data, uint64_t count, const uint32_t* typeMask, Upload upload)
{
    withGenerator(handle, [&](Generator& g) {
        // The current signal type is the default; with a type mask, typeMaskValid overwrites it.
        int32_t type = g.getSignalType();
        // Pointer and count must agree: null with 0 passes and goes on to the upload, while null
        // with 16 or a real pointer with 0 is INVALID_VALUE.
        const bool pairValid = (data == nullptr) == (count == 0);
        if (typeMask) {
            if (!typeMaskValid(g, *typeMask, type) || !pairValid)
                return setStatus(Status::INVALID_VALUE);
            // Support is judged after the arguments in both branches, so a bad pointer and count
            // pair is reported as INVALID_VALUE even for a type that has no data.
            if (!Generator::hasData(type))
                return setStatus(Status::NOT_SUPPORTED);
        } else {
            if (!pairValid)
                return setStatus(Status::INVALID_VALUE);
            if (!Generator::hasData(type))
                return setStatus(Status::NOT_SUPPORTED);
        }
        // The callback does the actual store, which lets float and raw uploads share the checks
        // above and the status mapping below.
        switch (upload(g, type)) {
        case Generator::Upload::STORED:
            // The next test reads the settings record directly, which calls for the call lock to
            // be held.
            g.assertCallLockHeld();
            // If 1000 samples were sent and the record holds another length, the host learns of it
            // through VALUE_MODIFIED. A null upload asked for no length, so it is not compared.
            if (data != nullptr && count != g.settingsRecord().dataLength)
                setStatus(Status::VALUE_MODIFIED);
            break;
        // Raw uploads do not get here, since rawResult yields just STORED or REFUSED.
        case Generator::Upload::NON_FINITE:
            setStatus(Status::INVALID_VALUE);
            break;
        // Tells an instrument that cannot be controlled at present from one that can but did not
        // take the data.
        case Generator::Upload::REFUSED:
            setStatus(g.isControllable() ? Status::UNSUCCESSFUL : Status::NOT_CONTROLLABLE);
            break;
        }
    });
}

// Brings the bool of setDataRaw into the result type that setData already uses, so one switch
// serves both.
Generator::Upload rawResult(bool stored)
{
    return stored ? Generator::Upload::STORED : Generator::Upload::REFUSED;
}

} // namespace

// =============================================================================================
// Arbitrary waveform data

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_data(uint32_t handle)
{
    return has(handle, DATA);
}

// Returns false both for an invalid type mask and for a type without data; INVALID_VALUE in the
// status marks the first case.
extern "C" MORVAK_HW_API bool morvak_hw_generator_has_data_ex(uint32_t handle, uint32_t type)
{
    return hasEx(handle, type, DATA);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_data_raw_type(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) {
        const auto mask = uint32_t(dataRawTypeToMask(g.getDataRawType()));
        // An empty mask means there is no raw type to report, so the 0 comes back with
        // NOT_SUPPORTED.
        return mask == 0 ? fail(Status::NOT_SUPPORTED, mask) : mask;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_data_raw_value_range(uint32_t handle, uint64_t* min,
                                                                           uint64_t* zero, uint64_t* max)
{
    // There is no gate on the signal type: the raw range can be read while a type without data is
    // selected. Each pointer may be null on its own.
    withGenerator(handle, [&](Generator& g) {
        if (min)
            *min = g.getDataRawValueMin();
        if (zero)
            *zero = g.getDataRawValueZero();
        if (max)
            *max = g.getDataRawValueMax();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_min(uint32_t handle)
{
    // The failure value is 0 too, so a 0 alone does not tell a failed call from a minimum of 0.
    return withGenerator(handle, uint64_t(0), [](Generator& g) { return g.getDataRawValueMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_zero(uint32_t handle)
{
    return withGenerator(handle, uint64_t(0), [](Generator& g) { return g.getDataRawValueZero(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_max(uint32_t handle)
{
    return withGenerator(handle, uint64_t(0), [](Generator& g) { return g.getDataRawValueMax(); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_data_length_min_max_ex(uint32_t handle, uint32_t type,
                                                                             uint64_t* min, uint64_t* max)
{
    // NO_CHECK because the type mask is the sole argument that needs validating.
    minMaxEx(
        handle, type, min, max, NO_CHECK, DATA,
        [](const Generator& g, int32_t t) { return g.getDataLengthMin(t); },
        [](const Generator& g, int32_t t) { return g.getDataLengthMax(t); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_min(uint32_t handle)
{
    return getValue(handle, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLengthMin(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_max(uint32_t handle)
{
    return getValue(handle, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLengthMax(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length(uint32_t handle)
{
    return getValue(handle, uint64_t(0), DATA, [](const Generator& g) { return g.getDataLength(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length(uint32_t handle, uint64_t n)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        // Zero is refused before support is looked at, so it gives INVALID_VALUE under any signal
        // type.
        if (n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!Generator::hasData(g.getSignalType()))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = g.verifyDataLength(n);
        // Result and limits all refer to the current signal type, so the status compares like with
        // like.
        setCountStatus(result, n, g.getDataLengthMin(), g.getDataLengthMax());
        return result;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length_ex(uint32_t handle, uint64_t n,
                                                                            uint32_t type)
{
    return withGenerator(handle, uint64_t(0), [&](Generator& g) {
        int32_t t;
        // t has no value until typeMaskValid succeeds; the early return keeps it from being read
        // before that.
        if (!typeMaskValid(g, type, t) || n == 0)
            return fail(Status::INVALID_VALUE, uint64_t(0));
        if (!Generator::hasData(t))
            return fail(Status::NOT_SUPPORTED, uint64_t(0));
        const uint64_t result = g.verifyDataLength(n, t);
        setCountStatus(result, n, g.getDataLengthMin(t), g.getDataLengthMax(t));
        return result;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data(uint32_t handle, const float* data, uint64_t count)
{
    // The null type mask selects the branch for the current signal type. Capturing data and count
    // by reference is fine because the upload runs before this call returns.
    setDataCommon(handle, data, count, nullptr,
                  [&](Generator& g, int32_t t) { return g.setData(data, count, t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_ex(uint32_t handle, const float* data,
                                                              uint64_t count, uint32_t type)
{
    // Passes the address of the parameter itself, which lives until the call ends. A mask of 0 is
    // therefore still a given type, and an invalid one.
    setDataCommon(handle, data, count, &type,
                  [&](Generator& g, int32_t t) { return g.setData(data, count, t); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_raw(uint32_t handle, const void* data,
                                                               uint64_t count)
{
    setDataCommon(handle, data, count, nullptr,
                  [&](Generator& g, int32_t t) { return rawResult(g.setDataRaw(data, count, t)); });
}

extern "C" MORVAK_HW_API void morvak_hw_generator_set_data_raw_ex(uint32_t handle, const void* data,
                                                                  uint64_t count, uint32_t type)
{
    // The type is validated as for floats, but a raw upload can end only in STORED or REFUSED.
    setDataCommon(handle, data, count, &type,
                  [&](Generator& g, int32_t t) { return rawResult(g.setDataRaw(data, count, t)); });
}
