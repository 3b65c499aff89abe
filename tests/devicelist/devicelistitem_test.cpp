/*
 * Checks how a list entry keeps track of who has opened its oscilloscope and its generator, and
 * when it gives can-open notices. Most tests open and close a fake entry and compare its state
 * with the notices counted by CanOpenCounter. Others let threads race for one entry, read identity
 * and types from fake hardware, or hold an open back while a combination returns the unit.
 */
#include "fake_devicelistitem.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Test;

namespace {

// Counts the entry's can-open notices per device type.
struct CanOpenCounter {
    // The lambda keeps this, so a counter has to stay where it was built for as long as it is
    // connected.
    explicit CanOpenCounter(AbstractDeviceListItem& item)
    {
        connection = item.canOpenChanged().connect(
            [this](const AbstractDeviceListItem&, DeviceType type) { ++counts[static_cast<int>(type)]; });
    }
    // Atomic because the racing opens below give notices from several threads. Index 0 is the
    // oscilloscope, 1 the generator.
    std::atomic<int> counts[2] = {0, 0};
    // Declared after counts and so destroyed before it: the entry is disconnected while the
    // counters still exist.
    boost::signals2::scoped_connection connection;
};

constexpr DeviceType OSC = DeviceType::OSCILLOSCOPE;
constexpr DeviceType GEN = DeviceType::GENERATOR;

} // namespace

TEST(DeviceListItem, TypesMask)
{
    struct Case {
        std::initializer_list<DeviceType> types;
        uint32_t mask;
    };
    // Each type has its own bit, so both together give 1 + 2 = 3 and an entry without types gives
    // 0.
    const Case cases[] = {{{}, 0}, {{OSC}, 1}, {{GEN}, 2}, {{OSC, GEN}, 3}};
    for (const Case& c : cases) {
        FakeDeviceListItem item(1, 13, c.types);
        EXPECT_EQ(item.getTypes(), c.mask);
        EXPECT_EQ(item.hasOscilloscope(), (c.mask & 1) != 0);
        EXPECT_EQ(item.hasGenerator(), (c.mask & 2) != 0);
    }
}

TEST(DeviceListItem, OpenAndCloseCountPerTypeAndNotifyAtTheEdges)
{
    FakeDeviceListItem item(1, 13, {OSC, GEN});
    CanOpenCounter notices(item);
    EXPECT_EQ(item.getOpenedBy(OSC), "");
    EXPECT_FALSE(item.isInUse());

    item.openOscilloscope(false);
    EXPECT_TRUE(item.isOpened(OSC));
    EXPECT_FALSE(item.isOpened(GEN));
    EXPECT_TRUE(item.isInUse());
    EXPECT_EQ(item.getOpenedBy(OSC), "Local");

    item.openOscilloscope(false); // refused: already opened
    item.openOscilloscope(true);  // forced: counted again, no notice
    // Three calls, one notice: the first open takes the count from 0 to 1, the refused one leaves
    // it there, and the forced one makes it 2 without crossing the edge.
    EXPECT_EQ(notices.counts[0], 1);

    item.oscilloscopeClosed();
    EXPECT_TRUE(item.isOpened(OSC)); // the forced open is still there
    item.oscilloscopeClosed();
    EXPECT_FALSE(item.isOpened(OSC));
    EXPECT_EQ(item.getOpenedBy(OSC), "");
    // The second notice comes from the last close, which takes the count from 1 to 0; the close
    // before it went from 2 to 1 and was silent.
    EXPECT_EQ(notices.counts[0], 2);
    EXPECT_EQ(notices.counts[1], 0);
}

TEST(DeviceListItem, CloseWithoutOpenIsIgnored)
{
    FakeDeviceListItem item(1, 13, {OSC});
    CanOpenCounter notices(item);
    // Closing at zero must leave the count at zero. If it went negative, the open below would not
    // bring it to one and the entry would still read as closed.
    item.setClosed(OSC);
    item.setClosed(OSC);
    EXPECT_EQ(notices.counts[0], 0);

    // The next open is a first open again, and one close ends it.
    item.setOpened(OSC, "client-7");
    EXPECT_TRUE(item.isOpened(OSC));
    EXPECT_EQ(item.getOpenedBy(OSC), "client-7");
    item.setClosed(OSC);
    EXPECT_FALSE(item.isOpened(OSC));
    EXPECT_EQ(notices.counts[0], 2);
}

TEST(DeviceListItem, GeneratorOpensOnce)
{
    FakeDeviceListItem item(1, 13, {GEN});
    CanOpenCounter notices(item);
    item.openGenerator();
    item.openGenerator();
    // One close is enough because the second open was refused and not counted. The two notices are
    // the first open and this close.
    item.generatorClosed();
    EXPECT_FALSE(item.isOpened(GEN));
    EXPECT_EQ(notices.counts[1], 2);
}

TEST(DeviceListItem, MissingTypeIsNeitherOpenedNorCounted)
{
    FakeDeviceListItem item(1, 13, {OSC});
    CanOpenCounter notices(item);
    EXPECT_EQ(item.openGenerator(), nullptr);
    // Recording an open directly is ignored as well when the entry lacks the type, so neither the
    // state nor the notices change.
    item.setOpened(GEN, "Local");
    EXPECT_FALSE(item.isOpened(GEN));
    EXPECT_EQ(item.getOpenedBy(GEN), "");
    EXPECT_EQ(notices.counts[1], 0);

    FakeDeviceListItem none(2, 13, {});
    // Forcing gets past an earlier open, not past a missing type.
    EXPECT_EQ(none.openOscilloscope(true), nullptr);
    EXPECT_FALSE(none.isInUse());
}

TEST(DeviceListItem, OpenerWithoutNameReadsUnknown)
{
    FakeDeviceListItem item(1, 13, {OSC});
    item.setOpened(OSC, "");
    // An empty string from getOpenedBy() means not opened, so an opener without a name needs a
    // text of its own to stay distinguishable.
    EXPECT_EQ(item.getOpenedBy(OSC), "Unknown");
}

TEST(DeviceListItem, OpenGuardUndoesAnOpenThatWasNotTakenOver)
{
    FakeDeviceListItem item(1, 13, {OSC});
    CanOpenCounter notices(item);
    try {
        item.openOscilloscope(false);
        // The guard is built after the open succeeded. When the exception unwinds the block, its
        // destructor closes the entry again, which gives the second notice.
        AbstractDeviceListItem::OpenGuard guard(item, OSC);
        throw std::runtime_error("front object could not be built");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(item.isOpened(OSC));
    EXPECT_EQ(notices.counts[0], 2);

    {
        item.openOscilloscope(false);
        AbstractDeviceListItem::OpenGuard guard(item, OSC);
        // After release() the guard's destructor leaves the open alone, and closing becomes the
        // duty of whoever took it over.
        guard.release();
    }
    EXPECT_TRUE(item.isOpened(OSC));
}

TEST(DeviceListItemConcurrency, OnlyOneOfManyRacingOpensSucceeds)
{
    // Every round starts with a fresh entry, so the first open is raced for twenty times.
    for (int round = 0; round < 20; ++round) {
        FakeDeviceListItem item(1, 13, {OSC, GEN});
        CanOpenCounter notices(item);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // Odd threads try the generator and even ones the oscilloscope, so four compete
                // for each type.
                if (i % 2)
                    item.openGenerator();
                else
                    item.openOscilloscope(false);
            });
        for (auto& t : threads)
            t.join();
        // Read after all threads are joined, so no notice can still be on its way.
        EXPECT_EQ(notices.counts[0], 1);
        EXPECT_EQ(notices.counts[1], 1);
        // One close each ends the open: no second open was counted.
        item.oscilloscopeClosed();
        item.generatorClosed();
        EXPECT_FALSE(item.isInUse());
    }
}

TEST(DeviceListItem, IdentityAndTypesComeFromTheHardware)
{
    HardwareInfo scopeInfo = Fakes::fakeHardwareInfo(4242, 35);
    scopeInfo.calibrationDate = 0x07E80C0C;
    scopeInfo.firmwareVersion = Version(1, 2, 3, 4);
    scopeInfo.extraValue = 2;
    auto scope = Fakes::FakeHardwareOscilloscope::create(scopeInfo);
    // The generator gets a different serial number, 99, so that the 4242 expected below can only
    // come from the oscilloscope.
    auto gen = Fakes::FakeHardwareGenerator::create(Fakes::fakeHardwareInfo(99, 7));

    FakeHardwareDeviceListItem both(scope, gen);
    EXPECT_EQ(both.getTypes(), 3u);
    EXPECT_EQ(both.getSerialNumber(), 4242u); // the oscilloscope's identity wins
    EXPECT_EQ(both.getProductId(), 35u);
    EXPECT_EQ(both.getName(), "Fake");
    EXPECT_EQ(both.getShortName(), "FK");
    EXPECT_EQ(both.getNameSuffix(), "-1");
    EXPECT_EQ(both.getCalibrationDate(), 0x07E80C0Cu);
    EXPECT_EQ(both.getVersion().toString(), "1.2.3.4");
    EXPECT_EQ(both.getExtraId(), 2u);

    // Without an oscilloscope the identity is taken from the generator.
    FakeHardwareDeviceListItem generatorOnly(nullptr, gen);
    EXPECT_EQ(generatorOnly.getTypes(), 2u);
    EXPECT_EQ(generatorOnly.getSerialNumber(), 99u);

    // With no hardware at all the entry still answers, with zeros.
    FakeHardwareDeviceListItem none(nullptr, nullptr);
    EXPECT_EQ(none.getTypes(), 0u);
    EXPECT_EQ(none.getSerialNumber(), 0u);
}

TEST(DeviceListItem, OpeningHandsOutTheStoredHardware)
{
    auto scope = Fakes::FakeHardwareOscilloscope::create();
    auto gen = Fakes::FakeHardwareGenerator::create();
    FakeHardwareDeviceListItem item(scope, gen);

    EXPECT_EQ(item.openOscilloscope(false), scope);
    EXPECT_EQ(item.openOscilloscope(false), nullptr);
    // A forced open hands out the same object again, although the previous open has not been
    // closed.
    EXPECT_EQ(item.openOscilloscope(true), scope);
    EXPECT_EQ(item.openGenerator(), gen);
    EXPECT_EQ(item.openGenerator(), nullptr);
    EXPECT_EQ(item.getOpenedBy(DeviceType::GENERATOR), "Local");
}

// A unit that a dying combination is still handing back is not the host's before its reset: an
// open waits for the hand-back (a forced open, a new combination's claim, leaves the waiting to
// that combination), and a new owner's take waits the same way or, with its time run out, leaves
// the unit with the owner that is handing it back.
TEST(DeviceListItem, AnOpenWaitsWhileACombinationHandsTheUnitBack)
{
    const std::shared_ptr<AbstractHardwareOscilloscope> scope = Fakes::FakeHardwareOscilloscope::create();
    FakeHardwareDeviceListItem item(scope, nullptr);
    CombinationHandOver& handOver = scope->combinationHandOver();
    // Owners are told apart by address, so the equal values do not matter; two separate objects
    // never share an address.
    const int dying = 0, next = 0;
    // Nobody owns the unit yet, so a take with no time to wait succeeds.
    ASSERT_TRUE(handOver.take(&dying, std::chrono::seconds(0)));
    handOver.handingBack(&dying);

    // The millisecond runs out during the hand-back: the take fails and ownership stays as it was.
    EXPECT_FALSE(handOver.take(&next, std::chrono::milliseconds(1)));
    EXPECT_TRUE(handOver.heldBy(&dying));
    EXPECT_NE(item.openOscilloscope(true), nullptr) << "a claim does not wait";
    // Takes the forced open back. Otherwise the unforced open below would be refused as already
    // opened instead of waiting for the hand-back.
    item.oscilloscopeClosed();

    // The async policy gives the open a thread of its own. A deferred call would not start until
    // get(), and waiting() would never reach 1.
    auto open = std::async(std::launch::async, [&] { return item.openOscilloscope(false); });
    // Makes sure the open is blocked in the hand-over; without this, the timeout below might just
    // mean that its thread had not started.
    ASSERT_TRUE(Testing::eventually([&] { return handOver.waiting() == 1; }));
    EXPECT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    handOver.handedBack(&next); // not the owner: nothing
    EXPECT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    handOver.handedBack(&dying);
    EXPECT_EQ(open.get(), scope);
    EXPECT_FALSE(handOver.isHandingBack());
    // The hand-back also ended the old ownership, so the next owner gets the unit without waiting.
    EXPECT_TRUE(handOver.take(&next, std::chrono::seconds(0)));
}
