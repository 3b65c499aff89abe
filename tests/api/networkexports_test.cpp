// The auto-detect switch of the network part, over a discovery whose start a test controls.
#include "api/librarycontext.h"
#include "network/nvlpmanager.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Morvak;

namespace {

// Counts the discoveries started and those still running.
struct DiscoveryCounts {
    // Atomic because discoveries are created and destroyed on whichever host thread flips the
    // switch.
    std::atomic<int> started {0};
    std::atomic<int> running {0};
};

// Its lifetime is the measure: construction counts as a start, and running falls only on
// destruction, so a discovery that is dropped but kept alive would still show.
class CountedDiscovery : public NetworkDiscovery {
public:
    explicit CountedDiscovery(DiscoveryCounts& counts) : m_counts(counts)
    {
        ++m_counts.started;
        ++m_counts.running;
    }
    ~CountedDiscovery() override { --m_counts.running; }

private:
    // Held by reference, so the counts must outlive every discovery.
    DiscoveryCounts& m_counts;
};

struct AutoDetect : ::testing::Test {
    DiscoveryCounts counts;
    // Owned by the library context, so it is valid only until the last fini.
    NVLPManager* manager = nullptr;

    AutoDetect()
    {
        morvak_hw_init();
        manager = getLibraryContext()->getNVLPManager();
        manager->setDiscoveryStarter([this] { return std::make_unique<CountedDiscovery>(counts); });
    }
    ~AutoDetect() override
    {
        // The fini runs in the destructor body, while counts still exists, so a discovery ended by
        // it can still decrement them.
        if (morvak_hw_is_initialized())
            morvak_hw_fini();
    }
};

} // namespace

// A plain TEST without the fixture, whose constructor would initialise the library.
TEST(AutoDetectWithoutLibrary, BothExportsReportNotInitialised)
{
    ASSERT_FALSE(morvak_hw_is_initialized());
    EXPECT_FALSE(morvak_hw_network_set_auto_detect_enabled(1));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    EXPECT_FALSE(morvak_hw_network_get_auto_detect_enabled());
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
}

TEST_F(AutoDetect, OneDiscoveryRunsWhileOnWhateverTheOnByte)
{
    // Any nonzero byte means on. 2 and 0x80 would fail a test for exactly 1 or for the lowest bit.
    // Four requests in a row must still start one discovery.
    for (uint8_t on : {uint8_t {1}, uint8_t {2}, uint8_t {0x80}, uint8_t {0xFF}}) {
        EXPECT_TRUE(morvak_hw_network_set_auto_detect_enabled(on)) << int(on);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    }
    EXPECT_EQ(counts.started, 1);
    EXPECT_EQ(counts.running, 1);

    // The return value is the state after the call, not success: switching off returns 0 with
    // status SUCCESS.
    EXPECT_FALSE(morvak_hw_network_set_auto_detect_enabled(0));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(counts.running, 0);
    EXPECT_FALSE(morvak_hw_network_get_auto_detect_enabled());

    EXPECT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    EXPECT_EQ(counts.started, 2);
}

TEST_F(AutoDetect, StoppingTheLibraryEndsTheDiscovery)
{
    ASSERT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    morvak_hw_fini();
    EXPECT_EQ(counts.running, 0);
    // The new context has its own manager with detection off; the fixture's manager pointer
    // belongs to the old one and must not be used from here on.
    morvak_hw_init();
    EXPECT_FALSE(morvak_hw_network_get_auto_detect_enabled());
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
}

// The network library refusing the discovery, or starting none: the export answers with the
// state it left, off, and UNSUCCESSFUL; a later start may succeed.
TEST_F(AutoDetect, ADiscoveryThatCannotStartLeavesDetectionOff)
{
    const std::vector<NVLPManager::DiscoveryStarter> failing = {
        []() -> std::unique_ptr<NetworkDiscovery> {
            throw std::runtime_error("Error address already in use");
        },
        [] { return std::unique_ptr<NetworkDiscovery>(); },
    };
    for (std::size_t i = 0; i < failing.size(); ++i) {
        manager->setDiscoveryStarter(failing[i]);
        EXPECT_FALSE(morvak_hw_network_set_auto_detect_enabled(1)) << i;
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL) << i;
        // Reading the state succeeds even after a failed start, so the status goes back to SUCCESS
        // while the answer is off.
        EXPECT_FALSE(morvak_hw_network_get_auto_detect_enabled()) << i;
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS) << i;
    }
    manager->setDiscoveryStarter([this] { return std::make_unique<CountedDiscovery>(counts); });
    EXPECT_TRUE(morvak_hw_network_set_auto_detect_enabled(1));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
}

TEST_F(AutoDetect, HostsSwitchingAtOnceNeverRunTwoDiscoveries)
{
    std::atomic<int> mostRunning {0};
    manager->setDiscoveryStarter([this, &mostRunning] {
        auto discovery = std::make_unique<CountedDiscovery>(counts);
        int seen = mostRunning.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is no lower than the running count. Two overlapping discoveries
        // would leave 2 here.
        while (seen < counts.running && !mostRunning.compare_exchange_weak(seen, counts.running)) { }
        return discovery;
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t)
        hosts.emplace_back([t] {
            // Neighbouring threads ask for opposite states: thread 0 sends 0, 1, 0 and thread 1
            // sends 1, 0, 1. At i = 199 even threads end with on and odd ones with off.
            for (int i = 0; i < 200; ++i)
                morvak_hw_network_set_auto_detect_enabled(uint8_t((i + t) % 2));
        });
    for (std::thread& host : hosts)
        host.join();
    EXPECT_EQ(mostRunning, 1);
    // The final state depends on which thread came last, so the count is compared with the
    // reported state rather than a fixed value.
    EXPECT_EQ(counts.running, morvak_hw_network_get_auto_detect_enabled() ? 1 : 0);
}
