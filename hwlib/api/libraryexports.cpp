// Exported functions of the library as a whole and of every object alike.
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "api/opendevicelistitem.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/ioresult.h"
#include "core/samples/spurcompensation.h"
#include "devicelist/devicelist.h"
#include "hardware/virtual_block_mode.h"
#include "instruments/abstractdevice.h"
#include "network/abstractnvlpserver.h"
#include "network/hardware_nvsrv.h"
#include "usb/firmwarechoice.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <cstring>

using namespace Morvak;

namespace {

const morvak_hw_version g_version = {1, 2, 5, 3, ""};

constexpr uint8_t g_config[22] = {0x7e, 0x83, 0xa3, 0x5c, 0x62, 0x13, 0xba, 0xc1, 0x00, 0x00, 0x02,
                                  0x01, 0x80, 0xd0, 0xc6, 0x23, 0x0a, 0x00, 0x00, 0x43, 0x3b, 0x80};

// A pointer array is preceded by a hidden slot that holds its length, so that set can check
// the index; the host sees a plain array of pointers.
constexpr uint32_t POINTER_ARRAY_MAX = 255;

void** pointerArrayBase(morvak_hw_pointerarray array)
{
    return array - 1;
}

uint32_t pointerArrayLength(morvak_hw_pointerarray array)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointerArrayBase(array)[0]));
}

// Opens the listed entry with that serial number as an oscilloscope, forced (it opens also
// when the entry is open already); the front object ignores hardware events. The handle goes
// to out.
uint32_t openOscilloscopeBySerial(LibraryContext& context, uint32_t serialNumber, void* out,
                                  uint32_t* outLength)
{
    const auto item = context.getDeviceList()->getBySerialNumber(serialNumber);
    if (!item || !item->hasType(DeviceType::OSCILLOSCOPE))
        return IoResult::NOT_AVAILABLE;
    const uint32_t handle = openDeviceListItem(item, DeviceType::OSCILLOSCOPE, true);
    std::memcpy(out, &handle, 4);
    *outLength = 4;
    return handle != 0 ? IoResult::DONE : IoResult::NOT_AVAILABLE;
}

// Library-level commands of morvak_hw_object_io (handle 0).
uint32_t libraryIo(LibraryContext& context, uint32_t id, const void* in, uint32_t inLength, void* out,
                   uint32_t* outLength)
{
    switch (id) {
    case MORVAK_HW_IO_OPEN_OSCILLOSCOPE_BY_SERIAL: {
        if (!in || inLength != 4)
            return IoResult::BAD_ARGUMENTS;
        uint32_t serialNumber;
        std::memcpy(&serialNumber, in, 4);
        if (serialNumber == 0)
            return IoResult::BAD_ARGUMENTS;
        if (!out || !outLength || *outLength < 4)
            return IoResult::BAD_OUTPUT;
        return openOscilloscopeBySerial(context, serialNumber, out, outLength);
    }
    case MORVAK_HW_IO_FX3_SECOND_FIRMWARE_IMAGE:
        if (!in || inLength != 1)
            return IoResult::BAD_ARGUMENTS;
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        fx3SecondFirmwareImage().exchange(hostBool(*static_cast<const uint8_t*>(in)));
        return IoResult::DONE;
    default:
        return IoResult::UNKNOWN_ID;
    }
}

// In and its length are both given or both absent; out and its length likewise, with a
// capacity that is not 0.
bool validIoArguments(const void* in, uint32_t inLength, const void* out, const uint32_t* outLength)
{
    const bool outGiven = out != nullptr || outLength != nullptr;
    return (in != nullptr) == (inLength != 0) && (!outGiven || (out && outLength && *outLength != 0));
}

} // namespace

extern "C" MORVAK_HW_API morvak_hw_status morvak_hw_get_last_status(void)
{
    return exportCall(morvak_hw_status(Status::UNSUCCESSFUL), [] { return lastStatus(); });
}

extern "C" MORVAK_HW_API const char* morvak_hw_get_last_status_str(void)
{
    return exportCall(static_cast<const char*>(""), [] { return statusText(); });
}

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
    return exportCall(&g_version, [] { return &g_version; });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_get_config(uint8_t* buffer, uint32_t length)
{
    return exportCall(uint32_t(sizeof g_config), [&] {
        if (buffer && length)
            std::memcpy(buffer, g_config, std::min<uint32_t>(length, sizeof g_config));
        return uint32_t(sizeof g_config);
    });
}

extern "C" MORVAK_HW_API morvak_hw_pointerarray morvak_hw_pointerarray_new(uint32_t length)
{
    return exportCall(morvak_hw_pointerarray(nullptr), [&]() -> morvak_hw_pointerarray {
        if (length < 1 || length > POINTER_ARRAY_MAX) {
            setStatus(Status::INVALID_VALUE);
            return nullptr;
        }
        void** base = new void*[length + 1];
        base[0] = reinterpret_cast<void*>(uintptr_t(length));
        std::fill(base + 1, base + 1 + length, nullptr);
        setStatus(Status::SUCCESS);
        return base + 1;
    });
}

extern "C" MORVAK_HW_API void morvak_hw_pointerarray_set(morvak_hw_pointerarray array, uint32_t index,
                                                         void* pointer)
{
    exportCall([&] {
        if (!array) {
            setStatus(Status::UNSUCCESSFUL);
            return;
        }
        if (index >= pointerArrayLength(array)) {
            setStatus(Status::INVALID_VALUE);
            return;
        }
        array[index] = pointer;
        setStatus(Status::SUCCESS);
    });
}

extern "C" MORVAK_HW_API void morvak_hw_pointerarray_delete(morvak_hw_pointerarray array)
{
    exportCall([&] {
        if (array)
            delete[] pointerArrayBase(array);
        setStatus(Status::SUCCESS);
    });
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
    return withContext(false, [&](LibraryContext& context) {
        if (!validIoArguments(in, inLength, out, outLength)) {
            setStatus(Status::INVALID_VALUE);
            return false;
        }
        if (handle == 0)
            return setIoResultStatus(libraryIo(context, id, in, inLength, out, outLength));
        auto object = objectFromHandle<AbstractRefCountObject>(&context, handle);
        if (!object)
            return false;
        if (auto* device = dynamic_cast<AbstractDevice*>(object.get()))
            return setIoResultStatus(uint32_t(device->io(id, in, inLength, out, outLength)));
        if (auto server = toServer(std::move(object)))
            return setIoResultStatus(uint32_t(server->io(id, in, inLength, out, outLength)));
        return false;
    });
}

namespace {

// The host closed its last handle of a front object whose call may still wait on a remote
// instrument: unless another front object shares that instrument, its waiting requests end now
// with a failure instead of at their time-outs (the call holds the object until it returns).
void endRemoteRequests(const std::shared_ptr<AbstractRefCountObject>& object)
{
    const auto* device = dynamic_cast<const AbstractDevice*>(object.get());
    if (!device)
        return;
    AbstractHardware* hardware = device->hardware().get();
    // A stream-only remote oscilloscope reaches its front through a virtual block mode.
    if (const auto* wrapper = dynamic_cast<const HardwareOscilloscopeVirtualBlockMode*>(hardware))
        hardware = wrapper->wrapped().get();
    auto* remote = dynamic_cast<AbstractHardwareNVSRV*>(hardware);
    if (remote && remote->frontCount() <= 1)
        remote->abortRequests();
}

} // namespace

extern "C" MORVAK_HW_API void morvak_hw_object_close(uint32_t handle)
{
    withContext([&](LibraryContext& context) {
        HandleList& handles = *context.getHandleList();
        std::shared_ptr<AbstractRefCountObject> gone;
        if (!handles.close(handle, gone)) {
            setStatus(Status::INVALID_HANDLE);
            return;
        }
        // The host's last handle of the object went: what the object still does (a notice already
        // on its way keeps it alive) is no longer the host's. Its requests waiting on a server end
        // (when no other owner keeps the object, its release ends its connection anyway), then its
        // event callback is cleared as the host's own clear would be: from outside every callback
        // this returns once no call of it runs, and none starts afterwards.
        if (gone) {
            if (gone.use_count() > 1)
                endRemoteRequests(gone);
            if (auto* events = dynamic_cast<EventObject*>(gone.get()))
                events->setEventCallback(nullptr);
        }
        gone.reset();
        setStatus(Status::SUCCESS);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_object_is_removed(uint32_t handle)
{
    // An instrument's handle is removed as soon as its instrument is, as its calls answer.
    return withObject<AbstractRefCountObject>(handle, false, [](AbstractRefCountObject& object) {
        const auto* device = dynamic_cast<const AbstractDevice*>(&object);
        return object.isRemoved() || (device && device->hardware()->isRemoved());
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_object_get_interfaces(uint32_t handle)
{
    return withObject<AbstractRefCountObject>(
        handle, uint64_t(0), [](AbstractRefCountObject& object) { return object.interfaces(); });
}

extern "C" MORVAK_HW_API void
morvak_hw_object_set_event_callback(uint32_t handle, morvak_hw_event_callback callback, void* data)
{
    withObject<EventObject>(handle, [&](EventObject& object) {
        if (callback)
            object.setEventCallback(
                [callback, data](Event event, uint32_t value) { callback(data, uint32_t(event), value); });
        else
            object.setEventCallback(nullptr);
    });
}
