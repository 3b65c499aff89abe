/*
 * Checks the chosen instruments, claims their list entries and puts a combined entry over them
 * into the device list. The checks come first and change no member; then the entries are opened
 * under the list lock, with an undo if one refuses. After that the members signal a removal, the
 * combined entry is built, and its destruction is tied to closing the claimed entries.
 */
#include "combined/create_combined.h"

#include "combined/combinable.h"
#include "combined/wirelesstriggermodule.h"
#include "core/runtime/status.h"
#include "devicelist/devicelist.h"

#include <algorithm>
#include <string>

namespace Morvak {

std::shared_ptr<DeviceListItemCombinedOscilloscope>
createCombinedDevice(DeviceList& list,
                     const std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>& hardware,
                     DeviceType* openType)
{
    // Both tests are true for an empty vector, which the size check below rejects.
    const bool allQJ29 = std::all_of(hardware.begin(), hardware.end(), isQJ29Combinable);
    const bool allQJ63 = std::all_of(hardware.begin(), hardware.end(), isQJ63Combinable);
    // One instrument named twice is not two members.
    std::vector<const AbstractHardwareOscilloscope*> distinct;
    for (const auto& h : hardware)
        distinct.push_back(h.get());
    // Sorting by address puts equal pointers side by side, as adjacent_find needs.
    std::sort(distinct.begin(), distinct.end());
    const bool repeated = std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
    if (hardware.size() < 2 || (!allQJ29 && !allQJ63) || repeated) {
        setStatus(Status::INVALID_HANDLE);
        return nullptr;
    }
    if (!allQJ29) {
        for (const auto& member : hardware) {
            if (!hasWirelessTriggerModule(member)) {
                setStatus(Status::WIRELESSTRIGGERMODULENOTCONNECTED,
                          "Wireless trigger module not found in " + member->info().shortName + "("
                              + std::to_string(member->info().serialNumber) + ")");
                return nullptr;
            }
        }
    }
    // The factory is chosen with the family, before any member entry is claimed: a family
    // without a built combination then changes nothing.
    const CombinationFactories factories = combinationFactories();
    const CombinedFactory factory = allQJ29 ? factories.qj29 : factories.wzcq;
    if (!factory) {
        setStatus(Status::UNSUCCESSFUL);
        return nullptr;
    }

    // A copy is sorted, so the combination gets its members by serial number whatever the host's
    // order: 300, 100 becomes 100, 300.
    CombinedMembers members = hardware;
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a->info().serialNumber < b->info().serialNumber;
    });

    std::vector<std::shared_ptr<AbstractDeviceListItem>> claimed;
    {
        DeviceList::Lock lock(list);
        for (const auto& entry : list.items(lock)) {
            const auto& scope = entry->getHardwareOscilloscope();
            if (!scope || std::find(members.begin(), members.end(), scope) == members.end())
                continue;
            if (!entry->openOscilloscope(true)) {
                // The refusing entry is not in claimed yet, so only the opens that succeeded are
                // closed again.
                for (const auto& earlier : claimed)
                    earlier->oscilloscopeClosed();
                setStatus(Status::UNSUCCESSFUL);
                return nullptr;
            }
            claimed.push_back(entry);
        }
    }
    // The host's front objects over the members react as to a removal; the members stay usable.
    for (const auto& member : members)
        member->emitRemoved();

    // An exception from the factory does not end this call: the item's open() catches a
    // std::exception and leaves the item without an oscilloscope.
    auto item = makeObject<DeviceListItemCombinedOscilloscope>(members, factory, true);
    for (const auto& entry : claimed) {
        AbstractDeviceListItem* raw = entry.get();
        connectTracked(item->destroyed(), std::weak_ptr<AbstractDeviceListItem>(entry),
                       [raw] { raw->oscilloscopeClosed(); });
    }
    // Added only after the closing slots are connected, so the claims are already tied to the
    // item's destruction when the list gets it.
    list.add(item);
    if (openType)
        *openType = DeviceType::OSCILLOSCOPE;
    return item;
}

} // namespace Morvak
