// The combined device-list entry: building its hardware through the factory, the failures it
// keeps, and removal in both directions.
#include "combined/devicelistitem_combined.h"
#include "core/runtime/handoff.h"
#include "fake_member_scope.h"
#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Morvak;
using Morvak::Fakes::FakeMemberScope;
using Morvak::Fakes::TestCombinedOscilloscope;

namespace {

CombinedMembers twoMembers()
{
    return {FakeMemberScope::create(27000), FakeMemberScope::create(27001)};
}

std::shared_ptr<AbstractHardwareOscilloscope> plain(const CombinedMembers& members)
{
    return TestCombinedOscilloscope::create(members);
}

} // namespace

TEST(CombinedEntry, TakesTheIdentityOfItsCombination)
{
    const auto members = twoMembers();
    const auto item = makeObject<DeviceListItemCombinedOscilloscope>(members, plain, true);
    EXPECT_EQ(item->getSerialNumber(), 10'027'000u);
    EXPECT_EQ(item->getName(), "Combined Instrument");
    EXPECT_TRUE(item->hasOscilloscope());
    EXPECT_FALSE(item->hasGenerator());
    EXPECT_TRUE(item->isRemovable());
    EXPECT_EQ(item->getContainedSerialNumbers(), (std::vector<uint32_t> {27000, 27001}));
    EXPECT_EQ(item->findMember(27001), members[1]);
    EXPECT_EQ(item->findMember(5), nullptr);
    EXPECT_EQ(item->getHardwareOscilloscope()->capabilities().channels.size(), 4u);
}

TEST(CombinedEntry, AFailedFactoryLeavesAnEntryWithoutInstrument)
{
    struct Row {
        const char* name;
        CombinedFactory factory;
        AbstractDeviceListItem::ErrorKind kind;
    };
    const Row rows[] = {
        {"refused members",
         [](const CombinedMembers&) -> std::shared_ptr<AbstractHardwareOscilloscope> {
             throw EInvalidQJ63CombinedDevice();
         },
         AbstractDeviceListItem::ErrorKind::INVALID_QJ63_COMBINED_DEVICE},
        {"another failure",
         [](const CombinedMembers&) -> std::shared_ptr<AbstractHardwareOscilloscope> {
             throw std::runtime_error("Invalid serial number");
         },
         AbstractDeviceListItem::ErrorKind::NONE},
        {"no combination", nullptr, AbstractDeviceListItem::ErrorKind::NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto item = makeObject<DeviceListItemCombinedOscilloscope>(twoMembers(), row.factory, true);
        EXPECT_EQ(item->getErrorKind(), row.kind);
        EXPECT_EQ(item->getSerialNumber(), 0u);
        EXPECT_EQ(item->getTypes(), 0u);
        EXPECT_EQ(item->getHardwareOscilloscope(), nullptr);
        EXPECT_EQ(item->openOscilloscope(false), nullptr);
    }
}

TEST(CombinedEntry, AVanishedMemberRemovesTheEntry)
{
    const auto members = twoMembers();
    const auto item = makeObject<DeviceListItemCombinedOscilloscope>(members, plain, true);
    EXPECT_FALSE(item->isRemoved());
    members[0]->markRemoved();
    EXPECT_TRUE(item->getHardwareOscilloscope()->isRemoved());
    EXPECT_TRUE(item->isRemoved());
}

// An entry whose factory failed has no combination to hear a member go: it hears the member
// itself, and leaves when a member is removed, before it was made or after; a member's removed
// signal without the flag (the member joining another combination) is no removal.
TEST(CombinedEntry, AnEntryWithoutInstrumentGoesWithAVanishedMember)
{
    const CombinedFactory refused
        = [](const CombinedMembers&) -> std::shared_ptr<AbstractHardwareOscilloscope> {
        throw EInvalidQJ63CombinedDevice();
    };
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        const auto members = twoMembers();
        if (before)
            members[1]->markRemoved();
        const auto item = makeObject<DeviceListItemCombinedOscilloscope>(members, refused, true);
        ASSERT_EQ(item->getHardwareOscilloscope(), nullptr);
        EXPECT_EQ(item->isRemoved(), before);
        members[0]->emitRemoved();
        EXPECT_EQ(item->isRemoved(), before);
        members[1]->markRemoved();
        EXPECT_TRUE(item->isRemoved());
    }
}

// The members go back with the entry, not with the instrument a front object may hold for long
// after: once the entry is gone whoever opens a member owns it, and the held instrument's stop and
// destruction reach it no more.
TEST(CombinedEntry, DestroyingTheEntryHandsTheMembersBackBeforeTheyAreFree)
{
    const auto members = twoMembers();
    auto item = makeObject<DeviceListItemCombinedOscilloscope>(members, plain, true);
    auto hardware = item->getHardwareOscilloscope(); // as an opened front object holds it
    members[1]->setCombineMode(COMBINE_MODE_WIRELESS);
    int32_t modeWhenFree = -1;
    item->destroyed().connect([&] { modeWhenFree = members[1]->combineMode(); });
    item.reset();
    EXPECT_TRUE(hardware->isRemoved());
    EXPECT_FALSE(members[0]->isRemoved()); // the members themselves stay
    EXPECT_EQ(modeWhenFree, COMBINE_MODE_NONE);

    members[1]->setCombineMode(COMBINE_MODE_CABLE); // another owner's setting
    const OscilloscopeSettings none;
    EXPECT_FALSE(hardware->stop());
    EXPECT_FALSE(hardware->start(none, false));
    std::weak_ptr<AbstractHardwareOscilloscope> weak = hardware;
    hardware.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(members[1]->combineMode(), COMBINE_MODE_CABLE);
}

// The entry's last reference may go inside a member's removal, on the removing thread (the device
// list erased the entry while the entry's own removal slot still held it), while another thread
// reads from the members. The entry's destruction then only begins the hand-back: the listeners
// after the entry (the front object, which tells the host) hear the removal at once, and whoever
// takes a member next waits until the read has ended and the member is reset.
TEST(CombinedEntry, ItsLastReleaseInsideARemovalHoldsUpNoListener)
{
    morvak_tp_init();
    const auto first = FakeMemberScope::create(27000);
    const auto second = FakeMemberScope::create(27001);
    auto item = makeObject<DeviceListItemCombinedOscilloscope>(CombinedMembers {first, second}, plain, true);
    const auto hardware = item->getHardwareOscilloscope(); // as an opened front object holds it
    second->setCombineMode(COMBINE_MODE_CABLE);
    std::promise<void> entered, go;
    std::shared_future<void> goSignal = go.get_future().share();
    second->setGetDataHook([&] {
        entered.set_value();
        goSignal.wait();
    });
    std::vector<uint16_t> a(4), b(4);
    void* buffers[4] = {a.data(), nullptr, b.data(), nullptr};
    std::thread reader([&] { hardware->getData(buffers, 4, 0, 4); });
    entered.get_future().wait();

    // The list's erasure, as it wins the race against the end of the entry's removal slot.
    item->removed().connect([&] { item.reset(); });
    std::promise<void> heard;
    hardware->removed().connect([&] { heard.set_value(); });
    auto removal = std::async(std::launch::async, [&] { first->markRemoved(); });
    const bool heardInTime
        = heard.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(heardInTime) << "the removal waited for the read";
    EXPECT_TRUE(second->combinationHandOver().isHandingBack())
        << "a new owner could take the member while the read still used it";
    EXPECT_EQ(second->combineMode(), COMBINE_MODE_CABLE);
    go.set_value();
    reader.join();
    removal.wait();
    joinHandOffs();
    EXPECT_TRUE(second->combinationHandOver().awaitHandedBack(std::chrono::seconds(5)));
    EXPECT_EQ(second->combineMode(), COMBINE_MODE_NONE);
    morvak_tp_fini();
}
