// What every exported function shares: the boundary that no exception crosses, the steps from
// handle to typed object with their statuses, and the helpers for strings, lists and masks.
#pragma once

#include "api/librarycontext.h"
#include "core/runtime/object.h"
#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "hardware/hardware.h"
#include "instruments/abstractdevice.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Morvak {

class AbstractDevice;
class AbstractNVLPServer;

// Runs the body of an exported function. Any exception that leaves it gives UNSUCCESSFUL and
// the failure value; the few exports that map particular exceptions catch those inside.
template <class Result, class Body>
Result exportCall(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        setStatus(Status::UNSUCCESSFUL);
        return failure;
    }
}

template <class Body>
void exportCall(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        setStatus(Status::UNSUCCESSFUL);
    }
}

// ---- Binding helpers: an export is its own logic inside one of these ----
//
// withContext: "needs the library context". Pins it for the call; none gives
// LIBRARY_NOT_INITIALIZED and the failure value.
// withObject<T>: "needs an object of type T from this handle". Pins the context and looks the
// handle up: no context gives LIBRARY_NOT_INITIALIZED; handle 0, an unknown handle or an object
// that is not a T gives INVALID_HANDLE; otherwise SUCCESS is set and the body runs with the
// object (and, when it asks for it, the pinned context). The object stays alive for the body.
// Both run inside exportCall, so an exception gives UNSUCCESSFUL and the failure value.

// The object named by the handle as a T, with the statuses above; empty on failure.
template <class T>
std::shared_ptr<T> objectFromHandle(LibraryContext* context, uint32_t handle);

// The common cast of a looked-up object: an empty input gives empty and leaves the status; a
// failed type test gives empty and INVALID_HANDLE; success gives the same object and SUCCESS.
template <class T>
std::shared_ptr<T> castObject(std::shared_ptr<AbstractRefCountObject> object)
{
    if (!object)
        return nullptr;
    T* typed = dynamic_cast<T*>(object.get());
    setStatus(typed ? Status::SUCCESS : Status::INVALID_HANDLE);
    if (!typed)
        return nullptr;
    return std::shared_ptr<T>(std::move(object), typed);
}

// The object itself when it is a server, a network entry's server, else the common cast's
// failure.
std::shared_ptr<AbstractNVLPServer> toServer(std::shared_ptr<AbstractRefCountObject> object);

namespace Detail {
std::shared_ptr<AbstractRefCountObject> lookUpHandle(LibraryContext& context, uint32_t handle);

// Calls body(object) or body(object, libraryContext), whichever the body takes.
template <class Body, class T>
decltype(auto) invokeWithObject(Body& body, T& object, LibraryContext& context)
{
    if constexpr (std::is_invocable_v<Body&, T&>)
        return body(object);
    else
        return body(object, context);
}
} // namespace Detail

template <class T>
std::shared_ptr<T> objectFromHandle(LibraryContext* context, uint32_t handle)
{
    if (!context) {
        setStatus(Status::LIBRARY_NOT_INITIALIZED);
        return nullptr;
    }
    std::shared_ptr<T> typed = castObject<T>(Detail::lookUpHandle(*context, handle));
    if (!typed)
        setStatus(Status::INVALID_HANDLE);
    return typed;
}

namespace Detail {
// Calls body(context) or, for a body that keeps the context beyond the call, body(pin).
template <class Body>
decltype(auto) invokeWithContext(Body& body, const ContextPin& pin)
{
    if constexpr (std::is_invocable_v<Body&, const ContextPin&>)
        return body(pin);
    else
        return body(*pin.get());
}
} // namespace Detail

template <class Result, class Body>
Result withContext(Result failure, Body&& body) noexcept
{
    return exportCall(failure, [&]() -> Result {
        ContextPin context;
        if (!context) {
            setStatus(Status::LIBRARY_NOT_INITIALIZED);
            return failure;
        }
        return Detail::invokeWithContext(body, context);
    });
}

template <class Body>
void withContext(Body&& body) noexcept
{
    exportCall([&] {
        ContextPin context;
        if (!context) {
            setStatus(Status::LIBRARY_NOT_INITIALIZED);
            return;
        }
        Detail::invokeWithContext(body, context);
    });
}

namespace Detail {
// Holds an object's call lock, when it has one, for the body of one exported call. To the
// thread-safety analysis it holds `object.callMutex()`, which front objects name as their
// m_callMutex (RETURN_CAPABILITY); a body that needs the lock by name asserts it
// (AbstractDevice::assertCallLockHeld).
class SCOPED_CAPABILITY CallGuard {
public:
    explicit CallGuard(AbstractRefCountObject& object) ACQUIRE(object.callMutex())
        : m_mutex(object.callMutex())
    {
        if (m_mutex)
            m_mutex->lock();
    }
    ~CallGuard() RELEASE()
    {
        if (m_mutex)
            m_mutex->unlock();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    RecursiveMutex* m_mutex;
};

// Whether a body runs under the object's call lock: every export, except the state queries
// that only read flags under the object's own lock (they must not wait behind a long call).
enum class Serialise { CALL, STATE_QUERY };

// An oscilloscope or generator whose instrument is removed (its own flag, or its instrument's,
// which a combination sets before the removal is signalled) refuses every call with
// OBJECT_GONE: it cannot measure, and settings or states it answered would belong to nothing.
// The device and object calls (identity, close, is_removed, the event callback) still answer.
template <class T>
bool refusedAsRemoved(T& object)
{
    if constexpr (std::is_base_of_v<AbstractDevice, T> && !std::is_same_v<AbstractDevice, T>) {
        const AbstractDevice& device = object;
        if (device.isRemoved() || device.hardware()->isRemoved()) {
            setStatus(Status::OBJECT_GONE);
            return true;
        }
    }
    return false;
}

// The common body of withObject and withObjectOr: `thrown` is what an exception gives.
template <class T, Serialise S = Serialise::CALL, class Result, class OnFailure, class Body>
Result withObjectImpl(uint32_t handle, Result thrown, OnFailure& onFailure, Body& body) noexcept
{
    return exportCall(thrown, [&]() -> Result {
        ContextPin context;
        const std::shared_ptr<T> object = objectFromHandle<T>(context.get(), handle);
        if (!object || refusedAsRemoved(*object))
            return onFailure();
        if constexpr (S == Serialise::STATE_QUERY) {
            return invokeWithObject(body, *object, *context.get());
        } else {
            // Released before the object: a close may have left this call the last owner.
            const CallGuard guard(*object);
            return invokeWithObject(body, *object, *context.get());
        }
    });
}
} // namespace Detail

// As withObject, with the failure value made by `onFailure()` (a string getter empties the
// caller's buffer); an exception gives Result{}.
template <class T, class Result, class OnFailure, class Body>
Result withObjectOr(uint32_t handle, OnFailure&& onFailure, Body&& body) noexcept
{
    return Detail::withObjectImpl<T>(handle, Result {}, onFailure, body);
}

template <class T, class Result, class Body>
Result withObject(uint32_t handle, Result failure, Body&& body) noexcept
{
    auto onFailure = [&] { return failure; };
    return Detail::withObjectImpl<T>(handle, failure, onFailure, body);
}

template <class T, class Body>
void withObject(uint32_t handle, Body&& body) noexcept
{
    exportCall([&] {
        ContextPin context;
        const std::shared_ptr<T> object = objectFromHandle<T>(context.get(), handle);
        if (!object || Detail::refusedAsRemoved(*object))
            return;
        const Detail::CallGuard guard(*object);
        Detail::invokeWithObject(body, *object, *context.get());
    });
}

// An export's refusal: the status for the host, the value it returns.
template <class R>
R fail(int32_t status, R value)
{
    setStatus(status);
    return value;
}

// The two value-changed rules of counts (doubles use setValueStatus). Each leaves the status
// untouched when the result equals the request.
// Clip/modify: VALUE_CLIPPED when the request lies above the maximum, else VALUE_MODIFIED.
template <class T>
void setClipModifyStatus(T result, T requested, T maximum)
{
    if (result == requested)
        return;
    setStatus(requested > maximum ? Status::VALUE_CLIPPED : Status::VALUE_MODIFIED);
}

// Count rule, setValueStatus for integers: VALUE_CLIPPED when the request lay outside [min, max]
// and the result inside, else VALUE_MODIFIED.
inline void setCountStatus(uint64_t result, uint64_t request, uint64_t min, uint64_t max)
{
    const bool requestInside = request >= min && request <= max;
    const bool resultInside = result >= min && result <= max;
    if (!requestInside && resultInside)
        setStatus(Status::VALUE_CLIPPED);
    else if (result != request)
        setStatus(Status::VALUE_MODIFIED);
}

// A host bool: one byte, 0 false and anything else true.
constexpr bool hostBool(uint8_t value)
{
    return value != 0;
}

// The status of an io result code, and whether the command was done.
bool setIoResultStatus(uint32_t result);

// The failure value of a refused string getter: an empty string in the caller's buffer when
// there is one, and 0.
inline uint32_t emptyStringOut(char* buffer, uint32_t length)
{
    if (buffer && length)
        buffer[0] = '\0';
    return 0;
}

// Copies text into a caller buffer of `length` bytes, always zero-terminated and zero-padded;
// returns the text's full length. Empty text: NOT_SUPPORTED when emptyIsUnsupported (buffer
// untouched), else an empty string.
uint32_t copyStringOut(std::string_view text, char* buffer, uint32_t length, bool emptyIsUnsupported = false);
// Two texts one after the other (a name and its suffix); returns the sum of their lengths.
uint32_t copyStringsOut(std::string_view first, std::string_view second, char* buffer, uint32_t length,
                        bool emptyIsUnsupported = false);

// Copies min(length, count) entries of the list when the caller gave an array; returns the
// full count.
template <class T>
uint32_t copyListOut(const std::vector<T>& list, T* array, uint32_t length)
{
    if (array && length != 0)
        std::copy_n(list.begin(), std::min<std::size_t>(length, list.size()), array);
    return static_cast<uint32_t>(list.size());
}

// Entry i is values[i] != 0 for i below both counts; the rest false.
std::vector<bool> toBoolVector(uint16_t count, const uint8_t* values, uint16_t valueCount);
// The text up to the first zero byte or maxLength; null gives an empty string.
std::string stringFromBuffer(const char* text, uint32_t maxLength);
// Exactly one of bits 0 and 1: SUCCESS and its index; else INVALID_DEVICE_TYPE and 3.
uint8_t deviceTypeFromMask(uint32_t mask);

// A setting chosen by a one-bit mask: a mask that is not one bit of index at most maxIndex gives
// INVALID_VALUE and leaves the setting; an index the object does not take gives INVALID_VALUE
// too. Returns the setting after the call as a Mask.
template <class Mask, class Set, class Get>
Mask setIndexFromMask(uint64_t mask, unsigned maxIndex, Set&& set, Get&& get)
{
    if (!isSingleBitMask(mask, maxIndex))
        return fail(Status::INVALID_VALUE, indexToMask<Mask>(get()));
    const auto index = static_cast<decltype(get())>(maskToIndex(mask));
    set(index);
    if (get() != index)
        setStatus(Status::INVALID_VALUE);
    return indexToMask<Mask>(get());
}

// Stored calibration date to its interface form: halves exchanged, the stored low half's
// bytes swapped.
uint32_t calibrationDateToApi(uint32_t stored);
// Connector type 1..3 to 1, 2, 4; else 0.
uint64_t connectorTypeToMask(uint32_t connectorType);
// Raw sample type 1..10 to 1 << (type - 1); else 0.
uint64_t dataRawTypeToMask(uint32_t dataRawType);
// 1 and 2 pass, anything else 0.
uint8_t tenaxilStateToApi(uint8_t state);
// Device-list item error kind and code to a status.
int32_t errorKindToStatus(uint32_t errorKind, uint32_t code);
// Error code of a server's error reply: 5 OBJECT_GONE, else UNSUCCESSFUL.
int32_t networkErrorToStatus(uint16_t code);

} // namespace Morvak
