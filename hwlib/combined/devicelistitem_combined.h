// The device-list entry of a combined instrument: keeps the members and the factory, builds the
// combined hardware at once and offers it as an oscilloscope. When the combined hardware is
// removed (a member vanished, and the combination handed its members back) the entry marks itself
// removed, and so does an entry whose factory failed when one of its members is removed; destroying the entry
// hands the members back (a combination), then marks the combined hardware removed before releasing it, so
// front objects on it see the removal. The members' claims go back with the destroyed signal, after all of
// that.
#pragma once

#include "combined/factories_combined.h"
#include "devicelist/devicelistitem.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace Morvak {

class DeviceListItemCombinedOscilloscope : public AbstractDeviceListItem {
public:
    // Builds the combined hardware through the factory. A factory throwing
    // EInvalidQJ63CombinedDevice leaves the entry without hardware and with error kind
    // INVALID_QJ63_COMBINED_DEVICE; any other standard exception without hardware and error kind
    // NONE. Either way the entry has no device type and serial number 0.
    DeviceListItemCombinedOscilloscope(CombinedMembers members, CombinedFactory factory, bool removable);
    ~DeviceListItemCombinedOscilloscope() override;

    // The members in combined channel order.
    const CombinedMembers& devices() const { return m_members; }
    // The factory the hardware was built with (which combination this is).
    CombinedFactory factory() const { return m_factory; }
    // The member with that serial number, or empty.
    std::shared_ptr<AbstractHardwareOscilloscope> findMember(uint32_t serialNumber) const;
    std::optional<std::vector<uint32_t>> getContainedSerialNumbers() const override;

protected:
    void connectSlots() override;
    // Begins the hand-back; the destruction would wait when calls of other threads still use the
    // members (the last of them resets them), and so runs on a thread of its own.
    bool destructionWouldWait() noexcept override;

private:
    void open();

    CombinedMembers m_members;
    CombinedFactory m_factory;
    boost::signals2::scoped_connection m_removalConnection;
    // Without hardware: the members' removals, each of which removes the entry.
    std::vector<boost::signals2::scoped_connection> m_memberRemovals;
};

} // namespace Morvak
