// The cable combiner's runs meeting each other and the host: detections started by list notices
// on the loop, updates on a host thread and the host's own port reads (io 0x50008) on a member, all
// at once over two simulated units joined by a cable. Nothing may race (run under TSan), nothing
// may hang, and once the threads stop one quiet update leaves exactly the one combination; with
// the cable pulled the next update drops it and both members are free (no claim made along the
// way is left over).
#include "combiner_fixture.h"

#include "fake_devicelistitem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace CombinerTest;
using namespace Morvak;

namespace {

class CombinerRace : public CombinerUnits { };

} // namespace

TEST_F(CombinerRace, RunsOnTheLoopRaceUpdatesAndHostPortReads)
{
    listUnit("qj6", 27800);
    listUnit("qj3", 27801);
    std::string error;
    ASSERT_TRUE(bus->cable(27800, 1, 27801, 0, true, error)) << error;
    settle();

    constexpr int kRounds = 20;
    std::atomic<int> updateFailures {0};
    std::thread notices([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto fake = Morvak::Test::FakeDeviceListItem::make(900 + static_cast<uint32_t>(i));
            list->add(fake); // its notice runs a detection on the loop
            list->remove(fake);
        }
    });
    std::thread updates([&] {
        for (int i = 0; i < kRounds; ++i) {
            try {
                combiner->update();
            } catch (const std::exception&) {
                ++updateFailures;
            }
        }
    });
    std::thread host([&] {
        for (int i = 0; i < 4 * kRounds; ++i) {
            const uint8_t port = static_cast<uint8_t>(i % 2);
            uint8_t seen = 0;
            uint32_t length = 1;
            units[i % 2]->io(OscilloscopeIo::COMBI_DETECT, &port, 1, &seen, &length);
        }
    });
    notices.join();
    updates.join();
    host.join();
    EXPECT_EQ(updateFailures.load(), 0);

    // The host's reads may have made a run see a broken chain; one quiet update sets it right.
    settle();
    combiner->update();
    settle();
    auto listed = combinedEntries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(serialsOf(*listed[0]), (std::vector<uint32_t> {27800, 27801}));
    for (const auto& entry : entries)
        EXPECT_TRUE(entry->isOscilloscopeOpened());
    // Every claim made along the way was given back: once the cable is pulled and the entry
    // dropped, the members are free.
    listed.clear();
    ASSERT_TRUE(bus->cable(27800, 1, 27801, 0, false, error)) << error;
    combiner->update();
    settle();
    EXPECT_TRUE(combinedEntries().empty());
    for (const auto& entry : entries)
        EXPECT_FALSE(entry->isOscilloscopeOpened());
}
