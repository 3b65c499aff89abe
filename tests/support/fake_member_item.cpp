/*
 * Puts fake oscilloscopes into the running library's device list, swaps the combination that the
 * creation functions build, and drives data-ready events and unplugs by serial number. One
 * registry, guarded by its mutex, links the calls: a member has to be added before an unplug or a
 * data-ready round can reach it. The registry holds members and plain combinations by weak
 * reference, so it does not keep them alive. Events and removals run on strong copies taken under
 * the lock, after it is released.
 */
#include "fake_member_item.h"

#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "combined/factories_combined.h"
#include "devicelist/devicelist.h"
#include "fake_member_scope.h"

#include <map>
#include <memory>
#include <mutex>

using namespace Morvak;

namespace {

// An entry over one fake member that may refuse forced opens (the host's own open still works).
class FakeMemberItem : public AbstractDeviceListItem {
public:
    FakeMemberItem(std::shared_ptr<Fakes::FakeMemberScope> scope, bool refuseOpen)
        : AbstractDeviceListItem(false), m_refuseOpen(refuseOpen)
    {
        // The scope is handed over before readHardwareInfo() runs, so that call finds the
        // oscilloscope already in place.
        m_oscilloscope = std::move(scope);
        readHardwareInfo();
    }
    std::shared_ptr<AbstractHardwareOscilloscope> openOscilloscope(bool force) override
    {
        // Null comes back only when both flags are set; a refusing entry opened with force false
        // still goes to the base.
        return m_refuseOpen && force ? nullptr : AbstractDeviceListItem::openOscilloscope(force);
    }

private:
    bool m_refuseOpen;
};

struct Registry {
    std::mutex mutex;
    // Keyed by serial number: adding the same serial again replaces the pair, so data ready and
    // unplug then reach only the newer member.
    std::map<uint32_t,
             std::pair<std::weak_ptr<Fakes::FakeMemberScope>, std::weak_ptr<AbstractDeviceListItem>>>
        members;
    std::vector<std::weak_ptr<Fakes::TestCombinedOscilloscope>> combinations;
    std::unique_ptr<ScopedCombinationFactories> factories;
};

Registry& registry()
{
    static Registry r;
    return r;
}

std::shared_ptr<AbstractHardwareOscilloscope> makePlain(const CombinedMembers& members)
{
    // Built before the lock is taken, so construction and the start of its event loop run outside
    // the mutex.
    auto combined = Fakes::TestCombinedOscilloscope::create(members);
    std::lock_guard lock(registry().mutex);
    registry().combinations.push_back(combined);
    return combined;
}

std::shared_ptr<AbstractHardwareOscilloscope> refuse(const CombinedMembers&)
{
    throw EInvalidQJ63CombinedDevice();
}

std::shared_ptr<AbstractHardwareOscilloscope> failOther(const CombinedMembers&)
{
    throw std::runtime_error("Invalid serial number");
}

} // namespace

extern "C" uint8_t morvak_test_add_fake_member(uint32_t serialNumber, uint16_t channels, uint16_t tag,
                                               uint8_t wireless, uint8_t refuseOpen)
{
    ContextPin context;
    if (!context)
        return 0;
    auto scope = Fakes::FakeMemberScope::create(serialNumber, channels);
    scope->setTag(tag);
    scope->setWirelessModule(wireless != 0);
    auto item = makeObject<FakeMemberItem>(scope, refuseOpen != 0);
    {
        // Registered before the device list gets the item, so the serial can be unplugged as soon
        // as it is listed. The lock ends before add() is called.
        std::lock_guard lock(registry().mutex);
        registry().members[serialNumber] = {scope, item};
    }
    context->getDeviceList()->add(item);
    return 1;
}

extern "C" void morvak_test_set_combination(morvak_test_combination kind)
{
    std::lock_guard lock(registry().mutex);
    // Dropped first because assigning a new unique_ptr value would build the new override before
    // destroying the old one. It also means combinationFactories() below is read with no override
    // from this registry in place.
    registry().factories.reset();
    CombinedFactory factory = nullptr;
    switch (kind) {
    case MORVAK_TEST_COMBINATION_PLAIN:
        factory = makePlain;
        break;
    case MORVAK_TEST_COMBINATION_REFUSING:
        factory = refuse;
        break;
    case MORVAK_TEST_COMBINATION_FAILING:
        factory = failOther;
        break;
    case MORVAK_TEST_COMBINATION_CABLE_ONLY:
        // The library's own cable factory, and no wireless combination at all.
        registry().factories = std::make_unique<ScopedCombinationFactories>(
            CombinationFactories {combinationFactories().qj29, nullptr});
        return;
    case MORVAK_TEST_COMBINATION_LIBRARY:
    default:
        return;
    }
    // The same factory fills both slots, so cable and wireless combinations behave alike.
    registry().factories
        = std::make_unique<ScopedCombinationFactories>(CombinationFactories {factory, factory});
}

extern "C" void morvak_test_fake_members_data_ready(void)
{
    std::vector<std::shared_ptr<Fakes::FakeMemberScope>> scopes;
    std::vector<std::shared_ptr<Fakes::TestCombinedOscilloscope>> combinations;
    {
        // Expired entries are skipped but stay in the registry. The strong copies keep the objects
        // alive through the waits below.
        std::lock_guard lock(registry().mutex);
        for (const auto& [serial, member] : registry().members)
            if (auto scope = member.first.lock())
                scopes.push_back(scope);
        for (const auto& weak : registry().combinations)
            if (auto combined = weak.lock())
                combinations.push_back(combined);
    }
    // Every raise is posted before the first wait, so the members' loops can work at the same
    // time. Combinations are waited for last, since a member's loop may still hand them work until
    // it has drained.
    for (const auto& scope : scopes)
        scope->raise(Event::DATA_READY);
    for (const auto& scope : scopes)
        scope->waitForEventLoop();
    for (const auto& combined : combinations)
        combined->waitForEventLoop();
}

extern "C" uint8_t morvak_test_unplug_fake_member(uint32_t serialNumber)
{
    std::shared_ptr<Fakes::FakeMemberScope> scope;
    std::shared_ptr<AbstractDeviceListItem> item;
    {
        std::lock_guard lock(registry().mutex);
        const auto it = registry().members.find(serialNumber);
        if (it == registry().members.end())
            return 0;
        scope = it->second.first.lock();
        item = it->second.second.lock();
    }
    if (scope)
        scope->markRemoved();
    if (item)
        item->markRemoved();
    // Depends on the oscilloscope alone: a known serial whose scope has expired gives 0, even if
    // its entry was still there to be marked. The pair is not erased, so a repeated unplug gives 1
    // while the scope lives.
    return scope ? 1 : 0;
}
