// Exported functions of the library as a whole and of every object alike.
#include "core/api/exportframe.h"
#include "core/formats/spurcompensation.h"
#include "core/runtime/abstractdevice.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/librarycontext.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"
#include "network/abstractnvlpserver.h"
#include "usb/firmwarechoice.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace Morvak;

namespace {

const morvak_hw_version g_version = {1, 2, 5, 3, ""};

constexpr uint8_t g_config[22] = {0x7e, 0x83, 0xa3, 0x5c, 0x62, 0x13, 0xba, 0xc1, 0x00, 0x00, 0x02,
                                  0x01, 0x80, 0xd0, 0xc6, 0x23, 0x0a, 0x00, 0x00, 0x43, 0x3b, 0x80};

// A pointer array is preceded by a hidden slot that holds its length, so that set can check
// the index; the host sees a plain array of pointers.
constexpr uint32_t POINTER_ARRAY_MAX = 255;

// Steps back from the pointer the host holds to the start of the allocation. Only pointers
// returned by morvak_hw_pointerarray_new may come here, because the slot before any other pointer
// is not a length.
void** pointerArrayBase(morvak_hw_pointerarray array)
{
    return array - 1;
}

uint32_t pointerArrayLength(morvak_hw_pointerarray array)
{
    // The hidden slot holds a number stored in pointer form, so it is cast back to an integer and
    // must not be dereferenced.
    return uint32_t(reinterpret_cast<uintptr_t>(pointerArrayBase(array)[0]));
}

// Library-level commands of morvak_hw_object_io (handle 0); io result codes.
uint32_t libraryIo(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength)
{
    switch (id) {
    case 0x50: {
        // Open a listed instrument as an oscilloscope by serial number.
        if (!in || inLength != 4)
            return 4;
        uint32_t serialNumber;
        // The host's buffer carries no alignment promise for a uint32_t, hence a byte copy instead
        // of a cast pointer.
        std::memcpy(&serialNumber, in, 4);
        if (serialNumber == 0)
            return 4;
        if (!out || !outLength || *outLength < 4)
            return 5;
        return 1; // no listed instrument to open until the device list exists
    }
    case 0x10001:
        if (!in || inLength != 1)
            return 4;
        // This command produces no output, so either output argument is refused, and that happens
        // before the stored choice changes.
        if (out || outLength)
            return 5;
        // Any non-zero byte counts as true.
        fx3SecondFirmwareImage().exchange(*static_cast<const uint8_t*>(in) != 0);
        return 0;
    default:
        // Code 2 for an unknown id becomes NOT_SUPPORTED in morvak_hw_object_io.
        return 2;
    }
}

} // namespace

extern "C" MORVAK_HW_API void morvak_hw_init(void)
{
    exportCall([] { libraryInit(); });
}

extern "C" MORVAK_HW_API void morvak_hw_fini(void)
{
    exportCall([] { libraryFini(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_is_initialized(void)
{
    return exportCall(false, [] { return libraryIsInitialized(); });
}

extern "C" MORVAK_HW_API const morvak_hw_version* morvak_hw_get_version(void)
{
    // Points to static storage: the host must not free it. The call needs no initialised library
    // and leaves the status alone.
    return &g_version;
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_get_config(uint8_t* buffer, uint32_t length)
{
    // The copy is cut to the shorter of both sizes, while the return value is the full size
    // regardless. A null buffer therefore serves to ask for the size; a 10-byte buffer receives 10
    // bytes and the call still returns 22. Bytes of a longer buffer past the table stay untouched.
    if (buffer && length)
        std::memcpy(buffer, g_config, std::min<uint32_t>(length, sizeof g_config));
    return sizeof g_config;
}

extern "C" MORVAK_HW_API morvak_hw_pointerarray morvak_hw_pointerarray_new(uint32_t length)
{
    // Checked before the allocation, so 0 and 256 are refused and length + 1 cannot overflow.
    if (length < 1 || length > POINTER_ARRAY_MAX) {
        setStatus(Status::INVALID_VALUE);
        return nullptr;
    }
    // For length 3 this takes four slots: slot 0 for the length and slots 1 to 3 for the host. The
    // nothrow form matters because this function is not wrapped in exportCall, so an exception
    // from new would leave a C function.
    void** base = new (std::nothrow) void*[length + 1];
    if (!base) {
        setStatus(Status::UNSUCCESSFUL);
        return nullptr;
    }
    base[0] = reinterpret_cast<void*>(uintptr_t(length));
    // Entries the host never sets read as null.
    std::fill(base + 1, base + 1 + length, nullptr);
    setStatus(Status::SUCCESS);
    return base + 1;
}

extern "C" MORVAK_HW_API void morvak_hw_pointerarray_set(morvak_hw_pointerarray array, uint32_t index,
                                                         void* pointer)
{
    if (!array) {
        setStatus(Status::UNSUCCESSFUL);
        return;
    }
    // The hidden length bounds the index: with length 3, indexes 0 to 2 pass. A negative index
    // from the host arrives as a large unsigned number and is refused as well.
    if (index >= pointerArrayLength(array)) {
        setStatus(Status::INVALID_VALUE);
        return;
    }
    array[index] = pointer;
    setStatus(Status::SUCCESS);
}

extern "C" MORVAK_HW_API void morvak_hw_pointerarray_delete(morvak_hw_pointerarray array)
{
    // delete[] needs the address new[] returned, which is the hidden slot. Only the array goes;
    // the objects its entries point to are not touched. Null is accepted and also reports SUCCESS.
    if (array)
        delete[] pointerArrayBase(array);
    setStatus(Status::SUCCESS);
}

extern "C" MORVAK_HW_API void morvak_hw_do_adc_spur_compensation(double* data, uint64_t count,
                                                                 uint16_t offsetInterleave,
                                                                 uint16_t gainInterleave)
{
    exportCall([&] { adcSpurCompensation(data, count, offsetInterleave, gainInterleave); });
}

extern "C" MORVAK_HW_API bool morvak_hw_object_io(uint32_t handle, uint32_t id, const void* in,
                                                  uint32_t inLength, void* out, uint32_t* outLength)
{
    return exportCall(false, [&] {
        // The pin lives until the body returns, so it covers both the lookup and the io call.
        ContextPin context;
        if (!context) {
            setStatus(Status::LIBRARY_NOT_INITIALIZED);
            return false;
        }
        const bool inGiven = in != nullptr;
        const bool inLengthGiven = inLength != 0;
        const bool outGiven = out != nullptr || outLength != nullptr;
        // Input pointer and length must come together or not at all. Output is stricter: once
        // either argument is given, both must be, with a non-zero capacity. Passing outLength
        // alone to ask for a size is thus INVALID_VALUE.
        if (inGiven != inLengthGiven || (outGiven && (!out || !outLength || *outLength == 0))) {
            setStatus(Status::INVALID_VALUE);
            return false;
        }
        uint32_t result;
        if (handle == 0) {
            result = libraryIo(id, in, inLength, out, outLength);
        } else {
            auto object = getObject(context, handle);
            // getObject has already set the status that explains the failure.
            if (!object)
                return false;
            // The device test is a plain cast that sets no status; toServer sets one, which the
            // shared switch below overwrites after a completed io call.
            if (auto device = std::dynamic_pointer_cast<AbstractDevice>(object)) {
                result = uint32_t(device->io(id, in, inLength, out, outLength));
            } else if (auto server = toServer(object)) {
                result = uint32_t(server->io(id, in, inLength, out, outLength));
            } else {
                // Neither a device nor a server: toServer has left INVALID_HANDLE, which stands as
                // the result.
                return false;
            }
        }
        // Device, server and library commands share these result codes. Code 1 and any code not
        // listed end as UNSUCCESSFUL.
        switch (result) {
        case 0:
            setStatus(Status::SUCCESS);
            return true;
        case 2:
            setStatus(Status::NOT_SUPPORTED);
            break;
        case 3:
        case 4:
        case 5:
            setStatus(Status::INVALID_VALUE);
            break;
        default:
            setStatus(Status::UNSUCCESSFUL);
            break;
        }
        return false;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_object_close(uint32_t handle)
{
    exportCall([&] {
        ContextPin context;
        if (!context) {
            setStatus(Status::LIBRARY_NOT_INITIALIZED);
            return;
        }
        setStatus(context->getHandleList()->close(handle) ? Status::SUCCESS : Status::INVALID_HANDLE);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_object_is_removed(uint32_t handle)
{
    return exportCall(false, [&] {
        ContextPin context;
        auto object = getObject(context, handle);
        // False also covers a failed lookup; the host tells that apart from a present object by
        // the status getObject set.
        return object && object->isRemoved();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_object_get_interfaces(uint32_t handle)
{
    return exportCall(uint64_t(0), [&] {
        ContextPin context;
        auto object = getObject(context, handle);
        if (!object)
            return uint64_t(0);
        uint64_t interfaces = 0;
        // The tests are independent, so one object can collect several bits.
        if (toDevice(object))
            interfaces |= Interface::DEVICE;
        if (std::dynamic_pointer_cast<Oscilloscope>(object))
            interfaces |= Interface::OSCILLOSCOPE;
        if (std::dynamic_pointer_cast<Generator>(object))
            interfaces |= Interface::GENERATOR;
        if (toServer(object))
            interfaces |= Interface::SERVER;
        // A failed toDevice or toServer above leaves INVALID_HANDLE although the handle is good,
        // so the status is set again at the end.
        setStatus(Status::SUCCESS);
        return interfaces;
    });
}

extern "C" MORVAK_HW_API void
morvak_hw_object_set_event_callback(uint32_t handle, morvak_hw_event_callback callback, void* data)
{
    exportCall([&] {
        ContextPin context;
        auto object = toEventObject(getObject(context, handle));
        if (!object)
            return;
        // The null test comes first because a lambda wrapped around a null function pointer would
        // look like a set callback and crash when called. The data pointer is kept as given, so
        // the host must keep its target alive while the callback is in place.
        if (callback)
            object->setEventCallback(
                [callback, data](Event event, uint32_t value) { callback(data, uint32_t(event), value); });
        else
            object->setEventCallback(nullptr);
    });
}
