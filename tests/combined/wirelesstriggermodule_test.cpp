// The wireless trigger module over a fake instrument's I2C pass-throughs: the exact transfers
// of every operation (with the register cache and the band read once), the values read back,
// the three failure texts, and the presence test.
#include "combined/wirelesstriggermodule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_trigger_module.h"

using namespace Morvak;
using Fakes::FakeModuleOscilloscope;
using Fakes::moduleRead;
using Fakes::ModuleTransfer;
using Fakes::moduleWrite;

namespace {

constexpr uint8_t A = WirelessTriggerModuleBus::MCU_A;
constexpr uint8_t B = WirelessTriggerModuleBus::MCU_B;
constexpr uint8_t F = WirelessTriggerModuleBus::FPGA;
constexpr uint32_t SERIAL = 10'027'000; // & 15 = 8

using Transfers = std::vector<ModuleTransfer>;

// Googletest builds a new fixture for each test, so every test starts with a module that has sent
// and cached nothing. The fake must stay declared ahead of the module, because members are
// initialised in order of declaration and the module is built from it.
class ModuleTest : public testing::Test {
protected:
    std::shared_ptr<FakeModuleOscilloscope> fake = FakeModuleOscilloscope::create();
    WirelessTriggerModule module {fake};
};

struct ChannelCase {
    // Value placed in FPGA register 15 before the module reads it.
    uint8_t bandReads;
    int32_t channel;
    Transfers writes; // after the band read
};

TEST_F(ModuleTest, FrequencyChannelFollowsTheBandReadOnce)
{
    // Band value 1 selects the 868/869 MHz frequencies, while 0 and 2 both lead to the 904 MHz
    // ones: channel 3 is 869.5 MHz in the first case and 904.5 MHz in the others. The steps in the
    // first band are uneven (868.1, 868.5 and 869.5 MHz for channels 0, 2 and 3). Channels 4 and
    // -1 are out of range and write nothing, without an exception.
    const std::vector<ChannelCase> cases {
        {1, 3, {moduleWrite(A, 1, 869'500'000), moduleWrite(B, 1, 869'500'000)}},
        {0, 3, {moduleWrite(A, 1, 904'500'000), moduleWrite(B, 1, 904'500'000)}},
        {2, 3, {moduleWrite(A, 1, 904'500'000), moduleWrite(B, 1, 904'500'000)}},
        {1, 0, {moduleWrite(A, 1, 868'100'000), moduleWrite(B, 1, 868'100'000)}},
        {0, 1, {moduleWrite(A, 1, 904'100'000), moduleWrite(B, 1, 904'100'000)}},
        {1, 2, {moduleWrite(A, 1, 868'500'000), moduleWrite(B, 1, 868'500'000)}},
        {1, 4, {}},
        {1, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "band register " << int(c.bandReads) << ", channel " << c.channel);
        // The band is remembered per module, so each case needs its own module and instrument to
        // see the read.
        auto hardware = FakeModuleOscilloscope::create();
        hardware->setRegister(F, 15, c.bandReads);
        WirelessTriggerModule m(hardware);
        m.setFrequencyChannel(c.channel);
        // The band read comes first even for a channel that is out of range, so it is expected in
        // every case.
        Transfers expected {moduleRead(F, 15, 1)};
        expected.insert(expected.end(), c.writes.begin(), c.writes.end());
        EXPECT_EQ(hardware->takeTransfers(), expected);
        m.setFrequencyChannel(c.channel); // cached registers, band known: silent
        EXPECT_EQ(hardware->takeTransfers(), Transfers {});
    }
}

struct OperationCase {
    const char* name;
    std::function<void(WirelessTriggerModule&)> operation;
    Transfers first;
    // An empty list means that the cache held back the whole repeat. An entry that appears again
    // is a transfer the module must not suppress.
    Transfers second; // the same operation once more
};

TEST_F(ModuleTest, OperationsSendTheirTransfersAndTheCacheLeavesOutRepeats)
{
    // Index 8 is the low four bits of SERIAL, the part of the serial that picks the table entry.
    const uint32_t id = WirelessTriggerModule::NETWORK_IDS[8];
    // Settings such as the serial are left out when repeated, but commands must reach the module
    // every time: a second sync request or stream start with the same value 1 is a new request.
    // setTriggerMaster mixes both kinds. Its 1 to MCU A register 5 and its 1 to MCU B register 14
    // are sent again, while the 0 to register 5 and the value in register 13 are cached. Status
    // and count reads are always repeated, but the rate in MCU A register 3 is read once.
    const std::vector<OperationCase> cases {
        {"setNetworkId",
         [](auto& m) { m.setNetworkId(SERIAL); },
         {moduleWrite(A, 15, id), moduleWrite(B, 15, id)},
         {}},
        {"setCombinationSerial",
         [](auto& m) { m.setCombinationSerial(SERIAL); },
         {moduleWrite(A, 2, SERIAL), moduleWrite(B, 2, SERIAL)},
         {}},
        {"setSyncRole leader", [](auto& m) { m.setSyncRole(true); }, {moduleWrite(B, 9, 0)}, {}},
        {"setSyncRole other", [](auto& m) { m.setSyncRole(false); }, {moduleWrite(B, 9, 3)}, {}},
        {"setTriggerMaster false",
         [](auto& m) { m.setTriggerMaster(false); },
         {moduleWrite(A, 5, 0), moduleWrite(B, 13, 1), moduleWrite(B, 14, 1)},
         {moduleWrite(B, 14, 1)}},
        {"setTriggerMaster true",
         [](auto& m) { m.setTriggerMaster(true); },
         {moduleWrite(A, 5, 1), moduleWrite(B, 13, 0), moduleWrite(B, 14, 1)},
         {moduleWrite(A, 5, 1), moduleWrite(B, 14, 1)}},
        {"requestSync on A",
         [](auto& m) { m.requestSync(true); },
         {moduleWrite(A, 11, 1)},
         {moduleWrite(A, 11, 1)}},
        {"requestSync on B",
         [](auto& m) { m.requestSync(false); },
         {moduleWrite(B, 11, 1)},
         {moduleWrite(B, 11, 1)}},
        {"startFullSync",
         [](auto& m) { m.startFullSync(); },
         {moduleWrite(A, 10, 1)},
         {moduleWrite(A, 10, 1)}},
        {"sendStreamStart",
         [](auto& m) { m.sendStreamStart(); },
         {moduleWrite(A, 4, 1)},
         {moduleWrite(A, 4, 1)}},
        {"isFullySynchronised",
         [](auto& m) { m.isFullySynchronised(); },
         {moduleRead(F, 4, 1)},
         {moduleRead(F, 4, 1)}},
        {"isResynchronised",
         [](auto& m) { m.isResynchronised(); },
         {moduleRead(F, 4, 1)},
         {moduleRead(F, 4, 1)}},
        {"getClockCount", [](auto& m) { m.getClockCount(); }, {moduleRead(F, 0, 4)}, {moduleRead(F, 0, 4)}},
        {"getLinkValue", [](auto& m) { m.getLinkValue(); }, {moduleRead(B, 6, 4)}, {moduleRead(B, 6, 4)}},
        {"getTriggerLatency",
         [](auto& m) { m.getTriggerLatency(); },
         {moduleRead(A, 3, 4), moduleRead(F, 5, 5)},
         {moduleRead(F, 5, 5)}},
        {"isTriggerDelayOk",
         [](auto& m) { m.isTriggerDelayOk(); },
         {moduleRead(A, 3, 4), moduleRead(F, 10, 5)},
         {moduleRead(F, 10, 5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hardware = FakeModuleOscilloscope::create();
        WirelessTriggerModule m(hardware);
        c.operation(m);
        EXPECT_EQ(hardware->takeTransfers(), c.first);
        // Same module as before, so this call meets the cache that the first one filled. The log
        // was emptied by takeTransfers above, so the repeat is compared alone.
        c.operation(m);
        EXPECT_EQ(hardware->takeTransfers(), c.second);
    }
}

// The cache must compare with the last value sent, not just note that a register was written.
// Register 13 goes 0, 1, 0 here, and each change has to reach MCU B.
TEST_F(ModuleTest, TriggerMasterChangesAreSentInFull)
{
    module.setTriggerMaster(true);
    // Drops the transfers of the first call, which only sets the starting state.
    fake->takeTransfers();
    module.setTriggerMaster(false);
    EXPECT_EQ(fake->takeTransfers(),
              (Transfers {moduleWrite(A, 5, 0), moduleWrite(B, 13, 1), moduleWrite(B, 14, 1)}));
    module.setTriggerMaster(true);
    EXPECT_EQ(fake->takeTransfers(),
              (Transfers {moduleWrite(A, 5, 1), moduleWrite(B, 13, 0), moduleWrite(B, 14, 1)}));
}

// The low four bits of a serial pick the entry, so a duplicate would give two different serials
// the same network identifier. The set drops duplicates, so its size equals the table's only if
// there are none.
TEST(ModuleTable, NetworkIdentifiersAreDistinctAndNonZero)
{
    const auto& ids = WirelessTriggerModule::NETWORK_IDS;
    EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
}

struct CountCase {
    uint32_t rateRegister;
    uint32_t count;
    // 2 marks a valid measurement; with 1 the latency is reported as 0.
    uint8_t status;
    double latency;
    bool delayOk;
};

// The latency is the count divided by 100.5 MHz plus a fixed part chosen by the rate: 201,000 /
// 100.5e6 = 0.002 s, and 0.0002963 s for rate 2 gives 0.0022963 s. The delay check compares the
// count itself with a limit in microseconds times 100.5, and the limit still passes: for rate 0,
// 940 x 100.5 = 94,470 is accepted and 94,471 is not.
TEST_F(ModuleTest, LatencyAndDelayCheckUseTheRateTables)
{
    const std::vector<CountCase> cases {
        {2, 201'000, 2, 0.0022963, false},      // 0.002 s counted + 296,300 ns fixed; above 252 x 100.5
        {2, 201'000, 1, 0.0, false},            // no valid measurement
        {0x0102, 201'000, 2, 0.0022963, false}, // only the low byte selects
        {2, 25'326, 2, 25'326 / 100.5e6 + 296'300e-9, true},   // 252 x 100.5
        {0, 94'470, 2, 94'470 / 100.5e6 + 1'730'865e-9, true}, // exactly 940 x 100.5
        {0, 94'471, 2, 94'471 / 100.5e6 + 1'730'865e-9, false},
        {4, 20'100, 2, 20'100 / 100.5e6 + 181'335e-9, true},
        {7, 0, 2, 0.0, true}, // beyond the table: no fixed part, limit 0
        {7, 1, 2, 1 / 100.5e6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "rate " << c.rateRegister << ", count " << c.count << ", status " << int(c.status));
        auto hardware = FakeModuleOscilloscope::create();
        hardware->setRegister(A, 3, c.rateRegister);
        // The status sits above the 32-bit count, which makes the answer five bytes long. The cast
        // must come before the shift, as a uint8_t is promoted to int and shifting that by 32 bits
        // is undefined.
        const uint64_t answer = uint64_t(c.status) << 32 | c.count;
        hardware->setRegister(F, 5, answer);
        // Latency and delay check read different registers, 5 and 10; both get the same answer so
        // that one row can test the two.
        hardware->setRegister(F, 10, answer);
        WirelessTriggerModule m(hardware);
        // One count is about 1e-8 s, so this tolerance absorbs rounding but would still reveal an
        // error of a single count.
        EXPECT_NEAR(m.getTriggerLatency(), c.latency, 1e-12);
        EXPECT_EQ(m.isTriggerDelayOk(), c.delayOk);
    }
}

TEST_F(ModuleTest, ReadsReturnTheModulesValues)
{
    fake->setRegister(F, 0, 1'000'010);
    // The link value is signed: these 32 bits must come back as -2, not as 4,294,967,294.
    fake->setRegister(B, 6, 0xFFFF'FFFE);
    // Both synchronisation questions read FPGA register 4 but look for different values, 1 for
    // fully synchronised and 2 for resynchronised. Each value must therefore make one true and the
    // other false.
    fake->setRegister(F, 4, 1);
    EXPECT_EQ(module.getClockCount(), 1'000'010u);
    EXPECT_EQ(module.getLinkValue(), -2);
    EXPECT_TRUE(module.isFullySynchronised());
    EXPECT_FALSE(module.isResynchronised());
    fake->setRegister(F, 4, 2);
    EXPECT_FALSE(module.isFullySynchronised());
    EXPECT_TRUE(module.isResynchronised());
    // Register 8 was not set in the fake, which then reads as 0.
    EXPECT_EQ(module.readMcuRegister(B, 8), 0u);
}

struct FailureCase {
    const char* name;
    uint8_t device;
    uint8_t reg;
    bool shortAnswer; // else the transfer answers NOT_AVAILABLE
    std::function<void(WirelessTriggerModule&)> operation;
    std::string text;
};

TEST_F(ModuleTest, FailedOrShortTransfersThrowTheirText)
{
    const std::string mcuRead = "Failed to read MCU register";
    const std::string mcuWrite = "Failed to write MCU register";
    const std::string fpgaRead = "Failed to read FPGA register";
    // A refused transfer and a short answer must end in the same exception. The text depends on
    // the device and the direction, not on the operation: getTriggerLatency reports an MCU text
    // when the rate read fails and an FPGA text when the count read does.
    const std::vector<FailureCase> cases {
        {"link value refused", B, 6, false, [](auto& m) { m.getLinkValue(); }, mcuRead},
        {"link value short", B, 6, true, [](auto& m) { m.getLinkValue(); }, mcuRead},
        {"rate short", A, 3, true, [](auto& m) { m.getTriggerLatency(); }, mcuRead},
        {"serial refused", A, 2, false, [](auto& m) { m.setCombinationSerial(1); }, mcuWrite},
        {"master refused", A, 5, false, [](auto& m) { m.setTriggerMaster(true); }, mcuWrite},
        {"clock count refused", F, 0, false, [](auto& m) { m.getClockCount(); }, fpgaRead},
        {"latency short", F, 5, true, [](auto& m) { m.getTriggerLatency(); }, fpgaRead},
        {"delay check short", F, 10, true, [](auto& m) { m.isTriggerDelayOk(); }, fpgaRead},
        {"band short", F, 15, true, [](auto& m) { m.setFrequencyChannel(0); }, fpgaRead},
        {"sync state refused", F, 4, false, [](auto& m) { m.isResynchronised(); }, fpgaRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hardware = FakeModuleOscilloscope::create();
        if (c.shortAnswer)
            hardware->shortenRegister(c.device, c.reg);
        else
            hardware->failRegister(c.device, c.reg, IoResult::NOT_AVAILABLE);
        WirelessTriggerModule m(hardware);
        // EXPECT_THROW would check the type but not the message, hence the explicit catch.
        // ADD_FAILURE records the missing exception without throwing, so the remaining cases still
        // run.
        try {
            c.operation(m);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

// A value may enter the cache only after its transfer succeeded. Otherwise a retry after an error
// would be skipped as a repeat, and the module would keep its old setting unnoticed.
TEST_F(ModuleTest, AFailedTransferLeavesTheCacheAsItWas)
{
    module.setCombinationSerial(4);
    fake->failRegister(A, 2, IoResult::NOT_AVAILABLE);
    // The write to MCU A fails first and the exception ends the call, so MCU B doesn't get the 5
    // either. That is why 4 is still right for both below.
    EXPECT_THROW(module.setCombinationSerial(5), std::runtime_error);
    fake->failRegister(A, 2, IoResult::DONE);
    // Clears whatever the failed attempt logged, so that the next comparison covers the retry
    // alone.
    fake->takeTransfers();
    module.setCombinationSerial(4); // still cached as 4 on both
    EXPECT_EQ(fake->takeTransfers(), Transfers {});
    // The refused 5 must not count as sent: now both writes go out.
    module.setCombinationSerial(5);
    EXPECT_EQ(fake->takeTransfers(), (Transfers {moduleWrite(A, 2, 5), moduleWrite(B, 2, 5)}));

    // A refused 0 on MCU A register 5 is not taken for sent.
    fake->failRegister(A, 5, IoResult::NOT_AVAILABLE);
    // This 0 is the one value of register 5 that the cache may hold back, so it is the one that
    // could be lost after a refusal.
    EXPECT_THROW(module.setTriggerMaster(false), std::runtime_error);
    fake->failRegister(A, 5, IoResult::DONE);
    fake->takeTransfers();
    module.setTriggerMaster(false);
    EXPECT_EQ(fake->takeTransfers(),
              (Transfers {moduleWrite(A, 5, 0), moduleWrite(B, 13, 1), moduleWrite(B, 14, 1)}));

    // Neither a failed band read nor a failed rate read is remembered.
    fake->shortenRegister(F, 15);
    // The band is needed to choose a frequency, so the call fails before any frequency is written.
    EXPECT_THROW(module.setFrequencyChannel(3), std::runtime_error);
    fake->failRegister(A, 3, IoResult::NOT_AVAILABLE);
    EXPECT_THROW(module.getTriggerLatency(), std::runtime_error);
    fake->shortenRegister(F, 15, false);
    fake->failRegister(A, 3, IoResult::DONE);
    fake->takeTransfers();
    // Both reads now happen again, and the frequency goes to both MCUs. Register 15 was not set
    // here, so channel 3 gives 904.5 MHz as for band value 0.
    module.setFrequencyChannel(3);
    module.getTriggerLatency();
    EXPECT_EQ(fake->takeTransfers(),
              (Transfers {moduleRead(F, 15, 1), moduleWrite(A, 1, 904'500'000),
                          moduleWrite(B, 1, 904'500'000), moduleRead(A, 3, 4), moduleRead(F, 5, 5)}));
}

struct PresenceCase {
    const char* name;
    std::function<void(FakeModuleOscilloscope&)> arrange;
    bool present;
};

TEST(ModulePresence, AllThreeDevicesMustAnswer)
{
    // One failing device is enough for a false, and the failure must come back as that answer, not
    // as an exception. The cases break a different stage each: the pass-throughs as a whole, an
    // MCU read, and the length of the FPGA answer.
    const std::vector<PresenceCase> cases {
        {"all answer", [](auto&) {}, true},
        {"no pass-through (unknown id)", [](auto& f) { f.setPassThroughs(false); }, false},
        {"MCU B refuses", [](auto& f) { f.failRegister(B, 0, IoResult::NOT_AVAILABLE); }, false},
        {"band register short", [](auto& f) { f.shortenRegister(F, 15); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hardware = FakeModuleOscilloscope::create();
        c.arrange(*hardware);
        EXPECT_EQ(hasWirelessTriggerModule(hardware), c.present);
        // The exact transfers are fixed only for a present module. How far the test gets before it
        // gives up is left open.
        if (c.present) {
            EXPECT_EQ(hardware->takeTransfers(),
                      (Transfers {moduleRead(A, 0, 4), moduleRead(B, 0, 4), moduleRead(F, 15, 1)}));
        }
    }
    // A null instrument is a valid question and means no module.
    EXPECT_FALSE(hasWirelessTriggerModule(nullptr));
}

} // namespace
