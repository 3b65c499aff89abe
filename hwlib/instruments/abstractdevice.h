// A front object (oscilloscope or generator) over its instrument: follows the instrument's
// removal, passes its events on to the host callback, and reaches its io chain.
#pragma once

#include "core/runtime/object.h"
#include "hardware/hardware_locktier.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Morvak {

class AbstractHardware;
struct HardwareInfo;
class Version;

// Made by makeObject, which connects it to its instrument once it is owned: both slots are
// tracked through a weak reference to the device, so an instrument thread that is raising an
// event keeps the device alive until its slot returns.
class AbstractDevice : public EventObject {
public:
    explicit AbstractDevice(std::shared_ptr<AbstractHardware> hardware);
    // Disconnects from the instrument's events, then from its removal, then releases it.
    ~AbstractDevice() override;

    // An instrument event; the default passes it to the host callback.
    virtual void onEvent(Event event, uint32_t value);
    // The default passes the call to the instrument's io chain and returns its result code.
    virtual int32_t io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength);

    const std::shared_ptr<AbstractHardware>& hardware() const { return m_hardware; }

    uint32_t getSerialNumber() const;
    uint32_t getProductId() const;
    uint32_t getCalibrationDate() const; // stored form
    const std::string& getName() const;
    const std::string& getNameShort() const;
    const std::string& getNameSuffix() const;
    uint32_t getExtraValue() const;
    const Version& getVersion() const;

    uint64_t interfaces() const override { return EventObject::interfaces() | Interface::DEVICE; }

    // Every exported call on an instrument holds this for its body; the object's own
    // operations that must not interleave (start, stop) take it as well.
    RecursiveMutex* callMutex() RETURN_CAPABILITY(m_callMutex) override { return &m_callMutex; }
    // For a path entered only under the export frame (which holds callMutex()): tells the
    // analysis so, checked in debug builds.
    void assertCallLockHeld() const ASSERT_CAPABILITY(m_callMutex) { m_callMutex.assertHeld(); }

protected:
    void connectSlots() override;

    // What callMutex() hands out; derived objects guard the settings of their calls with it.
    mutable RecursiveMutex m_callMutex IN_LOCK_TIER(call);

private:
    std::shared_ptr<AbstractHardware> m_hardware;
    boost::signals2::scoped_connection m_hardwareRemovedConnection;
    boost::signals2::scoped_connection m_hardwareEventConnection;
    HardwareInfo* m_info;
};

} // namespace Morvak
