/*
 * Forwards the device list's added, removed and can-open-changed signals to functions the host
 * installs. The constructor connects one lambda per signal, and each reads its slot's function
 * when the signal fires, so the setters can swap functions without reconnecting.
 */
#include "devicelist/devicelistcallbacks.h"

#include "devicelist/devicelist.h"

namespace Morvak {

DeviceListCallbacks::DeviceListCallbacks(DeviceList& list) : m_list(list)
{
    // The figures are read when the notice runs, not when the entry was added.
    m_added.connection
        = m_list.deviceAdded().connect([this](uint32_t serialNumber, uint32_t deviceTypes, ProductID) {
              // The signal delivers the serial number first, the callback takes the mask first.
              // Both are uint32_t, so the compiler would not catch a mix-up.
              m_added.callback.call(deviceTypes, serialNumber);
          });
    m_removed.connection
        = m_list.deviceRemoved().connect([this](uint32_t serialNumber, uint32_t deviceTypes, ProductID) {
              m_removed.callback.call(deviceTypes, serialNumber);
          });
    m_canOpenChanged.connection
        = m_list.canOpenChanged().connect([this](uint32_t serialNumber, DeviceType type) {
              const auto bit = static_cast<uint32_t>(type);
              // OSCILLOSCOPE (0) becomes mask 1, GENERATOR (1) mask 2; a value of 8 or more gives
              // 0.
              m_canOpenChanged.callback.call(bit < 8 ? 1u << bit : 0u, serialNumber);
          });
}

DeviceListCallbacks::~DeviceListCallbacks()
{
    // Clearing comes first because a setter waits for a running call, which disconnect() does not.
    for (Slot* slot : {&m_added, &m_removed, &m_canOpenChanged})
        slot->callback.set(nullptr);
    m_canOpenChanged.connection.disconnect();
    m_removed.connection.disconnect();
    m_added.connection.disconnect();
}

void DeviceListCallbacks::setDeviceAddedCallback(Callback callback)
{
    m_added.callback.set(std::move(callback));
}

void DeviceListCallbacks::setDeviceRemovedCallback(Callback callback)
{
    m_removed.callback.set(std::move(callback));
}

void DeviceListCallbacks::setDeviceCanOpenChangedCallback(Callback callback)
{
    m_canOpenChanged.callback.set(std::move(callback));
}

} // namespace Morvak
