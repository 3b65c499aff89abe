#include "combined/oscilloscopecombiner.h"

#include "combined/devicelistitem_combined.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "devicelist/devicelist.h"
#include "hardware/hardware_oscilloscope.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Morvak {

namespace {

using Hardware = OscilloscopeCombiner::Hardware;
using CombinedEntry = std::shared_ptr<DeviceListItemCombinedOscilloscope>;

uint32_t serialOf(const Hardware& scope)
{
    return scope->info().serialNumber;
}

// Returns both ports to the idle state: a detection releases the port it reads.
void release(AbstractHardwareOscilloscope& scope)
{
    scope.combiDetect()->detect(0);
    scope.combiDetect()->detect(1);
}

// A wireless combination is the host's, joined by radio, not by the cable: its members' ports say
// nothing about it. Known by its hardware; an entry whose factory failed has none and is walked.
bool isWireless(const DeviceListItemCombinedOscilloscope& entry)
{
    return dynamic_cast<const HardwareOscilloscopeCombinedWZCQ*>(entry.getHardwareOscilloscope().get())
        != nullptr;
}

// Whether the cable walk can ask every member: each has a detector and none has gone.
bool walkable(const DeviceListItemCombinedOscilloscope& entry)
{
    const CombinedMembers& members = entry.devices();
    if (members.empty() || entry.isRemoved())
        return false;
    return std::all_of(members.begin(), members.end(),
                       [](const Hardware& m) { return m && m->hasCombiDetect() && !m->isRemoved(); });
}

} // namespace

OscilloscopeCombiner::OscilloscopeCombiner(DeviceList* list) : m_list(list)
{
    m_changedConnection = m_list->changed().connect([this] { onDeviceListChanged(); });
}

OscilloscopeCombiner::~OscilloscopeCombiner() = default;

void OscilloscopeCombiner::update()
{
    Kept kept;
    RecursiveMutexLock run(m_runMutex);
    DeviceList::Update bracket(*m_list);
    revalidateHeld(kept);
    detectHeld(kept);
}

void OscilloscopeCombiner::onDeviceListChanged()
{
    // A port failure here would end the notice that delivered it (its host notices with it); the
    // next notice or update tries again.
    try {
        Kept kept;
        RecursiveMutexLock run(m_runMutex);
        {
            // The entries a detection has seen already (an update's own changes, a detection's
            // own additions) hold no new chain: asking every unit again would only repeat it.
            DeviceList::Lock lock(*m_list);
            if (m_list->generation(lock) == m_detected)
                return;
        }
        detectHeld(kept);
    } catch (...) {
    }
}

void OscilloscopeCombiner::Seen::own(uint64_t made)
{
    if (made != 0 && made == generation + 1)
        generation = made;
    else
        whole = false;
}

void OscilloscopeCombiner::detect()
{
    Kept kept;
    RecursiveMutexLock run(m_runMutex);
    detectHeld(kept);
}

void OscilloscopeCombiner::revalidate()
{
    Kept kept;
    RecursiveMutexLock run(m_runMutex);
    revalidateHeld(kept);
}

void OscilloscopeCombiner::detectHeld(Kept& kept)
{
    DeviceList::Update bracket(*m_list);
    std::vector<Hardware> candidates;
    Seen seen;
    {
        DeviceList::Lock lock(*m_list);
        seen.generation = m_list->generation(lock);
        // The units a listed wireless combination joins by radio are not asked for a cable: every
        // port exchange with one would wait behind the module transfers of a start in progress on
        // it (a slow module holds the unit's controller for as long as its latency), and so would
        // an update or the removal notices queued behind this detection.
        std::vector<const AbstractHardwareOscilloscope*> radioJoined;
        for (const auto& item : m_list->items(lock)) {
            const auto* combined = dynamic_cast<const DeviceListItemCombinedOscilloscope*>(item.get());
            if (combined && isWireless(*combined))
                for (const Hardware& member : combined->devices())
                    radioJoined.push_back(member.get());
        }
        for (const auto& item : m_list->items(lock)) {
            if (!item->hasOscilloscope())
                continue;
            const Hardware& scope = item->getHardwareOscilloscope();
            // An instrument that has gone cannot answer; its entry leaves the list shortly.
            if (scope && scope->hasCombiDetect() && !scope->isRemoved()
                && std::find(radioJoined.begin(), radioJoined.end(), scope.get()) == radioJoined.end())
                candidates.push_back(scope);
        }
    }
    kept.insert(kept.end(), candidates.begin(), candidates.end());
    while (candidates.size() >= 2) {
        const Hardware first = candidates.front();
        candidates.erase(candidates.begin());
        buildChain(first, candidates, kept, seen);
    }
    // Only a detection that ran to its end without a change by anyone else has seen the list.
    if (seen.whole)
        m_detected = std::max(m_detected, seen.generation);
}

void OscilloscopeCombiner::buildChain(const Hardware& first, std::vector<Hardware>& candidates, Kept& kept,
                                      Seen& seen)
{
    std::vector<Hardware> chain {first};
    release(*first);
    for (const Hardware& candidate : candidates)
        release(*candidate);

    // Grows the chain at one end: that end drives a port, the first candidate that sees it on one
    // of its ports joins, and the new end drives its other port next.
    auto extend = [&](bool front) {
        uint32_t port = front ? 0 : 1;
        for (;;) {
            const Hardware end = front ? chain.front() : chain.back();
            end->combiDetect()->drive(port, true);
            std::size_t found = candidates.size();
            uint32_t sensed = 0;
            for (std::size_t i = 0; i < candidates.size() && found == candidates.size(); ++i) {
                AbstractCombiDetect& detector = *candidates[i]->combiDetect();
                if (detector.detect(0)) {
                    found = i;
                    sensed = 0;
                } else if (detector.detect(1)) {
                    found = i;
                    sensed = 1;
                }
            }
            end->combiDetect()->drive(port, false);
            if (found == candidates.size())
                return;
            const Hardware joined = candidates[found];
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(found));
            if (front)
                chain.insert(chain.begin(), joined);
            else
                chain.push_back(joined);
            port = 1 - sensed;
        }
    };
    extend(true);
    extend(false);

    if (chain.size() < 2)
        return;
    if (serialOf(chain.front()) > serialOf(chain.back()))
        std::reverse(chain.begin(), chain.end());
    enterChain(chain, kept, seen);
}

void OscilloscopeCombiner::enterChain(const std::vector<Hardware>& chain, Kept& kept, Seen& seen)
{
    std::vector<DeviceList::ItemPtr> claimed;
    {
        DeviceList::Lock lock(*m_list);
        for (const auto& item : m_list->items(lock)) {
            const auto* combined = dynamic_cast<const DeviceListItemCombinedOscilloscope*>(item.get());
            if (combined && combined->devices() == chain)
                return; // listed already
        }
        // Each member entry counts as opened by this process while the combination exists, so
        // the host cannot open a member alone.
        for (const auto& item : m_list->items(lock)) {
            const Hardware& scope = item->getHardwareOscilloscope();
            if (scope && std::find(chain.begin(), chain.end(), scope) != chain.end()
                && item->openOscilloscope(true))
                claimed.push_back(item);
        }
    }

    // Front objects opened on a single member, and a combination that already holds one, react
    // as to a removal; the members themselves stay usable.
    for (const Hardware& member : chain)
        member->emitRemoved();

    kept.insert(kept.end(), claimed.begin(), claimed.end());
    bool taken = false;
    {
        DeviceList::Lock lock(*m_list);
        for (const auto& item : m_list->items(lock)) {
            const auto* combined = dynamic_cast<const DeviceListItemCombinedOscilloscope*>(item.get());
            if (!combined)
                continue;
            for (const auto& entry : claimed)
                taken = taken || combined->findMember(entry->getSerialNumber()) != nullptr;
        }
    }
    if (taken) {
        // An instrument belongs to one combination only.
        for (const auto& entry : claimed)
            entry->oscilloscopeClosed();
        return;
    }

    auto combined = makeObject<DeviceListItemCombinedOscilloscope>(
        chain, &HardwareOscilloscopeCombinedQJ63::createThunk, false);
    for (const auto& entry : claimed) {
        AbstractDeviceListItem* raw = entry.get();
        connectTracked(combined->destroyed(), std::weak_ptr<AbstractDeviceListItem>(entry),
                       [raw] { raw->oscilloscopeClosed(); });
    }
    seen.own(m_list->add(combined));
    kept.push_back(std::move(combined));
}

void OscilloscopeCombiner::revalidateHeld(Kept& kept)
{
    DeviceList::Update bracket(*m_list);
    std::vector<CombinedEntry> entries;
    {
        DeviceList::Lock lock(*m_list);
        for (const auto& item : m_list->items(lock)) {
            auto combined = std::dynamic_pointer_cast<DeviceListItemCombinedOscilloscope>(item);
            // Entries whose factory failed (no hardware) are checked too.
            if (combined && !isWireless(*combined) && walkable(*combined))
                entries.push_back(std::move(combined));
        }
    }
    kept.insert(kept.end(), entries.begin(), entries.end());
    for (const auto& entry : entries)
        if (!walkChain(*entry))
            m_list->remove(entry);
}

bool OscilloscopeCombiner::walkChain(const DeviceListItemCombinedOscilloscope& entry)
{
    const CombinedMembers& members = entry.devices();
    bool answers = true;
    members[0]->combiDetect()->drive(0, true);
    members[0]->combiDetect()->drive(1, true);
    for (std::size_t i = 1; i < members.size(); ++i) {
        AbstractCombiDetect& detector = *members[i]->combiDetect();
        if (detector.detect(0))
            detector.drive(1, true);
        else if (detector.detect(1))
            detector.drive(0, true);
        else {
            answers = false;
            break;
        }
        release(*members[i - 1]);
    }
    for (const Hardware& member : members)
        release(*member);
    return answers;
}

} // namespace Morvak
