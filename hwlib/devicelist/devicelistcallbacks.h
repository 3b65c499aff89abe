// Bridges the device list's notices to the host's three C callbacks.
#pragma once

#include "core/runtime/hostcallback.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>

namespace Morvak {

class DeviceList;

class DeviceListCallbacks {
public:
    // Called as (device-type mask, serial number).
    using Callback = std::function<void(uint32_t deviceTypes, uint32_t serialNumber)>;

    explicit DeviceListCallbacks(DeviceList& list);
    DeviceListCallbacks(const DeviceListCallbacks&) = delete;
    DeviceListCallbacks& operator=(const DeviceListCallbacks&) = delete;
    ~DeviceListCallbacks();

    // Each replaces the slot's function (empty clears it). No lock is held while a callback
    // runs; a setter waits for a running call of the old function unless it is called from
    // inside a host callback (HostCallback).
    void setDeviceAddedCallback(Callback callback);
    void setDeviceRemovedCallback(Callback callback);
    void setDeviceCanOpenChangedCallback(Callback callback);

private:
    struct Slot {
        HostCallback<uint32_t, uint32_t> callback;
        boost::signals2::scoped_connection connection;
    };

    DeviceList& m_list;
    Slot m_added;
    Slot m_removed;
    Slot m_canOpenChanged;
};

} // namespace Morvak
