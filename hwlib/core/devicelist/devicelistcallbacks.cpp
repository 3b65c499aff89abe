/*
 * Forwards three signals of the device list to functions the host can replace at any time. The
 * constructor connects one handler per signal; each handler takes its slot's mutex, tests for a
 * function and calls it, so a notice without a host function is dropped. Setters take the same
 * mutex, and the destructor empties the slots before it disconnects them.
 */
#include "core/devicelist/devicelistcallbacks.h"

#include "core/devicelist/devicelist.h"

namespace Morvak {

void DeviceListCallbacks::Slot::set(Callback&& next)
{
    std::lock_guard lock(mutex);
    Callback old = std::move(callback);
    callback = std::move(next);
    // Destroys the old function, with whatever it captured, while the mutex is still held.
    old = nullptr;
}

void DeviceListCallbacks::Slot::call(uint32_t deviceTypes, uint32_t serialNumber)
{
    std::lock_guard lock(mutex);
    if (callback)
        callback(deviceTypes, serialNumber);
}

DeviceListCallbacks::DeviceListCallbacks(DeviceList& list) : m_list(list)
{
    m_added.connection
        = m_list.deviceAdded().connect([this](const std::shared_ptr<const AbstractDeviceListItem>& item) {
              // Read when the notice runs, not when the entry was added.
              std::lock_guard lock(m_added.mutex);
              if (m_added.callback)
                  m_added.callback(item->getTypes(), item->getSerialNumber());
          });
    m_removed.connection
        = m_list.deviceRemoved().connect([this](uint32_t serialNumber, uint32_t deviceTypes, ProductID) {
              // The signal delivers the serial number first, the host's function expects the mask
              // first.
              m_removed.call(deviceTypes, serialNumber);
          });
    m_canOpenChanged.connection
        = m_list.canOpenChanged().connect([this](uint32_t serialNumber, DeviceType type) {
              const auto bit = static_cast<uint32_t>(type);
              // Turns a type index into a mask, so index 1 gives 2; an index of 8 or more gives 0
              // instead of an oversized shift.
              m_canOpenChanged.call(bit < 8 ? 1u << bit : 0u, serialNumber);
          });
}

DeviceListCallbacks::~DeviceListCallbacks()
{
    {
        // Taking all three together avoids a deadlock over lock order and waits for running
        // callbacks. A notice that arrives between this block and the disconnects finds an empty
        // function.
        std::scoped_lock lock(m_added.mutex, m_removed.mutex, m_canOpenChanged.mutex);
        m_added.callback = nullptr;
        m_removed.callback = nullptr;
        m_canOpenChanged.callback = nullptr;
    }
    m_canOpenChanged.connection.disconnect();
    m_removed.connection.disconnect();
    m_added.connection.disconnect();
}

void DeviceListCallbacks::setDeviceAddedCallback(Callback callback)
{
    m_added.set(std::move(callback));
}

void DeviceListCallbacks::setDeviceRemovedCallback(Callback callback)
{
    m_removed.set(std::move(callback));
}

void DeviceListCallbacks::setDeviceCanOpenChangedCallback(Callback callback)
{
    m_canOpenChanged.set(std::move(callback));
}

} // namespace Morvak
