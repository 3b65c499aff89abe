// Exported functions of the device list, its entries and its host callbacks.
#include "api/devicelistexports.h"

#include "api/exportframe.h"
#include "combined/oscilloscopecombiner.h"
#include "core/runtime/handlelist.h"
#include "devicelist/devicelist.h"
#include "devicelist/devicelistcallbacks.h"
#include "devicelist/devicelistupdate.h"
#include "network/abstractnvlpserver.h"
#include "network/devicelistitem_nvsrv.h"
#include "network/nvlpmanager.h"
#include "network/wire/connection.h"
#include "usb/devicelist_usb.h"

#include "libmorvakhw.h"

namespace Morvak {

// The error kind is passed on as a number, so the values of ErrorKind must stay in step with the
// cases of errorKindToStatus. With kind 4 and code 10050, for example, the status becomes -10050,
// whatever fallback was given. The fallback lets each caller say what a missing value means when
// the entry itself has no error: a refusal for some, a normal answer for others.
void setItemErrorStatus(const AbstractDeviceListItem& item, int32_t fallback)
{
    const auto kind = item.getErrorKind();
    if (kind == AbstractDeviceListItem::ErrorKind::NONE)
        setStatus(fallback);
    else
        setStatus(errorKindToStatus(static_cast<uint32_t>(kind), item.getErrorCode()));
}

namespace {

// The refresh over the parts of the library context that feed the list.
class ContextUpdateSources : public DeviceListUpdateSources {
public:
    // Keeps only a reference, so the object must not outlive the pin on the context. The update
    // export meets this by creating it on the stack inside its body.
    explicit ContextUpdateSources(LibraryContext& context) : m_context(context) { }

    uint32_t rescanUsb() override { return m_context.getUsbDeviceWatcher()->update(); }
    bool networkAutoDetectEnabled() override { return m_context.getNVLPManager()->getAutoDetectEnabled(); }
    bool networkServerConnecting() override
    {
        // Answers true at the first server that is still connecting; no servers at all gives
        // false.
        NVLPServers& servers = m_context.getNVLPManager()->servers();
        const std::size_t count = servers.count();
        for (std::size_t i = 0; i < count; ++i) {
            auto server = servers.getByIndex(i);
            // The lookup may give no server for an index, and such an index is skipped. The shared
            // pointer keeps a found server alive while its status is read.
            if (server && server->getStatus() == AbstractNVLPServer::CONNECTING)
                return true;
        }
        return false;
    }
    void updateCombiner() override { m_context.getOscilloscopeCombiner()->update(); }
    void waitForUsbCreations(std::chrono::steady_clock::time_point deadline) override
    {
        m_context.getUsbDeviceWatcher()->waitForCreations(deadline);
    }

private:
    // Not owned; valid while the calling export holds its pin.
    LibraryContext& m_context;
};

// The server an entry belongs to: only entries of network servers have one.
std::shared_ptr<AbstractNVLPServer> serverOf(AbstractDeviceListItem& item)
{
    // Null has two sources, an entry that is not a network entry and a network entry without a
    // server. Callers treat both as "no server".
    auto* network = dynamic_cast<AbstractDeviceListItemNetwork*>(&item);
    return network ? network->getServer() : nullptr;
}

// An entry looked up by one of the device-list functions gets a handle.
uint32_t handleFor(LibraryContext& context, const DeviceList::ItemPtr& item, int32_t missingStatus)
{
    // The caller names the status for a missing entry, so that it tells the host which argument
    // was wrong: the index, the product id or the serial number.
    if (!item)
        return fail(missingStatus, uint32_t {0});
    // The handle list takes the shared pointer, and the host gets only the number. SUCCESS is set
    // after the add, so a failure there reaches the host as UNSUCCESSFUL and 0 through the frame.
    const uint32_t handle = context.getHandleList()->add(item);
    setStatus(Status::SUCCESS);
    return handle;
}

// A null function gives an empty callback, which is how a host takes its callback away again.
DeviceListCallbacks::Callback hostCallback(morvak_hw_devicelist_callback callback, void* data)
{
    if (!callback)
        return nullptr;
    // The data pointer is captured as it is and never looked into, so the host must keep what it
    // points to alive for as long as the callback can be called. The host function gets that
    // pointer as its first argument, ahead of the types and the serial number.
    return [callback, data](uint32_t deviceTypes, uint32_t serialNumber) {
        callback(data, deviceTypes, serialNumber);
    };
}

// The setter is a pointer to a member of DeviceListCallbacks, which lets the three exports below
// share the context check and the status and differ only in the event they name.
template <class Setter>
void setHostCallback(Setter setter, morvak_hw_devicelist_callback callback, void* data)
{
    withContext([&](LibraryContext& context) {
        (context.getDeviceListCallbacks()->*setter)(hostCallback(callback, data));
        setStatus(Status::SUCCESS);
    });
}

// SUCCESS is set before the body runs, so bodies below that return a plain value need no status of
// their own. For a body that takes two arguments the frame also passes the pinned context.
template <class Result, class Body>
Result withItem(uint32_t handle, Result failure, Body&& body)
{
    return withObject<AbstractDeviceListItem>(handle, failure, std::forward<Body>(body));
}

// A string getter of an entry: without an entry the buffer gets an empty string.
template <class Body>
uint32_t withItemString(uint32_t handle, char* buffer, uint32_t length, Body&& body)
{
    // An exception gives 0 without emptying the buffer; only a handle that the frame refuses does
    // that.
    return withObjectOr<AbstractDeviceListItem, uint32_t>(
        handle, [&] { return emptyStringOut(buffer, length); }, std::forward<Body>(body));
}

} // namespace

} // namespace Morvak

using namespace Morvak;

extern "C" MORVAK_HW_API void morvak_hw_devicelist_update(void)
{
    withContext([](LibraryContext& context) {
        // The sources live for this one refresh only. updateDeviceList decides which of them to
        // ask and in what order; this export just ties them to the context.
        ContextUpdateSources sources(context);
        updateDeviceList(*context.getDeviceList(), sources);
        setStatus(Status::SUCCESS);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_get_count(void)
{
    return withContext(uint32_t {0}, [](LibraryContext& context) {
        setStatus(Status::SUCCESS);
        return context.getDeviceList()->count();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_index(uint32_t index)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) {
        // An index is only good for the list as it stands now, since removals and refreshes change
        // it. The handle returned here names the entry itself and not its position.
        return handleFor(context, context.getDeviceList()->getByIndex(index), Status::INVALID_DEVICE_INDEX);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_product_id(uint32_t productId)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) {
        // Only one entry is returned, even when several devices in the list share the product id;
        // use the index or the serial number to reach a particular one.
        return handleFor(context, context.getDeviceList()->getByProductId(productId),
                         Status::INVALID_PRODUCT_ID);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_serial_number(uint32_t serialNumber)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) {
        return handleFor(context, context.getDeviceList()->getBySerialNumber(serialNumber),
                         Status::INVALID_DEVICE_SERIALNUMBER);
    });
}

extern "C" MORVAK_HW_API void morvak_hw_devicelist_remove_device(uint32_t serialNumber, uint8_t force)
{
    withContext([&](LibraryContext& context) {
        DeviceList& list = *context.getDeviceList();
        // The shared pointer keeps the entry alive through the checks and the removal, even if the
        // list drops it meanwhile.
        auto item = list.getBySerialNumber(serialNumber);
        // The order of the tests decides the status: an unknown serial number first, then an entry
        // that may not be removed, then one in use. Force lifts only the last of these, so an
        // entry that is not removable stays in the list even with force set.
        if (!item)
            setStatus(Status::INVALID_DEVICE_SERIALNUMBER);
        else if (!item->isRemovable())
            setStatus(Status::NOT_SUPPORTED);
        else if (!hostBool(force) && item->isInUse())
            setStatus(Status::UNSUCCESSFUL);
        else {
            list.remove(item);
            setStatus(Status::SUCCESS);
        }
    });
}

extern "C" MORVAK_HW_API void morvak_hw_devicelist_remove_unused_devices(void)
{
    withContext([](LibraryContext& context) {
        // Leaves the caller's previous status as it was.
        context.getDeviceList()->removeUnused();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_devicelist_get_usb_hotplug_detect_enabled(void)
{
    return withContext(false, [](LibraryContext& context) {
        setStatus(Status::SUCCESS);
        return context.getDeviceList()->getUsbHotplugDetectEnabled();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_devicelist_set_usb_hotplug_detect_enabled(uint8_t value)
{
    return withContext(false, [&](LibraryContext& context) {
        DeviceList& list = *context.getDeviceList();
        list.setUsbHotplugDetectEnabled(hostBool(value));
        setStatus(Status::SUCCESS);
        // The answer is read back from the list instead of repeating the argument, so the host
        // sees the setting that is in effect. False is also the failure value; the status tells
        // the two apart.
        return list.getUsbHotplugDetectEnabled();
    });
}

extern "C" MORVAK_HW_API void
morvak_hw_devicelist_set_callback_device_added(morvak_hw_devicelist_callback callback, void* data)
{
    // A new callback goes through the same setter as a null one, so setting one again passes the
    // new function and data pointer together.
    setHostCallback(&DeviceListCallbacks::setDeviceAddedCallback, callback, data);
}

extern "C" MORVAK_HW_API void
morvak_hw_devicelist_set_callback_device_removed(morvak_hw_devicelist_callback callback, void* data)
{
    setHostCallback(&DeviceListCallbacks::setDeviceRemovedCallback, callback, data);
}

extern "C" MORVAK_HW_API void
morvak_hw_devicelist_set_callback_device_can_open_changed(morvak_hw_devicelist_callback callback, void* data)
{
    setHostCallback(&DeviceListCallbacks::setDeviceCanOpenChangedCallback, callback, data);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_product_id(uint32_t handle)
{
    return withItem(handle, uint32_t {0}, [](AbstractDeviceListItem& item) -> uint32_t {
        // A product id of 0 is always NOT_SUPPORTED, even when the entry records an error; the
        // serial number getter does report that error.
        if (item.getProductId() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return item.getProductId();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name(uint32_t handle, char* buffer,
                                                                    uint32_t length)
{
    return withItemString(handle, buffer, length, [&](AbstractDeviceListItem& item) {
        // The full length is returned even if the text was cut. When name and suffix are both
        // empty the status is NOT_SUPPORTED and the buffer stays as it was.
        return copyStringsOut(item.getName(), item.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name_short(uint32_t handle, char* buffer,
                                                                          uint32_t length)
{
    return withItemString(handle, buffer, length, [&](AbstractDeviceListItem& item) {
        return copyStringsOut(item.getShortName(), item.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name_shortest(uint32_t handle, char* buffer,
                                                                             uint32_t length)
{
    return withItemString(handle, buffer, length, [&](AbstractDeviceListItem& item) {
        // Without the suffix, so entries that differ only in it read the same.
        return copyStringOut(item.getShortName(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_calibration_date(uint32_t handle)
{
    return withItem(handle, uint32_t {0}, [](AbstractDeviceListItem& item) -> uint32_t {
        // Tested in the stored form, where 0 means that there is no date.
        if (item.getCalibrationDate() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return calibrationDateToApi(item.getCalibrationDate());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_serial_number(uint32_t handle)
{
    return withItem(handle, uint32_t {0}, [](AbstractDeviceListItem& item) -> uint32_t {
        // The entry's own error, such as bad firmware, explains a missing serial number better
        // than NOT_SUPPORTED, which is kept for entries without an error. The 0 is returned either
        // way.
        if (item.getSerialNumber() == 0)
            setItemErrorStatus(item, Status::NOT_SUPPORTED);
        return item.getSerialNumber();
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_types(uint32_t handle)
{
    return withItem(handle, uint32_t {0}, [](AbstractDeviceListItem& item) -> uint32_t {
        const uint32_t types = item.getTypes();
        // No types is a valid answer for an entry without an error, hence SUCCESS as the fallback.
        // With an error recorded, the status tells the host why the entry offers nothing.
        if (types == 0)
            setItemErrorStatus(item, Status::SUCCESS);
        return types;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_devicelistitem_can_open(uint32_t handle, uint32_t deviceType)
{
    return withItem(handle, false, [&](AbstractDeviceListItem& item) -> bool {
        // Takes a mask with exactly one bit: 1 gives index 0 and 2 gives index 1, while 0 and 3
        // are refused with INVALID_DEVICE_TYPE.
        const uint8_t index = deviceTypeFromMask(deviceType);
        // The status is the failure signal here, because deviceTypeFromMask sets it on both of its
        // paths. No other call may come between the two, and the index must not be cast to a
        // DeviceType before this test.
        if (lastStatus() != Status::SUCCESS)
            return false;
        const auto type = static_cast<DeviceType>(index);
        // A type the entry does not have is a plain "no" with SUCCESS, unless the entry records an
        // error that explains it.
        if (!item.hasType(type)) {
            setItemErrorStatus(item, Status::SUCCESS);
            return false;
        }
        // An entry already opened as this type gives false with SUCCESS;
        // morvak_hw_devicelistitem_opened_by can then tell by whom.
        return !item.isOpened(type);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_opened_by(uint32_t handle, uint32_t deviceType,
                                                                     char* buffer, uint32_t length)
{
    return withItemString(handle, buffer, length, [&](AbstractDeviceListItem& item) -> uint32_t {
        const uint8_t index = deviceTypeFromMask(deviceType);
        // The frame empties the buffer only for a bad handle, so each refusal inside this body has
        // to do it itself.
        if (lastStatus() != Status::SUCCESS)
            return emptyStringOut(buffer, length);
        const auto type = static_cast<DeviceType>(index);
        if (!item.hasType(type)) {
            // Asking who opened a type the entry lacks is a wrong argument, so the fallback is
            // INVALID_VALUE here, where the can-open query uses SUCCESS.
            setItemErrorStatus(item, Status::INVALID_VALUE);
            return emptyStringOut(buffer, length);
        }
        // An empty text is a valid answer, so false is passed: the host gets an empty string, 0
        // and SUCCESS instead of NOT_SUPPORTED.
        return copyStringOut(item.getOpenedBy(type), buffer, length, false);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_devicelistitem_is_demo(uint32_t handle)
{
    return withItem(handle, false, [](AbstractDeviceListItem& item) { return item.isDemo(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_contained_serial_numbers(uint32_t handle,
                                                                                        uint32_t* buffer,
                                                                                        uint32_t count)
{
    return withItem(handle, uint32_t {0}, [&](AbstractDeviceListItem& item) -> uint32_t {
        // No list at all means that the entry does not contain other devices in this sense and
        // gives NOT_SUPPORTED. An empty list is a valid answer and gives 0 with SUCCESS.
        const auto serials = item.getContainedSerialNumbers();
        if (!serials)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        // The full count is returned whatever fits: with three serial numbers and room for two,
        // two are copied and 3 is returned. A null buffer just asks for the count.
        return copyListOut(*serials, buffer, count);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_devicelistitem_has_server(uint32_t handle)
{
    return withItem(handle, false, [](AbstractDeviceListItem& item) { return serverOf(item) != nullptr; });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_server(uint32_t handle)
{
    // The body takes the context as well, because the server needs a handle of its own in the
    // handle list. That handle is separate from the one of the entry.
    return withItem(handle, uint32_t {0},
                    [](AbstractDeviceListItem& item, LibraryContext& context) -> uint32_t {
                        auto server = serverOf(item);
                        if (!server)
                            return fail(Status::NOT_SUPPORTED, uint32_t {0});
                        const uint32_t serverHandle = context.getHandleList()->add(server);
                        setStatus(Status::SUCCESS);
                        return serverHandle;
                    });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_devicelistitem_get_ip_port(uint32_t handle)
{
    // A failure of the network library gives UNSUCCESSFUL and 0 through the frame.
    return withItem(handle, uint16_t {0}, [](AbstractDeviceListItem& item) -> uint16_t {
        const auto server = serverOf(item);
        if (!server)
            return fail(Status::NOT_SUPPORTED, uint16_t {0});
        const auto connection = server->getConnection();
        // A server without a connection gives port 0 and keeps SUCCESS; only an entry without a
        // server is NOT_SUPPORTED.
        return connection ? connection->remotePort() : 0;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_ip_address(uint32_t handle, char* buffer,
                                                                          uint32_t length)
{
    return withItemString(handle, buffer, length, [&](AbstractDeviceListItem& item) -> uint32_t {
        const auto server = serverOf(item);
        // A missing server and a missing connection are folded into one null, so both give
        // NOT_SUPPORTED and an empty string.
        const auto connection = server ? server->getConnection() : nullptr;
        if (!connection)
            return fail(Status::NOT_SUPPORTED, emptyStringOut(buffer, length));
        // Holding the connection by its own pointer means that the address is read from the same
        // connection that was tested.
        return copyStringOut(connection->remoteAddress(), buffer, length, true);
    });
}
