// The cable combiner over simulated QJ6 and QJ3 units joined by simulated combining cables: the
// chains it finds (cable order from the lower-serial end, whatever the list order), the member
// entries it claims and gives back, what a pulled cable and an unplugged unit do, the entry it
// refuses to add, and the QJ6/QJ3 combination it builds for each family mix.
#include "combiner_fixture.h"

#include "boards/qj6.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "devicelist/devicelistupdate.h"
#include "event_count.h"
#include "eventually.h"
#include "fx2.h"
#include "kit/wireless.h"
#include "made_combination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combiner_cable_test {

using namespace CombinerTest;
using namespace Morvak;

namespace {

struct Cable {
    uint32_t a;
    size_t portA;
    uint32_t b;
    size_t portB;
};

// A cable combination whose member use a test holds open, as a call under way holds it.
class HeldCombination : public HardwareOscilloscopeCombinedQJ63 {
public:
    HeldCombination(Members members, CombinationFamily family)
        : AbstractHardware(HardwareInfo()), HardwareOscilloscopeCombinedQJ63(std::move(members), family)
    {
    }
    static std::shared_ptr<AbstractHardwareOscilloscope> create(const CombinedMembers& members)
    {
        return Testing::madeCombination<HeldCombination>(members, CombinationFamily::QJ6);
    }
    // Holds a use of the members until `release` is ready; `entered` says whether it was let in.
    void holdUse(std::promise<bool>& entered, std::shared_future<void> release)
    {
        const MemberUse use(*this);
        entered.set_value(static_cast<bool>(use));
        release.wait();
    }
};

class CombinerCable : public CombinerUnits {
protected:
    void setCable(const Cable& c, bool joined)
    {
        std::string error;
        ASSERT_TRUE(bus->cable(c.a, c.portA, c.b, c.portB, joined, error)) << error;
    }
    // Lists fresh entries for the units in this order (the units stay plugged); a serial plugged
    // more than once names its latest unit.
    void listInOrder(const std::vector<uint32_t>& serials)
    {
        DeviceList::Update bracket(*list);
        for (uint32_t serial : serials) {
            const auto unit = std::find_if(units.rbegin(), units.rend(),
                                           [&](const auto& u) { return u->info().serialNumber == serial; });
            ASSERT_NE(unit, units.rend());
            auto entry = makeObject<MemberEntry>(*unit);
            entry->canOpenChanged().connect([raw = entry.get()](const AbstractDeviceListItem&, DeviceType) {
                if (!raw->isOscilloscopeOpened())
                    ++raw->closes;
            });
            entries.push_back(entry);
            list->add(entry);
        }
    }
    // Plugs QJ6 units `a` and `b` with trigger modules of `radio` and lists them as one wireless
    // combination (`wireless`), settled.
    void listWirelessPair(UsbSim::WirelessRadio& radio, uint32_t a, uint32_t b,
                          std::shared_ptr<DeviceListItemCombinedOscilloscope>& wireless)
    {
        for (uint32_t serial : {a, b})
            units.push_back(openUnit("qj6", serial, radio.makeModule()));
        ASSERT_NE(units[0], nullptr);
        ASSERT_NE(units[1], nullptr);
        wireless = makeObject<DeviceListItemCombinedOscilloscope>(
            CombinedMembers {units[0], units[1]}, &HardwareOscilloscopeCombinedWZCQ::createThunk, true);
        ASSERT_NE(
            std::dynamic_pointer_cast<HardwareOscilloscopeCombinedWZCQ>(wireless->getHardwareOscilloscope()),
            nullptr);
        list->add(wireless);
        settle();
    }
    void plugUnits(const std::vector<std::pair<std::string, uint32_t>>& plugged)
    {
        for (const auto& [family, serial] : plugged)
            units.push_back(openUnit(family, serial));
    }
    // Empties the list (combined entries go, their claims are given back) and forgets the entries.
    void unlistAll()
    {
        list->clear();
        settle();
        entries.clear();
    }
    // The transfers the units have been sent so far (the port expanders' commands among them).
    uint64_t transfers() const { return bus->account().totalTransfers(); }
    // The exported list update over this list: `rescan` stands for the USB rescan (no network
    // wait), then the combiner.
    void updateList(std::function<void()> rescan = {})
    {
        struct Sources : DeviceListUpdateSources {
            Sources(OscilloscopeCombiner& c, std::function<void()> r) : combiner(c), rescan(std::move(r)) { }
            uint32_t rescanUsb() override
            {
                if (rescan)
                    rescan();
                return 0;
            }
            bool networkAutoDetectEnabled() override { return false; }
            bool networkServerConnecting() override { return false; }
            void updateCombiner() override { combiner.update(); }
            OscilloscopeCombiner& combiner;
            std::function<void()> rescan;
        } sources(*combiner, std::move(rescan));
        updateDeviceList(*list, sources);
    }
    // Keeps the loop busy for its life: what is posted meanwhile runs after it.
    class LoopHeld {
    public:
        explicit LoopHeld(EventLoop& loop)
        {
            std::promise<void> holding;
            loop.post([&holding, until = m_release.get_future().share()] {
                holding.set_value();
                until.wait();
            });
            holding.get_future().wait();
        }
        LoopHeld(const LoopHeld&) = delete;
        LoopHeld& operator=(const LoopHeld&) = delete;
        ~LoopHeld() { m_release.set_value(); }

    private:
        std::promise<void> m_release;
    };
    std::vector<std::vector<uint32_t>> chains()
    {
        std::vector<std::vector<uint32_t>> out;
        for (const auto& entry : combinedEntries())
            out.push_back(serialsOf(*entry));
        return out;
    }
};

} // namespace

TEST_F(CombinerCable, ChainsInCableOrderFromTheLowerSerialEnd)
{
    struct Case {
        std::string what;
        std::vector<Cable> cables;
        std::vector<uint32_t> listed;
        std::vector<std::vector<uint32_t>> chains;
    };
    plugUnits({{"qj6", 300}, {"qj6", 100}, {"qj6", 200}, {"qj6", 400}, {"qj6", 500}});
    std::vector<Case> cases;
    // 300 - 100 - 200, listed in every order.
    std::vector<uint32_t> order {100, 200, 300};
    do {
        cases.push_back({"three", {{300, 1, 100, 0}, {100, 1, 200, 0}}, order, {{200, 100, 300}}});
    } while (std::next_permutation(order.begin(), order.end()));
    cases.push_back({"pair", {{100, 0, 200, 0}}, {200, 100}, {{100, 200}}});
    cases.push_back(
        {"two pairs", {{300, 1, 400, 1}, {100, 0, 500, 1}}, {300, 100, 400, 500}, {{300, 400}, {100, 500}}});
    // The chain's ends are the lone units' neighbours only: a fifth unit without a cable stays out.
    cases.push_back({"pair and one", {{500, 0, 200, 1}}, {100, 200, 500}, {{200, 500}}});

    for (const Case& c : cases) {
        const std::string label = c.what + " listed from " + std::to_string(c.listed[0]);
        for (const Cable& cable : c.cables)
            setCable(cable, true);
        listInOrder(c.listed);
        settle();
        auto found = chains();
        auto expected = c.chains;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << label;
        for (const auto& entry : entries) {
            const bool member = std::any_of(expected.begin(), expected.end(), [&](const auto& chain) {
                return std::count(chain.begin(), chain.end(), entry->getSerialNumber()) != 0;
            });
            EXPECT_EQ(entry->forcedOpens.load(), member ? 1 : 0) << label << " " << entry->getSerialNumber();
            EXPECT_EQ(entry->isOscilloscopeOpened(), member) << label;
            EXPECT_EQ(entry->closes.load(), 0) << label;
        }
        // A second run without a cable change adds nothing and claims nothing again.
        combiner->update();
        settle();
        EXPECT_EQ(chains().size(), expected.size()) << label;
        for (const auto& entry : entries)
            EXPECT_LE(entry->forcedOpens.load(), 1) << label;

        unlistAll();
        for (const Cable& cable : c.cables)
            setCable(cable, false);
    }
}

// A list update that lists units detects their chains, and its own change notice asks no unit
// again: the loop sends nothing after the update, and without a chain to enter the update's
// commands are at most one detection's (the same detection run alone afterwards). A few unit
// counts, with and without chains.
TEST_F(CombinerCable, AListingUpdateAndItsNoticeDetectTheChainsOnce)
{
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> units;
        std::vector<Cable> cables;
        std::vector<std::vector<uint32_t>> chains;
    };
    const std::vector<Case> cases {
        {{{"qj6", 100}, {"qj6", 101}}, {{100, 1, 101, 0}}, {{100, 101}}},
        {{{"qj6", 150}, {"qj3", 151}, {"qj6", 152}}, {}, {}},
        {{{"qj6", 200}, {"qj3", 201}, {"qj6", 202}, {"qj6", 203}},
         {{200, 1, 201, 0}, {201, 1, 202, 0}},
         {{200, 201, 202}}},
        {{{"qj6", 250}, {"qj6", 251}, {"qj6", 252}, {"qj6", 253}, {"qj6", 254}, {"qj6", 255}}, {}, {}},
        {{{"qj6", 300}, {"qj6", 301}, {"qj6", 302}, {"qj6", 303}, {"qj3", 304}, {"qj6", 305}},
         {{300, 0, 301, 1}, {303, 1, 305, 0}},
         {{300, 301}, {303, 305}}},
    };
    for (const Case& c : cases) {
        const std::string label
            = std::to_string(c.units.size()) + " units from " + std::to_string(c.units[0].second);
        plugUnits(c.units);
        for (const Cable& cable : c.cables)
            setCable(cable, true);
        std::vector<uint32_t> serials;
        for (const auto& unit : c.units)
            serials.push_back(unit.second);

        // The loop is held while the update runs, so that its commands and the loop's are told apart.
        uint64_t update = 0;
        const uint64_t before = transfers();
        {
            const LoopHeld held(*loop);
            updateList([&] { listInOrder(serials); });
            update = transfers() - before;
        }
        settle();
        const uint64_t afterUpdate = transfers() - before - update;
        EXPECT_EQ(chains(), c.chains) << label;

        const uint64_t beforeDetection = transfers();
        combiner->detect();
        const uint64_t detection = transfers() - beforeDetection;
        EXPECT_GT(detection, 0u) << label;
        EXPECT_EQ(afterUpdate, 0u) << label;
        if (c.cables.empty()) {
            // The update's detection met fresh ports (nothing to release), this one its steady state.
            EXPECT_LE(update + afterUpdate, detection) << label;
        }
        EXPECT_EQ(chains(), c.chains) << label;

        unlistAll();
        for (const Cable& cable : c.cables)
            setCable(cable, false);
    }
}

// Entries listed while an update's detection runs (after it read the list) are not what it saw:
// the notice that follows detects their chain.
TEST_F(CombinerCable, UnitsListedDuringAnUpdatesDetectionAreDetectedByItsNotice)
{
    plugUnits({{"qj6", 400}, {"qj6", 401}, {"qj6", 402}, {"qj3", 403}});
    setCable({402, 0, 403, 1}, true);
    listInOrder({400, 401});
    settle();
    ASSERT_TRUE(chains().empty());
    setCable({400, 1, 401, 0}, true);
    // The first claim of the update's run lists the other pair from another thread (the list
    // mutex is held here): it lands in the middle of the run or just after it.
    std::future<void> late;
    entries[0]->onClaim = [&] { late = std::async(std::launch::async, [&] { listInOrder({402, 403}); }); };
    updateList();
    ASSERT_TRUE(late.valid());
    late.wait();
    entries[0]->onClaim = nullptr;
    settle();
    auto found = chains();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::vector<uint32_t>> {{400, 401}, {402, 403}}));
}

TEST_F(CombinerCable, APulledCableDropsTheEntryAndGivesTheMembersBack)
{
    plugUnits({{"qj6", 27300}, {"qj3", 27301}});
    setCable({27300, 1, 27301, 0}, true);
    listInOrder({27300, 27301});
    settle();
    ASSERT_EQ(chains(), (std::vector<std::vector<uint32_t>> {{27300, 27301}}));

    // Without a change nothing is dropped.
    combiner->update();
    settle();
    ASSERT_EQ(chains().size(), 1u);

    setCable({27300, 1, 27301, 0}, false);
    combiner->update();
    settle();
    EXPECT_TRUE(chains().empty());
    for (const auto& entry : entries) {
        EXPECT_EQ(entry->closes.load(), 1);
        EXPECT_FALSE(entry->isOscilloscopeOpened());
        EXPECT_EQ(entry->getHardwareOscilloscope()->combineMode(), COMBINE_MODE_NONE);
    }
}

TEST_F(CombinerCable, AnUnpluggedMiddleUnitTakesTheEntryAlong)
{
    plugUnits({{"qj6", 27400}, {"qj6", 27401}, {"qj6", 27402}});
    setCable({27400, 1, 27401, 0}, true);
    setCable({27401, 1, 27402, 0}, true);
    listInOrder({27400, 27401, 27402});
    settle();
    ASSERT_EQ(chains(), (std::vector<std::vector<uint32_t>> {{27400, 27401, 27402}}));

    ASSERT_TRUE(bus->unplug(bus->findSerial(27401)->id()));
    EXPECT_TRUE(Testing::eventually([&] {
        settle();
        return chains().empty();
    }));
    // Out of the list is not yet gone: the removal reached the entry through a slot on the
    // unplugged unit's thread, which holds the entry until that slot returns, so the claims come
    // back when that thread lets go, after the list's removal.
    EXPECT_TRUE(Testing::eventually(
        [&] { return entries[0]->closes.load() == 1 && entries[2]->closes.load() == 1; }));
    // The ends are not joined to each other: nothing new.
    combiner->update();
    settle();
    EXPECT_TRUE(chains().empty());
    EXPECT_EQ(entries[0]->closes.load(), 1);
    EXPECT_EQ(entries[2]->closes.load(), 1);
}

// A unit heard gone while its chain is being entered (after it was found, before the entry is
// listed): the entry, removed before it was listed, must not stay listed, removed yet openable,
// nor keep the unit's chain out once the unit is back. Both a chain that gets its combination and
// a family mix that is refused (no instrument, so the entry hears the member itself).
TEST_F(CombinerCable, AUnitGoneWhileItsChainIsEnteredLeavesNoEntryBehind)
{
    const std::vector<std::vector<std::string>> chainsOf = {{"qj6", "qj6"}, {"qj6", "qj3", "qj6"}};
    uint32_t next = 27800;
    for (const auto& families : chainsOf) {
        SCOPED_TRACE(families.size());
        std::vector<std::pair<std::string, uint32_t>> plugged;
        std::vector<uint32_t> serials;
        for (const auto& family : families) {
            plugged.emplace_back(family, next);
            serials.push_back(next++);
        }
        plugUnits(plugged);
        listInOrder(serials);
        settle();
        const std::size_t first = units.size() - families.size();
        const auto gone = units[first];
        const auto goneEntry = entries[entries.size() - families.size()];
        const std::vector<std::shared_ptr<MemberEntry>> staying(
            entries.end() - static_cast<std::ptrdiff_t>(families.size() - 1), entries.end());
        staying.back()->onClaim = [gone] { gone->markRemoved(); };
        for (std::size_t i = 1; i < serials.size(); ++i)
            setCable({serials[i - 1], 1, serials[i], 0}, true);
        combiner->update();
        settle();
        EXPECT_TRUE(chains().empty());
        for (const auto& entry : staying) {
            EXPECT_TRUE(
                Testing::eventually([&] { return entry->closes.load() == entry->forcedOpens.load(); }));
            EXPECT_FALSE(entry->isOscilloscopeOpened());
        }

        // The unit comes back, a new instrument with its old serial, listed anew and cabled again.
        staying.back()->onClaim = nullptr;
        list->remove(goneEntry);
        ASSERT_TRUE(bus->unplug(bus->findSerial(serials[0])->id()));
        plugUnits({plugged[0]});
        setCable({serials[0], 1, serials[1], 0}, true);
        listInOrder({serials[0]});
        settle();
        const auto listed = combinedEntries();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_FALSE(listed[0]->isRemoved());
        // The new instrument first (lowest serial), then the units that stayed.
        std::vector<const AbstractHardwareOscilloscope*> expected {units.back().get()};
        for (std::size_t u = first + 1; u + 1 < units.size(); ++u)
            expected.push_back(units[u].get());
        std::vector<const AbstractHardwareOscilloscope*> members;
        for (const auto& member : listed[0]->devices())
            members.push_back(member.get());
        EXPECT_EQ(members, expected);
        unlistAll();
    }
}

// A chain that loses an end unit while its combination is still inside a call: the combiner finds
// the units that stay and makes them a combination of their own. They are that combination's only
// once the dying one has reset them, so the reset its last call does as it ends (stop, combine mode
// 0) cannot undo what the new one set up, and the new one measures. The call is held open by a
// hook until the new chain is listed or its making waits for the reset.
TEST_F(CombinerCable, AChainFoundAgainWhileItsDyingCombinationIsInACallMeasures)
{
    plugUnits({{"qj6", 27700}, {"qj6", 27701}, {"qj6", 27702}});
    listInOrder({27700, 27701, 27702});
    settle();
    // The chain's combination, listed as the combiner would list it, but one whose call a hook holds.
    for (const auto& entry : entries)
        ASSERT_NE(entry->openOscilloscope(true), nullptr);
    auto dying = makeObject<DeviceListItemCombinedOscilloscope>(
        CombinedMembers {units[0], units[1], units[2]}, &HeldCombination::create, false);
    auto held = std::dynamic_pointer_cast<HeldCombination>(dying->getHardwareOscilloscope());
    ASSERT_NE(held, nullptr);
    list->add(dying);
    // The loop's own detection of these list changes runs before the cables are there: one between
    // the two cables would find a pair of the held chain, a new chain, and take its units from it.
    settle();
    setCable({27700, 1, 27701, 0}, true);
    setCable({27701, 1, 27702, 0}, true);
    combiner->update();
    settle();
    ASSERT_EQ(chains(), (std::vector<std::vector<uint32_t>> {{27700, 27701, 27702}}));

    std::promise<bool> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::future<void> gone, reformed; // declared first: the call below is let go before they wait
    std::thread call([&] { held->holdUse(entered, released); });
    // However the test ends, the call is let go and joined (a joinable thread ends the program).
    const auto letCallGo = [&] {
        if (call.joinable()) {
            release.set_value();
            call.join();
        }
    };
    const std::unique_ptr<void, std::function<void(void*)>> joinCall(&call, [&](void*) { letCallGo(); });
    ASSERT_TRUE(entered.get_future().get());
    ASSERT_TRUE(bus->unplug(bus->findSerial(27702)->id()));
    // Once the unit is heard gone no port of it is asked.
    ASSERT_TRUE(Testing::eventually([&] { return units[2]->isRemoved(); }));
    // The dying entry goes without waiting for the call under way: its going may be part of the
    // removal's notice, which must not wait for calls.
    gone = std::async(std::launch::async, [&] {
        list->remove(dying);
        dying.reset();
    });
    EXPECT_TRUE(Testing::eventually(
        [&] { return gone.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    reformed = std::async(std::launch::async, [&] { combiner->update(); });
    const auto listedAgain = [&] {
        const auto listed = chains();
        return listed == std::vector<std::vector<uint32_t>> {{27700, 27701}};
    };
    EXPECT_TRUE(
        Testing::eventually([&] { return listedAgain() || units[0]->combinationHandOver().waiting() != 0; }));
    letCallGo();
    gone.get();
    reformed.get();
    settle();
    ASSERT_TRUE(Testing::eventually(listedAgain));
    const auto entry = combinedEntries().front();
    const auto combined = entry->getHardwareOscilloscope();
    ASSERT_NE(combined, nullptr);

    // As the new combination set them up: the dying one's reset came before.
    for (const auto& unit : {units[0], units[1]}) {
        EXPECT_EQ(unit->combineMode(), COMBINE_MODE_CABLE) << unit->info().serialNumber;
        EXPECT_EQ(unit->isCombineMaster(), unit == units[1]) << unit->info().serialNumber;
    }
    // A block ended by the master's time-out, which the slave takes on the cable.
    Testing::EventCount events(*combined);
    const OscilloscopeSettings s = timedOutBlock(*combined, {0, 1, 2, 3});
    ASSERT_TRUE(combined->start(s, false));
    EXPECT_TRUE(Testing::eventually([&] { return events.dataReady.load() == 1; }));
    combined->stop();

    held.reset();
    settle();
}

TEST_F(CombinerCable, AMemberOfAnotherCombinationKeepsTheChainOut)
{
    plugUnits({{"qj6", 27500}, {"qj6", 27501}});
    listInOrder({27500, 27501});
    settle();
    // The host's entry over the two, in the other order, listed before the cable is there.
    const CombinedMembers reversed {units[1], units[0]};
    auto host = makeObject<DeviceListItemCombinedOscilloscope>(
        reversed,
        [](const CombinedMembers&) -> std::shared_ptr<AbstractHardwareOscilloscope> {
            throw std::runtime_error("not built here");
        },
        true);
    list->add(host);
    settle();

    setCable({27500, 1, 27501, 0}, true);
    combiner->update();
    settle();
    const auto listed = combinedEntries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], host);
    for (const auto& entry : entries) {
        EXPECT_GE(entry->forcedOpens.load(), 1);
        EXPECT_EQ(entry->closes.load(), entry->forcedOpens.load());
        EXPECT_FALSE(entry->isOscilloscopeOpened());
    }
}

// A wireless combination is joined by radio: no cable runs between its members, and the re-check
// of the listed chains must not take it for a broken one.
TEST_F(CombinerCable, AWirelessCombinationIsNotCheckedForACable)
{
    const auto radio = std::make_shared<UsbSim::WirelessRadio>();
    std::shared_ptr<DeviceListItemCombinedOscilloscope> wireless;
    listWirelessPair(*radio, 27600u, 27601u, wireless);
    ASSERT_FALSE(HasFatalFailure());

    combiner->update();
    settle();
    const auto listed = combinedEntries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], wireless);
    EXPECT_FALSE(wireless->isRemoved());
}

// Nor is it asked for a cable at all: a port exchange with one of its units would wait behind the
// module transfers of a start in progress on it (a slow module holds the unit's controller for as
// long as its latency), and with it the host's update and the notices queued behind the loop's
// detection. Neither an update nor the loop's detection drives a port of either unit.
TEST_F(CombinerCable, TheUnitsOfAWirelessCombinationAreNotAskedForACable)
{
    const auto radio = std::make_shared<UsbSim::WirelessRadio>();
    std::shared_ptr<DeviceListItemCombinedOscilloscope> wireless;
    listWirelessPair(*radio, 27650u, 27651u, wireless);
    ASSERT_FALSE(HasFatalFailure());
    const auto withExpander = [&](uint32_t serial, const auto& f) {
        ASSERT_TRUE(
            bus->findSerial(serial)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
                f(*dynamic_cast<UsbSim::Qj6Board&>(firmware.board()).expander);
            }));
    };
    for (uint32_t serial : {27650u, 27651u})
        withExpander(serial, [](UsbSim::Qj6ZcqExpander& expander) { expander.clearLog(); });

    // The units' entries come (the loop's detection follows), then the host's update.
    listInOrder({27650, 27651});
    settle();
    combiner->update();
    settle();
    for (uint32_t serial : {27650u, 27651u})
        withExpander(serial, [serial](UsbSim::Qj6ZcqExpander& expander) {
            EXPECT_TRUE(expander.log().empty()) << serial << ": " << expander.log().size() << " writes";
        });
    const auto listed = combinedEntries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], wireless);
    EXPECT_FALSE(wireless->isRemoved());
}

TEST_F(CombinerCable, TheCombinationFollowsTheFamiliesOfTheChain)
{
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> units; // in cable order, lower serial first
        bool refused;
        std::size_t master;
    };
    const Case cases[] = {
        {{{"qj6", 27600}, {"qj3", 27601}, {"qj6", 27602}}, true, 0},
        {{{"qj3", 27610}, {"qj6", 27611}}, false, 0},
        {{{"qj6", 27620}, {"qj3", 27621}}, false, 1},
        {{{"qj3", 27630}, {"qj3d", 27631}, {"rqb370009d", 27632}}, false, 0},
        {{{"qj6", 27640}, {"qj6", 27641}, {"qj6", 27642}}, false, 1},
    };
    for (const Case& c : cases) {
        const std::size_t first = units.size();
        plugUnits(c.units);
        std::vector<uint32_t> serials;
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            serials.push_back(c.units[i].second);
            if (i > 0)
                setCable({c.units[i - 1].second, 1, c.units[i].second, 0}, true);
        }
        listInOrder(serials);
        settle();
        const auto listed = combinedEntries();
        ASSERT_EQ(listed.size(), 1u) << serials[0];
        const auto& entry = *listed[0];
        EXPECT_EQ(serialsOf(entry), serials);
        if (c.refused) {
            EXPECT_EQ(entry.getErrorKind(), AbstractDeviceListItem::ErrorKind::INVALID_QJ63_COMBINED_DEVICE);
            EXPECT_EQ(entry.getSerialNumber(), 0u);
            EXPECT_EQ(entry.getHardwareOscilloscope(), nullptr);
        } else {
            const auto combined = std::dynamic_pointer_cast<HardwareOscilloscopeCombinedQJ63>(
                entry.getHardwareOscilloscope());
            ASSERT_NE(combined, nullptr) << serials[0];
            EXPECT_EQ(combined->master(), units[first + c.master]) << serials[0];
        }
        unlistAll();
    }
}

TEST_F(CombinerCable, AMixedChainKeeps14And16BitsAtTheMembersRates)
{
    plugUnits({{"qj6", 27700}, {"qj3", 27701}});
    setCable({27700, 0, 27701, 1}, true);
    listInOrder({27701, 27700});
    settle();
    const auto listed = combinedEntries();
    ASSERT_EQ(listed.size(), 1u);
    const auto& caps = listed[0]->getHardwareOscilloscope()->capabilities();
    EXPECT_EQ(caps.resolutions, (std::vector<uint8_t> {14, 16}));
    for (std::size_t r = 0; r < caps.resolutions.size(); ++r) {
        double slowest = 1e300;
        for (const auto& unit : units) {
            const auto& own = unit->capabilities();
            const auto at = std::find(own.resolutions.begin(), own.resolutions.end(), caps.resolutions[r]);
            ASSERT_NE(at, own.resolutions.end());
            slowest = std::min(
                slowest, own.sampleRateMaxBlock[static_cast<std::size_t>(at - own.resolutions.begin())]);
        }
        EXPECT_EQ(caps.sampleRateMaxBlock[r], slowest) << int {caps.resolutions[r]};
    }
}

} // namespace combiner_cable_test
