// What every exported function shares: the boundary that no exception crosses, the steps from
// handle to typed object with their statuses, and the helpers for strings, lists and masks.
#pragma once

#include "core/runtime/librarycontext.h"
#include "core/runtime/object.h"
#include "core/runtime/status.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// The object named by the handle in the pinned context. No context: LIBRARY_NOT_INITIALIZED;
// handle 0 or unknown: INVALID_HANDLE; else SUCCESS.
std::shared_ptr<AbstractRefCountObject> getObject(const ContextPin& context, uint32_t handle);

// The simple casts: an empty input gives empty and leaves the status; a failed type test gives
// empty and INVALID_HANDLE; success gives the same object and SUCCESS.
template <class T>
std::shared_ptr<T> castObject(const std::shared_ptr<AbstractRefCountObject>& object)
{
    if (!object)
        return nullptr;
    auto result = std::dynamic_pointer_cast<T>(object);
    setStatus(result ? Status::SUCCESS : Status::INVALID_HANDLE);
    return result;
}

std::shared_ptr<EventObject> toEventObject(const std::shared_ptr<AbstractRefCountObject>& object);
std::shared_ptr<AbstractDevice> toDevice(const std::shared_ptr<AbstractRefCountObject>& object);
// The object itself when it is a server (a network item's server once items exist);
// none: empty and INVALID_HANDLE.
std::shared_ptr<AbstractNVLPServer> toServer(const std::shared_ptr<AbstractRefCountObject>& object);

// Copies text into a caller buffer of `length` bytes, always zero-terminated and zero-padded;
// returns the text's full length. Empty text: NOT_SUPPORTED when emptyIsUnsupported (buffer
// untouched), else an empty string.
uint32_t copyStringOut(std::string_view text, char* buffer, uint32_t length, bool emptyIsUnsupported = false);
// Two texts one after the other (a name and its suffix); returns the sum of their lengths.
uint32_t copyStringsOut(std::string_view first, std::string_view second, char* buffer, uint32_t length,
                        bool emptyIsUnsupported = false);

// Entry i is values[i] != 0 for i below both counts; the rest false.
std::vector<bool> toBoolVector(uint16_t count, const uint8_t* values, uint16_t valueCount);
// The text up to the first zero byte or maxLength; null gives an empty string.
std::string stringFromBuffer(const char* text, uint32_t maxLength);
// Exactly one of bits 0 and 1: SUCCESS and its index; else INVALID_DEVICE_TYPE and 3.
uint8_t deviceTypeFromMask(uint32_t mask);
// True when the mask has exactly one bit set whose index is at most maxValue.
bool isSingleBitMask(uint64_t mask, unsigned maxValue);
// Index of the one set bit of a mask that passed isSingleBitMask.
unsigned maskToIndex(uint64_t mask);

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
