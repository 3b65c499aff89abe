/*
 * Turns handles into objects, internal result and error codes into host statuses, and texts, flags
 * and masks into the forms that cross the C interface. The templates of the header come here for
 * the handle lookup, then cast the object and run the export's body. Several helpers report
 * through the shared status as well as their return value, so a caller must read that status
 * before another call replaces it.
 */
#include "api/exportframe.h"

#include "core/runtime/handlelist.h"
#include "core/runtime/ioresult.h"
#include "devicelist/devicelistitem.h"
#include "network/abstractnvlpserver.h"
#include "network/devicelistitem_nvsrv.h"

#include <bit>
#include <cstring>

namespace Morvak {

std::shared_ptr<AbstractRefCountObject> Detail::lookUpHandle(LibraryContext& context, uint32_t handle)
{
    return context.getHandleList()->get(handle);
}

std::shared_ptr<AbstractNVLPServer> toServer(std::shared_ptr<AbstractRefCountObject> object)
{
    // A network entry is accepted in place of its server. A null object fails this cast too and
    // goes on to castObject, which leaves the status alone.
    if (auto* item = dynamic_cast<AbstractDeviceListItemNetwork*>(object.get())) {
        std::shared_ptr<AbstractNVLPServer> server = item->getServer();
        setStatus(server ? Status::SUCCESS : Status::INVALID_HANDLE);
        return server;
    }
    return castObject<AbstractNVLPServer>(std::move(object));
}

bool setIoResultStatus(uint32_t result)
{
    switch (result) {
    case IoResult::DONE:
        setStatus(Status::SUCCESS);
        return true;
    case IoResult::UNKNOWN_ID:
        setStatus(Status::NOT_SUPPORTED);
        return false;
    case IoResult::SERVER_ERROR:
    case IoResult::BAD_ARGUMENTS:
    case IoResult::BAD_OUTPUT:
        setStatus(Status::INVALID_VALUE);
        return false;
    default:
        setStatus(Status::UNSUCCESSFUL);
        return false;
    }
}

uint32_t copyStringOut(std::string_view text, char* buffer, uint32_t length, bool emptyIsUnsupported)
{
    return copyStringsOut(text, {}, buffer, length, emptyIsUnsupported);
}

uint32_t copyStringsOut(std::string_view first, std::string_view second, char* buffer, uint32_t length,
                        bool emptyIsUnsupported)
{
    // Both texts must be empty for this path; a suffix without a name is still copied.
    if (first.empty() && second.empty()) {
        if (emptyIsUnsupported)
            setStatus(Status::NOT_SUPPORTED);
        else if (buffer && length)
            buffer[0] = 0;
        return 0;
    }
    if (buffer && length) {
        std::memset(buffer, 0, length);
        const std::size_t firstCopy = std::min<std::size_t>(first.size(), length);
        if (firstCopy)
            std::memcpy(buffer, first.data(), firstCopy);
        // Guards the unsigned subtraction below, which would wrap for a first text longer than the
        // buffer. With "abc", "defg" and length 5, the buffer first gets "abcde", the terminator
        // then makes it "abcd", and 7 is returned.
        if (first.size() < length) {
            const std::size_t secondCopy = std::min<std::size_t>(second.size(), length - first.size());
            if (secondCopy)
                std::memcpy(buffer + first.size(), second.data(), secondCopy);
        }
        buffer[length - 1] = 0;
    }
    return uint32_t(first.size() + second.size());
}

std::vector<bool> toBoolVector(uint16_t count, const uint8_t* values, uint16_t valueCount)
{
    std::vector<bool> result(count, false);
    if (values) {
        // Missing values stay false and surplus ones are ignored.
        const uint16_t n = std::min(count, valueCount);
        for (uint16_t i = 0; i < n; ++i)
            result[i] = values[i] != 0;
    }
    return result;
}

std::string stringFromBuffer(const char* text, uint32_t maxLength)
{
    if (!text)
        return {};
    // The bounded length means that the text needs no zero byte within maxLength.
    return std::string(text, strnlen(text, maxLength));
}

uint8_t deviceTypeFromMask(uint32_t mask)
{
    if (!isSingleBitMask(mask, static_cast<unsigned>(DeviceType::GENERATOR))) {
        setStatus(Status::INVALID_DEVICE_TYPE);
        // An index beyond both device types; callers test the status before they use it.
        return 3;
    }
    setStatus(Status::SUCCESS);
    return uint8_t(maskToIndex(mask));
}

uint32_t calibrationDateToApi(uint32_t stored)
{
    // For example, 0x11223344 has the low half 0x3344, which swaps to 0x4433, and the result is
    // 0x44331122.
    const uint32_t low = stored & 0xFFFF;
    const uint32_t high = stored >> 16;
    const uint32_t swappedLow = ((low & 0xFF) << 8) | (low >> 8);
    return (swappedLow << 16) | high;
}

uint64_t connectorTypeToMask(uint32_t connectorType)
{
    // The range is tested before the shift, because type 0 would shift by a wrapped, far too large
    // count.
    return connectorType >= 1 && connectorType <= 3 ? uint64_t(1) << (connectorType - 1) : 0;
}

uint64_t dataRawTypeToMask(uint32_t dataRawType)
{
    return dataRawType >= 1 && dataRawType <= 10 ? uint64_t(1) << (dataRawType - 1) : 0;
}

uint8_t tenaxilStateToApi(uint8_t state)
{
    return state == 1 || state == 2 ? state : 0;
}

int32_t errorKindToStatus(uint32_t errorKind, uint32_t code)
{
    switch (errorKind) {
    case 0:
        return Status::SUCCESS;
    case 1:
        return Status::INVALID_FIRMWARE;
    case 2:
        return Status::INVALID_EEPROM;
    case 3:
        return Status::INVALID_QJ63_COMBINED_DEVICE;
    case 4:
        // Codes from 10001 on are passed to the host negated, so 10001 becomes -10001; smaller
        // ones share a single status.
        return code < 10001 ? Status::INITIALIZATION_FAILED : static_cast<int32_t>(0u - code);
    default:
        return Status::UNSUCCESSFUL;
    }
}

int32_t networkErrorToStatus(uint16_t code)
{
    return code == 5 ? Status::OBJECT_GONE : Status::UNSUCCESSFUL;
}

} // namespace Morvak
