// Offers instruments joined by the combining cable as one oscilloscope.
//
// The combiner signals along the cable: one instrument drives a port line high and every other
// instrument with a port detector is asked whether it sees the level on one of its ports. It
// builds each chain in cable order (starting at the end with the lower serial number), claims the
// members' list entries (one forced open each, given back when the combined entry goes) and adds
// a combined entry over the QJ6/QJ3 cable combination. It also walks the chains of its existing
// entries again and drops those that no longer answer.
//
// Runs: `update` (re-check, then detection) on the thread of the exported list update, and a
// detection on the library's loop at a change notice of the list, unless a detection has already
// seen the entries as they are now. A detection records the list's generation it read with the
// entries, moved on by its own additions when nothing else changed the list in between; the
// notice of an update's own changes (or of a detection's additions) then finds nothing new,
// while an arrival, a removal or an addition by anyone else since moves the generation on and is
// detected. A cable changed without a change to the list is found by the next update. Each run holds one list
// update bracket for its whole length, closed on every path, so the notices of what it adds or removes go out
// once it ends; a port failure in a run started by a notice is swallowed there (the next notice tries again),
// while `update` passes it to its caller.
//
// Locks: one run at a time (the run mutex; recursive, since the removal emitted to a member's
// front objects may reach a host callback that asks for an update on the same thread). It comes
// before the list mutex, which is held only while entries are read and member entries are opened,
// never while a port is driven or read; each detector serialises its own port operations. What a
// run let go of (instruments, dropped entries) is released after the run mutex.
//
// The combiner must go while no change notice can run (the library stops its loop first).
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>

#include <memory>
#include <vector>

namespace Morvak {

class AbstractHardwareOscilloscope;
class DeviceList;
class DeviceListItemCombinedOscilloscope;

class OscilloscopeCombiner {
public:
    using Hardware = std::shared_ptr<AbstractHardwareOscilloscope>;

    // Connects to the list's change notices for its life.
    explicit OscilloscopeCombiner(DeviceList* list);
    ~OscilloscopeCombiner();
    OscilloscopeCombiner(const OscilloscopeCombiner&) = delete;
    OscilloscopeCombiner& operator=(const OscilloscopeCombiner&) = delete;

    // Re-check, then detection, in one bracket. A port failure (an I2C error) passes to the caller.
    void update();
    // Enters every new chain of the listed instruments with port detectors. Throws what a port
    // operation throws.
    void detect();
    // Removes the combiner's entries whose chain no longer answers. Throws what a port operation
    // throws.
    void revalidate();

    DeviceList* deviceList() const { return m_list; }

private:
    // What a run holds on to until its run mutex is released.
    using Kept = std::vector<std::shared_ptr<void>>;
    // The list generation a detection saw with its entries, moved on by its own additions while
    // each is the very next change; `whole` is cleared by any other change found between.
    struct Seen {
        uint64_t generation = 0;
        bool whole = true;
        // `made`: the generation an own addition returned (0: not listed).
        void own(uint64_t made);
    };

    void detectHeld(Kept& kept) REQUIRES(m_runMutex);
    void revalidateHeld(Kept& kept) REQUIRES(m_runMutex);
    // The slot of the list's change notice: a detection whose failure stays here.
    void onDeviceListChanged();
    // Grows the chain from `first` through `candidates` (which lose what joins it) and enters it.
    void buildChain(const Hardware& first, std::vector<Hardware>& candidates, Kept& kept, Seen& seen)
        REQUIRES(m_runMutex);
    // Claims the member entries and adds the combined entry, unless it is listed already or a
    // member belongs to another combined entry.
    void enterChain(const std::vector<Hardware>& chain, Kept& kept, Seen& seen) REQUIRES(m_runMutex);
    // Whether the entry's chain still answers end to end; leaves every member's ports released.
    static bool walkChain(const DeviceListItemCombinedOscilloscope& entry);

    DeviceList* m_list;
    RecursiveMutex m_runMutex;
    // The newest list generation a whole detection saw (0: none yet).
    uint64_t m_detected GUARDED_BY(m_runMutex) = 0;
    boost::signals2::scoped_connection m_changedConnection;
};

} // namespace Morvak
