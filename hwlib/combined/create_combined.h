// Joining oscilloscopes the host chose into one combined instrument: the family check, the
// wireless module check, claiming the members' list entries, and the new removable entry.
#pragma once

#include "combined/devicelistitem_combined.h"

#include <memory>
#include <vector>

namespace Morvak {

class DeviceList;

// `hardware`: the oscilloscope hardware of each handle, in the host's order (two or more). On
// failure: empty, with the calling thread's status set (INVALID_HANDLE for mixed or unsuitable
// families or one instrument given twice, WIRELESSTRIGGERMODULENOTCONNECTED naming the first member without a
// module, UNSUCCESSFUL when no combination is built for the family or a member entry refuses to open: the
// opens made before are undone). The factory is chosen before any member is touched. On success the members'
// entries stay claimed (one forced open each) until the new entry is destroyed; the host's front objects over
// the members hear of a removal; *openType (when given) becomes OSCILLOSCOPE.
std::shared_ptr<DeviceListItemCombinedOscilloscope>
createCombinedDevice(DeviceList& list,
                     const std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>& hardware,
                     DeviceType* openType);

} // namespace Morvak
