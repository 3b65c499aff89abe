// Bridges the device list's notices to the host's three C callbacks.
#pragma once

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <mutex>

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

    // Each replaces the slot's function (empty clears it); the old one is destroyed before
    // the setter returns. A callback runs with its slot's mutex held, so a setter waits for
    // a running call of the same kind, and must not be called from inside that callback.
    void setDeviceAddedCallback(Callback callback);
    void setDeviceRemovedCallback(Callback callback);
    void setDeviceCanOpenChangedCallback(Callback callback);

private:
    struct Slot {
        std::mutex mutex;
        Callback callback;
        boost::signals2::scoped_connection connection;

        void set(Callback&& next);
        void call(uint32_t deviceTypes, uint32_t serialNumber);
    };

    DeviceList& m_list;
    Slot m_added;
    Slot m_removed;
    Slot m_canOpenChanged;
};

} // namespace Morvak
