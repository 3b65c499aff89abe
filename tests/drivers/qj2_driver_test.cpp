// The QJ2 driver on the simulated QJ2 board: the open steps and their failures, the oscilloscope's
// packets, caches, image swaps and record position, the resistance conversion, and the generator's
// transcript, decoded output, failures and burst event, with a host apply racing an image swap.
#include "boards/qj2.h"
#include "eventually.h"
#include "fixtures/qj2.h"
#include "simfixture.h"

#include "combined/combinable.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "core/runtime/object.h"
#include "drivers/qj2/hardware_generator_qj2.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj2/product_qj2.h"
#include "drivers/qj2/verify_generator_qj2.h"
#include "usb/fx2.h"
#include "usb/usbio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using namespace Morvak::QJ2;

// What the simulated instrument received on its command endpoint: each command's bytes.
std::vector<std::vector<uint8_t>> commandsOf(UsbSim::SimDevice& device, size_t from = 0)
{
    std::vector<std::vector<uint8_t>> out;
    const auto entries = device.transcript().entries();
    for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].kind == UsbSim::TransferKind::BulkOut && entries[i].endpoint == 0x01
            && !entries[i].prefix.empty())
            out.push_back(entries[i].prefix);
    return out;
}

size_t countOpcode(const std::vector<std::vector<uint8_t>>& commands, uint8_t opcode)
{
    size_t n = 0;
    for (const auto& c : commands)
        n += c[0] == opcode ? 1 : 0;
    return n;
}

// Register writes (opcode 18) by address, in order.
std::vector<uint16_t> registerWrites(const std::vector<std::vector<uint8_t>>& commands)
{
    std::vector<uint16_t> out;
    for (const auto& c : commands)
        if (c[0] == 18 && c.size() >= 4)
            out.push_back(static_cast<uint16_t>(c[1] << 8 | c[2]));
    return out;
}

struct EventWait;

class Qj2Test : public SimUsbTest {
protected:
    // Hardware released on a simulator thread or its event loop is destroyed on a hand-off
    // thread, which may start after the test's last reference went: joined here, before the bus it
    // talks to goes, once every connection the test opened is gone. A connection goes with the
    // last instrument on it, inside the destruction, after its hand-off thread is recorded.
    void TearDown() override
    {
        usb.reset();
        const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        for (const auto& opened : m_opened)
            while (!opened.expired() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& opened : m_opened)
            EXPECT_TRUE(opened.expired()) << "an instrument outlived its test";
        joinHandOffs();
        SimUsbTest::TearDown();
    }
    // Plugs a QJ2, gives it its firmware through the record's loader; the device running it.
    std::shared_ptr<UsbSim::SimDevice> boot(uint32_t serial,
                                            std::function<void(UsbSim::BoardOptions&)> options = {})
    {
        UsbSim::BoardOptions o;
        o.serial = serial;
        if (options)
            options(o);
        const uint64_t plugged = bus->plug(UsbSim::makeQj2(o));
        bus->drain();
        {
            const auto usb = USBIO::open(entryOf(plugged));
            EXPECT_FALSE(isFirmwareRunningFX2(usb));
            EXPECT_TRUE(getDeviceInfoQJ2().usb->loadFirmware(usb));
        }
        bus->drain();
        const auto devices = bus->devices();
        return devices.empty() ? nullptr : bus->find(devices.back().device_id);
    }
    static UsbSim::Qj2Board& boardOf(UsbSim::SimDevice& device)
    {
        UsbSim::Qj2Board* board = nullptr;
        device.withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& f) { board = &static_cast<UsbSim::Qj2Board&>(f.board()); });
        return *board;
    }
    static void withFaults(UsbSim::SimDevice& device, const std::function<void(UsbSim::Fx2Faults&)>& f)
    {
        device.withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) { f(fw.faults()); });
    }
    HardwarePair open(UsbSim::SimDevice& device)
    {
        usb = USBIO::open(entryOf(device.id()));
        m_opened.push_back(usb);
        HardwarePair pair;
        openQJ2(usb, getDeviceInfoQJ2(), pair);
        return pair;
    }
    static std::shared_ptr<HardwareOscilloscopeQJ2> scopeOf(const HardwarePair& pair)
    {
        return std::dynamic_pointer_cast<HardwareOscilloscopeQJ2>(pair.oscilloscope);
    }
    static std::shared_ptr<HardwareGeneratorQJ2> generatorOf(const HardwarePair& pair)
    {
        return std::dynamic_pointer_cast<HardwareGeneratorQJ2>(pair.generator);
    }
    // Whether the board is taking a record now.
    static bool acquiring(UsbSim::SimDevice& device)
    {
        bool active = false;
        device.withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& f) { active = f.board().acquisitionActive(device); });
        return active;
    }
    // Waits up to 5 s for the board to end its record; whether it did.
    static bool waitUntilBoardIdle(UsbSim::SimDevice& device)
    {
        for (int i = 0; i < 5000; ++i) {
            if (!acquiring(device))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The bus holds back the instrument's notices until the returned promise is set.
    std::promise<void> holdNotices()
    {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bus->post([released] { released.wait(); });
        return release;
    }
    // Ends a block that triggers at once while the instrument's notices are held back: the board
    // has ended it and nothing of it reached the host until `release` is set.
    void endABlockWithItsNoticesHeld(HardwareOscilloscopeQJ2& scope, UsbSim::SimDevice& device,
                                     std::promise<void>& release);
    // Returns once every task posted to the hardware's event loop before has run.
    static void waitForEventLoop(AbstractHardware& hardware)
    {
        std::promise<void> passed;
        hardware.eventLoop().post([&passed] { passed.set_value(); });
        passed.get_future().wait();
    }

    // A block that triggers at once, started while the instrument's notices are held back; once
    // the board has ended it, a failed pipe transfer is reported in its run, and the block is
    // delivered for it (`ready` comes, `aborted` does not).
    static void deliverForAFailedPipeTransfer(HardwareOscilloscopeQJ2& scope, UsbSim::SimDevice& device,
                                              EventWait& ready, const EventWait& aborted);
    // The delivered block's record: CH1 has no input, so 0 V (12-bit codes around 2048).
    static void expectTheRecordAtZero(HardwareOscilloscopeQJ2& scope);

    std::shared_ptr<USBIO> usb;
    std::vector<std::weak_ptr<USBIO>> m_opened;
};

// The frequency the generator's twin makes of a request in the signal frequency mode.
double twinFrequency(HardwareGeneratorQJ2& generator, double f)
{
    FrequencyRecordQJ2 record;
    signalFrequencyQJ2(record, f, generator.capabilities());
    return f;
}

OscilloscopeSettings blockSettings(uint8_t resolution = 12)
{
    OscilloscopeSettings s;
    s.measureMode = 1;
    s.resolution = resolution;
    s.recordLength = 2100;
    s.sampleRate = 1e7;
    s.triggerTimeout = -1.0;
    s.triggerInputs.resize(4);
    s.channels.resize(2);
    for (auto& c : s.channels) {
        c.enabled = 1;
        c.coupling = 0;
        c.rangeIndex = 4;
    }
    return s;
}

void Qj2Test::endABlockWithItsNoticesHeld(HardwareOscilloscopeQJ2& scope, UsbSim::SimDevice& device,
                                          std::promise<void>& release)
{
    release = holdNotices();
    scope.startRequested();
    OscilloscopeSettings atOnce = blockSettings();
    atOnce.triggerTimeout = 0.0;
    ASSERT_TRUE(scope.start(atOnce, false));
    ASSERT_TRUE(waitUntilBoardIdle(device));
}

GeneratorSettings sineSettings(double frequency)
{
    GeneratorSettings g;
    g.generatorMode = 0;
    g.outputEnable = 1;
    g.signalType = 0;
    g.amplitude = 1.0;
    g.amplitudeRangeIndex = 2;
    g.frequencyMode = 0;
    g.frequency = {frequency, 0.0};
    g.offset = 0.0;
    g.symmetry = 0.5;
    g.triggerInputs.resize(1);
    return g;
}

// Waits for one event of the hardware (its event loop emits it). The slot owns what it signals:
// disconnecting does not wait for a call of the slot under way on the event loop, which may
// still signal after the wait has ended and the waiter has gone.
struct EventWait {
    explicit EventWait(AbstractHardware& hardware, Event wanted)
    {
        connection = hardware.eventSignal().connect([state = state, wanted](Event e, uint32_t) {
            if (e != wanted)
                return;
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->changed.notify_all();
        });
    }
    // How many came so far.
    int count() const
    {
        std::lock_guard lock(state->mutex);
        return state->count;
    }
    bool wait(int n = 1)
    {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->count >= n; });
    }
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    boost::signals2::scoped_connection connection;
};

void Qj2Test::deliverForAFailedPipeTransfer(HardwareOscilloscopeQJ2& scope, UsbSim::SimDevice& device,
                                            EventWait& ready, const EventWait& aborted)
{
    OscilloscopeSettings atOnce = blockSettings();
    atOnce.triggerTimeout = 0.0;
    scope.startRequested();
    ASSERT_TRUE(scope.start(atOnce, false));
    ASSERT_TRUE(waitUntilBoardIdle(device));
    const uint64_t tag = scope.startTag();
    scope.eventLoop().post(
        [&scope, tag] { scope.dispatchDeviceEvent(MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED, tag); });
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(aborted.count(), 0);
}

void Qj2Test::expectTheRecordAtZero(HardwareOscilloscopeQJ2& scope)
{
    std::vector<uint16_t> raw(2100);
    void* buffers[2] = {raw.data(), nullptr};
    ASSERT_EQ(scope.getData(buffers, 2, 0, 2100), 2100u);
    EXPECT_NEAR(raw[0], 2048, 8);
    EXPECT_NEAR(raw[2099], 2048, 8);
}

// ---- opening ----

TEST_F(Qj2Test, OpensWithOscilloscopeAndGeneratorFromTheLoadedFirmware)
{
    auto device = boot(20001);
    ASSERT_NE(device, nullptr);
    const auto pair = open(*device);
    ASSERT_NE(scopeOf(pair), nullptr);
    ASSERT_NE(generatorOf(pair), nullptr);
    EXPECT_EQ(pair.oscilloscope->info().name, "Vantiqor QJ2");
    EXPECT_EQ(pair.oscilloscope->info().nameSuffix, "-700");
    EXPECT_EQ(pair.oscilloscope->info().serialNumber, 20001u);
    EXPECT_EQ(pair.generator->info().serialNumber, 20001u);
    EXPECT_EQ(boardOf(*device).resolution(), 12);
    EXPECT_EQ(scopeOf(pair)->loadedResolution(), 12);
    // The 12-bit image's version words: register 7 high, register 9 low.
    EXPECT_EQ(pair.oscilloscope->info().hardwareVersionWords[0], 0x200Cu);
    EXPECT_EQ(pair.oscilloscope->info().hardwareVersionWords[1], 12u);
}

struct SerialRow {
    uint32_t serial;
    const char* name;
    bool generator;
};

TEST_F(Qj2Test, SerialsOfTheRangeWithoutGeneratorOpenAsPlx6000)
{
    for (const SerialRow row : {SerialRow {13238, "PLX6000", false}, SerialRow {13248, "PLX6000", false},
                                SerialRow {13249, "Vantiqor QJ2", true}}) {
        SCOPED_TRACE(row.serial);
        auto device = boot(row.serial);
        ASSERT_NE(device, nullptr);
        const auto pair = open(*device);
        EXPECT_EQ(pair.oscilloscope->info().name, row.name);
        EXPECT_EQ(pair.generator != nullptr, row.generator);
        EXPECT_EQ(pair.oscilloscope->info().nameSuffix, row.generator ? "-700" : "");
    }
}

// Each failing step: its exception and code, and nothing of the later steps on the bus.
TEST_F(Qj2Test, EachFailingOpenStepThrowsItsErrorAndSendsNoLaterStep)
{
    struct Row {
        const char* what;
        std::function<void(UsbSim::SimDevice&)> fault;
        int32_t code;                // EInitializationError code, 0: another exception
        const char* text;            // its text (when not null)
        uint8_t absentOpcode;        // a later step's opcode that must not appear
        bool firmwareTooOld = false; // the board reports 2.2.36
    };
    const std::vector<Row> rows {
        {"getInfo reply lost",
         [](UsbSim::SimDevice& d) {
             d.faults([](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::BulkIn] = 7; });
         },
         10004, "FX2 getInfo failed", 16},
        {"firmware too old", nullptr, 0, nullptr, 16, true},
        {"FPGA refused", [](UsbSim::SimDevice& d) { withFaults(d, [](auto& f) { f.replyStatus[16] = 1; }); },
         10001, "FPGA configuration failed", 1},
        {"FPGA command lost on the bus (after getInfo's)",
         [](UsbSim::SimDevice& d) {
             d.faults([](UsbSim::DeviceFaults& f) {
                 f.failAt.push_back({UsbSim::TransferKind::BulkOut, 2, 7});
             });
         },
         10001, "FPGA configuration failed", 1},
        {"EEPROM read reply cut short",
         [](UsbSim::SimDevice& d) { withFaults(d, [](auto& f) { f.shortReply[1] = 1; }); }, 0, "Eeprom read",
         49},
        {"event pipe refused",
         [](UsbSim::SimDevice& d) { withFaults(d, [](auto& f) { f.replyStatus[49] = 1; }); }, 10005,
         "Event pipe enable failed", 17},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto device = boot(30000, [&](UsbSim::BoardOptions& o) {
            if (row.firmwareTooOld)
                o.firmware = std::array<uint16_t, 4> {0, 36, 2, 2};
        });
        ASSERT_NE(device, nullptr);
        const size_t before = device->transcript().size();
        if (row.fault)
            row.fault(*device);
        bool threw = false;
        try {
            open(*device);
        } catch (const EInitializationError& e) {
            threw = true;
            EXPECT_EQ(e.getCode(), row.code);
            EXPECT_STREQ(e.what(), row.text);
        } catch (const EInvalidFirmwareVersion&) {
            threw = true;
            EXPECT_TRUE(row.firmwareTooOld);
        } catch (const EInvalidEeprom& e) {
            threw = true;
            EXPECT_EQ(row.code, 0);
            EXPECT_STREQ(e.what(), row.text);
        }
        EXPECT_TRUE(threw);
        usb.reset();
        const auto commands = commandsOf(*device, before);
        // The steps after the failing one: no FPGA load, EEPROM read, event pipe or register read.
        size_t later = 0;
        for (const auto& c : commands)
            if (c[0] == row.absentOpcode)
                ++later;
        EXPECT_EQ(later, 0u);
        EXPECT_EQ(countOpcode(commands, 17), 0u) << "no register read of the oscilloscope";
    }
}

// ---- oscilloscope ----

TEST_F(Qj2Test, BlockPacketsFollowTheSettings)
{
    auto device = boot(20002);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    struct Row {
        const char* what;
        std::function<void(OscilloscopeSettings&)> change;
        std::function<void(const std::vector<uint8_t>&)> check;
    };
    const std::vector<Row> rows {
        {"no time-out", [](OscilloscopeSettings&) {},
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[1], 0x02);
             EXPECT_EQ(p[32] | p[33], 0);
             EXPECT_EQ(p[4] | p[5] << 8, 2100);
             EXPECT_EQ(p[9], 0x26) << "1e7 S/s at 12 bits: prescaler 5";
             EXPECT_EQ(p[14], 2);
             EXPECT_EQ(p[28] | p[29] << 8, 511);
             EXPECT_EQ(p[31], 22);
         }},
        {"time-out 0.004 s is at once", [](OscilloscopeSettings& s) { s.triggerTimeout = 0.004; },
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[1], 0x0A);
             EXPECT_EQ(p[32] | p[33], 0);
             EXPECT_EQ(p[15] & 0x80, 0x80);
         }},
        {"time-out 1.5 s", [](OscilloscopeSettings& s) { s.triggerTimeout = 1.5; },
         [](const std::vector<uint8_t>& p) { EXPECT_EQ(p[32] << 8 | p[33], 150); }},
        {"generator new period",
         [](OscilloscopeSettings& s) {
             s.triggerInputs[3] = {true, 0};
         },
         [](const std::vector<uint8_t>& p) { EXPECT_EQ(p[15], 0x20); }},
        {"EXT 1 falling",
         [](OscilloscopeSettings& s) {
             s.triggerInputs[0] = {true, 1};
         },
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[15], 0x04);
             EXPECT_EQ(p[27], 3);
         }},
        {"outside window swaps the levels",
         [](OscilloscopeSettings& s) {
             s.channels[0].triggerEnabled = 1;
             s.channels[0].triggerKind = 3;
             s.channels[0].levels = {0.7, 0.2};
         },
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[15], 0x01);
             EXPECT_EQ(p[17] | p[18] << 8, 13107);
             EXPECT_EQ(p[19] | p[20] << 8, 45875);
             EXPECT_EQ(p[21], 5);
         }},
        {"inside window keeps them",
         [](OscilloscopeSettings& s) {
             s.channels[1].triggerEnabled = 1;
             s.channels[1].triggerKind = 2;
             s.channels[1].levels = {0.7, 0.2};
         },
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[15], 0x02);
             EXPECT_EQ(p[22] | p[23] << 8, 45875);
             EXPECT_EQ(p[24] | p[25] << 8, 13107);
             EXPECT_EQ(p[26], 9);
         }},
        {"rising edge below its hysteresis",
         [](OscilloscopeSettings& s) {
             s.channels[0].triggerEnabled = 1;
             s.channels[0].triggerKind = 0;
             s.channels[0].levels = {0.02, 0};
             s.channels[0].hystereses = {0.05, 0};
         },
         [](const std::vector<uint8_t>& p) {
             EXPECT_EQ(p[17] | p[18] << 8, 0);
             EXPECT_EQ(p[19] | p[20] << 8, 1311);
             EXPECT_EQ(p[21], 1);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OscilloscopeSettings s = blockSettings();
        row.change(s);
        const size_t before = device->transcript().size();
        ASSERT_TRUE(scope->start(s, false));
        std::vector<uint8_t> packet;
        for (const auto& c : commandsOf(*device, before))
            if (c[0] == 5)
                packet = c;
        ASSERT_EQ(packet.size(), 34u);
        row.check(packet);
        scope->stop();
    }
    OscilloscopeSettings bad = blockSettings();
    bad.channels[0].triggerEnabled = 1;
    bad.channels[0].triggerKind = 4;
    EXPECT_FALSE(scope->start(bad, false)) << "Trigger kind not supported!";
}

TEST_F(Qj2Test, AnIdenticalRestartSendsOnlyThePacket)
{
    auto device = boot(20003);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    ASSERT_TRUE(scope->start(blockSettings(), false));
    scope->stop();
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(blockSettings(), false));
    const auto commands = commandsOf(*device, before);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][0], 5);
    // A changed range sends that channel's words again, the other's not.
    scope->stop();
    OscilloscopeSettings s = blockSettings();
    s.channels[1].rangeIndex = 2;
    const size_t again = device->transcript().size();
    ASSERT_TRUE(scope->start(s, false));
    const auto changed = commandsOf(*device, again);
    EXPECT_EQ(countOpcode(changed, 0xF0), 1u);
    EXPECT_EQ(countOpcode(changed, 0xF1), 2u);
    EXPECT_EQ(boardOf(*device).relayWord(1), 0x2012 | 0x20);
}

TEST_F(Qj2Test, AFrontEndWordWhoseExchangeFailedIsSentAgainByTheNextStart)
{
    auto device = boot(20022);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    ASSERT_TRUE(scope->start(blockSettings(), false));
    scope->stop();
    OscilloscopeSettings s = blockSettings();
    s.channels[0].rangeIndex = 2;
    // Channel 1's relay word, then its first DAC words (set A), which are lost on the bus.
    device->faults([](UsbSim::DeviceFaults& f) {
        f.failAt.push_back({UsbSim::TransferKind::BulkOut, 2, 7});
    });
    EXPECT_FALSE(scope->start(s, false)) << "a block taken with the old front end would be wrong";
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(s, false));
    const auto commands = commandsOf(*device, before);
    // The failed exchange left every front-end word unknown (a command whose reply failed may have
    // arrived): both relay words and both DAC sets go again, set A among them.
    EXPECT_EQ(countOpcode(commands, 0xF0), 2u);
    ASSERT_EQ(countOpcode(commands, 0xF1), 4u);
    EXPECT_EQ(commands[1][0], 0xF1);
    EXPECT_EQ(commands[1][2], 0x00) << "the set-A layout";
}

TEST_F(Qj2Test, TwelveToEightBitsSwapsTheImageReappliesARunningGeneratorAndResendsEveryWord)
{
    auto device = boot(20004);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    ASSERT_TRUE(scope->start(blockSettings(12), false));
    scope->stop();
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(blockSettings(8), false));
    const auto commands = commandsOf(*device, before);
    EXPECT_EQ(countOpcode(commands, 16), 1u) << "one image load";
    EXPECT_EQ(boardOf(*device).resolution(), 8);
    EXPECT_EQ(scope->loadedResolution(), 8);
    EXPECT_EQ(pair.oscilloscope->info().hardwareVersionWords[0], 0x2008u);
    EXPECT_EQ(countOpcode(commands, 0xF0), 2u);
    EXPECT_EQ(countOpcode(commands, 0xF1), 4u);
    EXPECT_GE(countOpcode(commands, 0xF4), 9u) << "the generator's DACs again";
    EXPECT_EQ(countOpcode(commands, 9), 1u) << "its table again";
    EXPECT_DOUBLE_EQ(boardOf(*device).generatorFrequency(), twinFrequency(*generator, 1000.0));
    EXPECT_TRUE(boardOf(*device).outputOn());
}

TEST_F(Qj2Test, AFailedImageLoadLeavesTheResolutionUnknownSoTheNextStartLoadsAgain)
{
    auto device = boot(20005);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    withFaults(*device, [](auto& f) { f.replyStatus[16] = 1; });
    EXPECT_FALSE(scope->start(blockSettings(8), false));
    EXPECT_EQ(scope->loadedResolution(), 0);
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(blockSettings(8), false));
    EXPECT_EQ(countOpcode(commandsOf(*device, before), 16), 1u);
    EXPECT_EQ(boardOf(*device).resolution(), 8);
}

TEST_F(Qj2Test, EightBitsAreGoneWhenTheEepromRateIs5e7)
{
    auto device = boot(20006);
    auto& eeprom = boardOf(*device).eeprom().bytes();
    const float rate = 5e7f;
    std::memcpy(eeprom.data() + 663, &rate, 4);
    const auto pair = open(*device);
    EXPECT_EQ(pair.oscilloscope->info().nameSuffix, "-60");
    const auto& caps = scopeOf(pair)->capabilities();
    EXPECT_EQ(caps.resolutions, (std::vector<uint8_t> {12, 14, 16}));
    EXPECT_EQ(caps.sampleRateMaxBlock, (std::vector<double> {5e7, 6.25e6, 390625}));
}

TEST_F(Qj2Test, TheCalibrationFormatDecidesTheResistanceCoupling)
{
    struct Row {
        uint8_t marker;
        bool aux16Set; // the 16-bit word at 675 is not 0xFFFF
        bool resistance;
    };
    for (const Row row :
         {Row {0, false, false}, Row {0, true, true}, Row {1, false, true}, Row {2, false, true}}) {
        SCOPED_TRACE(int(row.marker));
        auto device = boot(20019);
        auto& eeprom = boardOf(*device).eeprom().bytes();
        eeprom[719] = row.marker;
        eeprom[675] = row.aux16Set ? 0x10 : 0xFF;
        eeprom[676] = row.aux16Set ? 0x00 : 0xFF;
        const auto pair = open(*device);
        const auto& channel = scopeOf(pair)->capabilities().channels[0];
        EXPECT_EQ((channel.couplings >> 4) & 1, row.resistance ? 1u : 0u);
        EXPECT_EQ(channel.tenaxil, row.resistance ? 1 : 0);
        EXPECT_EQ(channel.ranges[4].size(), row.resistance ? 8u : 0u);
        usb.reset();
        bus->unplug(device->id());
    }
}

TEST_F(Qj2Test, InCableCombinationTheCombinationLineTriggersAndTheRecordIsShorter)
{
    auto device = boot(20020);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    scope->setCombineMode(1);
    EXPECT_EQ(scope->capabilities().recordLengthMax[1], 262104u);
    OscilloscopeSettings s = blockSettings();
    s.triggerInputs[0] = {true, 0};
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(s, false));
    scope->stop();
    std::vector<uint8_t> packet;
    for (const auto& c : commandsOf(*device, before))
        if (c[0] == 5)
            packet = c;
    ASSERT_EQ(packet.size(), 34u);
    EXPECT_EQ(packet[14], 3);
    EXPECT_EQ(packet[15], 0x40) << "EXT 1 is not used in combination";
    EXPECT_EQ(packet[27], 0);
    scope->setCombineMode(0);
    EXPECT_EQ(scope->capabilities().recordLengthMax[1], 262144u);
}

struct PositionRow {
    int64_t written;
    uint64_t length;
    uint64_t pre;
    uint32_t memory;
    uint32_t position;
};

TEST(Qj2Position, TheTriggerPositionIsReducedIntoTheMemoryFromASignedWritePosition)
{
    constexpr uint32_t M = 131072;
    const PositionRow rows[] = {
        {2100, 2100, 0, M, 0},
        {5000, 2100, 100, M, 3000},
        {100, 2100, 0, M, M - 2000},       // the record wrapped
        {-2, 2100, 0, M, M - 2102},        // register 3 unreadable at 12 bits
        {0, 2100, 2100, M, 0},             // no post-trigger samples
        {262143, 1000, 0, 262144, 261143}, // 8 bits
        {-1, 131072, 0, M, M - 1},         // a whole memory
    };
    for (const PositionRow& r : rows)
        EXPECT_EQ(triggerPositionQJ2(r.written, r.length, r.pre, r.memory), r.position) << r.written;
}

TEST_F(Qj2Test, ARecordTriggeredByTheGeneratorLandsWhereRegisterThreeSays)
{
    auto device = boot(20007);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    generatorOf(pair)->start(sineSettings(10000));
    OscilloscopeSettings s = blockSettings();
    s.triggerInputs[3] = {true, 0};
    {
        EventWait ready(*scope, Event::DATA_READY);
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(ready.wait());
    }
    EXPECT_TRUE(scope->isTriggerInputTriggered(0x200002));
    EXPECT_FALSE(scope->isTimeoutTriggered());
    std::vector<uint16_t> raw(2100);
    void* buffers[2] = {raw.data(), nullptr};
    ASSERT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
    // CH1 starts a period at the trigger: a sine from 0 V rising (12-bit codes around 2048).
    EXPECT_NEAR(raw[0], 2048, 8);
    EXPECT_GT(raw[100], raw[0] + 100);
    // Register 3 unreadable: the record's place is unknown, and a record read from a guessed place
    // would hand out samples the block never took, so the block is not reported ready but ends
    // aborted (never silence: a host waiting for its data would wait for good); the next block lands
    // where register 3 says again.
    const uint64_t counter = scope->getSampleCounter();
    {
        EventWait ready(*scope, Event::DATA_READY);
        EventWait aborted(*scope, Event::MEASUREMENT_ABORTED);
        withFaults(*device, [](auto& f) { f.replyStatus[17] = 1; });
        ASSERT_TRUE(scope->start(s, false));
        bool read = false;
        for (const auto begun = std::chrono::steady_clock::now();
             !read && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
            withFaults(*device, [&](auto& f) { read = f.replyStatus.count(17) == 0; });
            if (!read)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(read);
        // The handler that met the failure has ended once a task posted after it ran.
        waitForEventLoop(*scope);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(aborted.count(), 1);
        EXPECT_EQ(scope->getSampleCounter(), counter);
        EXPECT_TRUE(scope->stop());
    }
    {
        EventWait ready(*scope, Event::DATA_READY);
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(ready.wait());
    }
    EXPECT_TRUE(scope->isTriggerInputTriggered(0x200002));
    ASSERT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
    EXPECT_NEAR(raw[0], 2048, 8);
}

// A block that waits for a CH1 level it never reaches (CH1 has no input): only a force ends it.
OscilloscopeSettings untriggeredBlockSettings()
{
    OscilloscopeSettings s = blockSettings();
    s.channels[0].triggerEnabled = 1;
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.95, 0.0};
    return s;
}

// A data ready the instrument sent for a block before may still be on its way when the next block
// starts: after the same object stopped that block, or from another object of the unit (a
// combination stops its members and hands them back, and the host opens the unit again at once).
// While the new block still acquires, that notice is not the new block's: taking it would read the
// record from where the new block has written so far. Nor is the triggered the instrument sends
// with it: taken, it would make the new block triggered (a front refuses a force then). The new
// block ends with its own notices.
TEST_F(Qj2Test, ABlockNoticeStillOnItsWayIsNotTakenForABlockThatStillAcquires)
{
    struct Row {
        const char* name;
        bool newObject;
    };
    const Row rows[] = {{"the same object, after a stop", false}, {"a new object of the unit", true}};
    uint32_t serial = 20030;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto device = boot(serial++);
        auto pair = open(*device);
        auto scope = scopeOf(pair);
        std::promise<void> release;
        ASSERT_NO_FATAL_FAILURE(endABlockWithItsNoticesHeld(*scope, *device, release));
        EXPECT_TRUE(scope->stop());
        if (row.newObject) {
            pair = {};
            scope.reset();
            joinHandOffs();
            openQJ2(usb, getDeviceInfoQJ2(), pair);
            scope = scopeOf(pair);
        }
        const OscilloscopeSettings waiting = untriggeredBlockSettings();
        EventWait ready(*scope, Event::DATA_READY);
        EventWait triggered(*scope, Event::TRIGGERED);
        scope->startRequested();
        ASSERT_TRUE(scope->start(waiting, false));
        release.set_value(); // the first block's notices arrive now
        bus->drain();
        waitForEventLoop(*scope);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(triggered.count(), 0);
        EXPECT_FALSE(scope->m_triggered);
        EXPECT_TRUE(acquiring(*device));
        EXPECT_TRUE(scope->forceTrigger());
        EXPECT_TRUE(ready.wait());
        EXPECT_TRUE(triggered.wait());
        std::vector<uint16_t> raw(2100);
        void* buffers[2] = {raw.data(), nullptr};
        EXPECT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
        EXPECT_TRUE(scope->isForceTriggered());
        pair = {};
        scope.reset();
        joinHandOffs();
        usb.reset();
    }
}

// The host asks for the next start (a combination asks it of all its members first, then arms
// them one by one) while a block's notices are still on their way: they arrive after that request
// but before the new block's packet went out, so no block acquires to tell them by. They are
// notices of the run the request ended and count for no block: taken, the new run would be ready
// before its packet went out, and its record read from the old block's place while the new block
// writes. The new block ends with its own notices and its own record.
TEST_F(Qj2Test, ABlockNoticeArrivingBeforeTheNextPacketWentOutIsNotTakenForTheNextBlock)
{
    const struct {
        const char* name;
        bool stopped;
    } rows[] = {{"the block stopped", true}, {"the block not stopped", false}};
    uint32_t serial = 20060;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto device = boot(serial++);
        auto pair = open(*device);
        auto scope = scopeOf(pair);
        std::promise<void> release;
        ASSERT_NO_FATAL_FAILURE(endABlockWithItsNoticesHeld(*scope, *device, release));
        if (row.stopped) {
            EXPECT_TRUE(scope->stop());
        }
        EventWait ready(*scope, Event::DATA_READY);
        EventWait triggered(*scope, Event::TRIGGERED);
        scope->startRequested();
        release.set_value(); // the first block's notices arrive now, before the next packet
        bus->drain();
        waitForEventLoop(*scope);
        EXPECT_EQ(ready.count(), 0) << "the first block's notice was taken for the next";
        EXPECT_EQ(triggered.count(), 0);
        ASSERT_TRUE(scope->start(untriggeredBlockSettings(), false));
        EXPECT_TRUE(acquiring(*device));
        EXPECT_TRUE(scope->forceTrigger());
        EXPECT_TRUE(ready.wait());
        EXPECT_EQ(ready.count(), 1);
        EXPECT_TRUE(scope->isForceTriggered());
        expectTheRecordAtZero(*scope);
        pair = {};
        scope.reset();
        joinHandOffs();
        usb.reset();
    }
}

// A failed pipe transfer met once a block's acquisition is over stands in for the block's data
// ready, which it may have carried: the block is delivered with its record. The notice may as well
// have been another and the data ready still be on its way; when it comes while the next block
// still acquires, it is not taken for that block (whose record is not yet there), nor is the
// triggered sent with it.
TEST_F(Qj2Test, ABlockDeliveredForAFailedPipeTransferLeavesItsNoticeToTheNextBlocksQuestion)
{
    auto device = boot(20050);
    auto pair = open(*device);
    auto scope = scopeOf(pair);
    std::promise<void> release = holdNotices();
    {
        EventWait ready(*scope, Event::DATA_READY);
        EventWait aborted(*scope, Event::MEASUREMENT_ABORTED);
        ASSERT_NO_FATAL_FAILURE(deliverForAFailedPipeTransfer(*scope, *device, ready, aborted));
    }
    ASSERT_NO_FATAL_FAILURE(expectTheRecordAtZero(*scope));

    std::vector<uint16_t> raw(2100);
    void* buffers[2] = {raw.data(), nullptr};
    const OscilloscopeSettings waiting = untriggeredBlockSettings();
    EventWait ready(*scope, Event::DATA_READY);
    EventWait triggered(*scope, Event::TRIGGERED);
    scope->startRequested();
    ASSERT_TRUE(scope->start(waiting, false));
    release.set_value(); // the first block's own notices arrive now
    bus->drain();
    waitForEventLoop(*scope);
    EXPECT_EQ(ready.count(), 0) << "the first block's notice was taken for the second";
    EXPECT_EQ(triggered.count(), 0);
    EXPECT_TRUE(acquiring(*device));
    EXPECT_TRUE(scope->forceTrigger());
    EXPECT_TRUE(ready.wait());
    EXPECT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
    EXPECT_TRUE(scope->isForceTriggered());
}

// A block ends once. When a failed pipe transfer stood in for its data ready and the notice itself
// comes after all, in the same run, the block is not handled again: its record was handed out and
// placed (a combination may have moved it to line it up with the others' since), and a second data
// ready would place it anew.
TEST_F(Qj2Test, ABlockDeliveredForAFailedPipeTransferEndsOnceWhenItsOwnNoticeComesAfter)
{
    auto device = boot(20051);
    auto pair = open(*device);
    auto scope = scopeOf(pair);
    std::promise<void> release = holdNotices();
    EventWait ready(*scope, Event::DATA_READY);
    EventWait aborted(*scope, Event::MEASUREMENT_ABORTED);
    ASSERT_NO_FATAL_FAILURE(deliverForAFailedPipeTransfer(*scope, *device, ready, aborted));
    release.set_value(); // the block's own notices arrive now, in its run
    bus->drain();
    waitForEventLoop(*scope);
    EXPECT_EQ(ready.count(), 1) << "the block ended twice";
    EXPECT_EQ(aborted.count(), 0);
    expectTheRecordAtZero(*scope);
}

// A block armed for longer than the instrument's trigger search looks ahead still ends when it is
// forced: 200 ms at 1e7 samples per second is about twice that reach.
TEST_F(Qj2Test, AForcedTriggerEndsABlockArmedLongerThanTheSearchReaches)
{
    auto device = boot(20040);
    auto pair = open(*device);
    auto scope = scopeOf(pair);
    const OscilloscopeSettings waiting = untriggeredBlockSettings();
    EventWait ready(*scope, Event::DATA_READY);
    scope->startRequested();
    ASSERT_TRUE(scope->start(waiting, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(scope->forceTrigger());
    ASSERT_TRUE(ready.wait());
    EXPECT_TRUE(scope->isForceTriggered());
    std::vector<uint16_t> raw(2100);
    void* buffers[2] = {raw.data(), nullptr};
    EXPECT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
    pair = {};
    scope.reset();
    joinHandOffs();
    usb.reset();
}

// CH1 reads its input true only with the DAC words its calibration tables list for the range: a
// unit whose set A (offset) or set B (gain) value has moved since its EEPROM was written (the
// board's tables changed after the driver read them) reads off by what moved. 1 V on the 4 V
// range at 12 bits: 512 codes per volt above 2048.
TEST_F(Qj2Test, TheFrontEndIsTrueOnlyWithTheDacWordsOfItsTables)
{
    auto device = boot(20025);
    auto& board = boardOf(*device);
    board.inputs().set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 1.0});
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    const auto sent = board.calibration;
    // The pair b +- 1 of 0x206C stands for 620, that of the table's 0x3007 for 775.
    ASSERT_EQ(sent.dacTableB1[0][4 + 3], 0x3007);
    const struct {
        const char* what;
        uint16_t a;      // the board's own set A value for range 4
        uint16_t b;      // and set B base value
        double expected; // CH1's code
    } rows[] = {
        {"as calibrated", sent.dacTableA12[0][7], sent.dacTableB1[0][7], 2048 + 512},
        {"offset moved", uint16_t(sent.dacTableA12[0][7] - 0x100), sent.dacTableB1[0][7],
         2048 + (1 + 4.0 / 128) * 512},
        {"gain moved", sent.dacTableA12[0][7], 0x206C, 2048 + 775.0 / 620 * 512},
    };
    OscilloscopeSettings s = blockSettings();
    s.triggerTimeout = 0; // at once
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        board.calibration.dacTableA12[0][7] = row.a;
        board.calibration.dacTableB1[0][7] = row.b;
        {
            EventWait ready(*scope, Event::DATA_READY);
            ASSERT_TRUE(scope->start(s, false));
            ASSERT_TRUE(ready.wait());
        }
        std::vector<uint16_t> raw(2100);
        void* buffers[2] = {raw.data(), nullptr};
        ASSERT_EQ(scope->getData(buffers, 2, 0, 2100), 2100u);
        EXPECT_NEAR(raw[1000], row.expected, 1.0);
    }
}

TEST_F(Qj2Test, ResistanceCodesBecomeOhmsByTheReferenceFormulaAndAnOpenInputReadsFullScale)
{
    auto device = boot(20008);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    const ResistanceRecordQJ2 rec = scope->calibration().resistance[0];
    const double ranges[] = {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
    const uint8_t conversionRange[] = {1, 2, 3, 4, 1, 2, 3, 4};
    for (uint64_t r = 0; r < 8; ++r) {
        SCOPED_TRACE(r);
        OscilloscopeSettings s = blockSettings();
        s.channels[0].coupling = 4;
        s.channels[0].rangeIndex = r;
        ASSERT_TRUE(scope->start(s, false));
        scope->stop();
        const double h = HardwareOscilloscopeQJ2::RESISTANCE_RANGES[r];
        const double series = r < 4 ? rec.seriesLow : rec.seriesHigh;
        const double full = ranges[conversionRange[r]];
        const std::vector<uint16_t> codes {2048, 2100, 2300, 3000, 4095};
        std::vector<float> buffer(codes.size());
        auto* words = reinterpret_cast<uint16_t*>(buffer.data());
        for (size_t i = 0; i < codes.size(); ++i)
            words[i] = static_cast<uint16_t>(codes[i] << 4);
        void* buffers[2] = {buffer.data(), nullptr};
        ASSERT_EQ(scope->postProcessData(buffers, 2, static_cast<uint32_t>(codes.size())), codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            const double a = (codes[i] - 2048.0) * full / 2047.0;
            double expected = h;
            if (a < rec.source - 0.45)
                expected = std::clamp(a / ((rec.source - a) / series - a / rec.inputResistance), 0.0, h);
            EXPECT_NEAR(buffer[i], expected, std::max(1e-4, expected * 1e-5)) << codes[i];
        }
        // The top code (an open input) reads the range's full scale.
        EXPECT_FLOAT_EQ(buffer.back(), static_cast<float>(h));
    }
}

TEST_F(Qj2Test, AProbeContactRunComparesEachChannelsLevelWithItsSource)
{
    auto device = boot(20018);
    auto& board = boardOf(*device);
    // CH1 at its source voltage (2.5 V), CH2 at 0 V.
    board.inputs().set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 2.5});
    board.inputs().set(2, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 0.0});
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    OscilloscopeSettings s = blockSettings();
    s.tenaxil = 1;
    const size_t before = device->transcript().size();
    {
        EventWait ready(*scope, Event::DATA_READY);
        ASSERT_TRUE(scope->start(s, false));
        ASSERT_TRUE(ready.wait());
    }
    std::vector<uint8_t> packet;
    for (const auto& c : commandsOf(*device, before))
        if (c[0] == 5)
            packet = c;
    ASSERT_EQ(packet.size(), 34u);
    EXPECT_EQ(packet[1], 0x08);
    EXPECT_EQ(packet[4] | packet[5] << 8, 1000);
    EXPECT_EQ(packet[9], 0x00) << "5e7 S/s: the undivided clock";
    EXPECT_EQ(packet[14], 0);
    EXPECT_EQ(packet[15], 0x80);
    EXPECT_EQ(board.relayWord(0), 0x4521);
    EXPECT_EQ(board.relayWord(1), 0x4521);
    ASSERT_NE(scope->getTenaxilData(), nullptr);
    EXPECT_EQ(*scope->getTenaxilData(), (std::vector<uint8_t> {1, 2}));
}

// Stream mode on a bus clock running 100 times as fast: a record of both channels arrives.
class Qj2StreamTest : public Qj2Test {
protected:
    void SetUp() override { start(std::make_shared<UsbSim::RealClock>(100.0)); }
};

TEST_F(Qj2StreamTest, AStreamedRecordCarriesBothChannels)
{
    auto device = boot(20021);
    auto& board = boardOf(*device);
    board.inputs().set(1, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, 1.0});
    board.inputs().set(2, UsbSim::InputSignal {UsbSim::Waveform::Dc, 0.0, 0.0, -2.0});
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    OscilloscopeSettings s = blockSettings();
    s.measureMode = 0;
    s.sampleRate = 10000;
    s.recordLength = 1000;
    const size_t before = device->transcript().size();
    ASSERT_TRUE(scope->start(s, false));
    std::vector<uint8_t> packet;
    for (const auto& c : commandsOf(*device, before))
        if (c[0] == 5)
            packet = c;
    ASSERT_EQ(packet.size(), 34u);
    EXPECT_EQ(packet[1], 0x01);
    EXPECT_EQ(packet[8], 7) << "12 bits on a 512-byte endpoint";
    EXPECT_EQ(packet[15], 0x80);
    EXPECT_EQ(packet[31], 43);
    std::vector<uint16_t> ch1(1000), ch2(1000);
    void* buffers[2] = {ch1.data(), ch2.data()};
    // The host reads the stream's blocks as they fill (a block: one record of both channels).
    uint32_t got = 0;
    for (int tries = 0; tries < 2000 && got == 0; ++tries) {
        got = scope->getData(buffers, 2, 0, 1000);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, 1000u);
    // 4 V range, 12 bits: 1 V is 2048 + 512, -2 V is 2048 - 1024.
    EXPECT_NEAR(ch1[500], 2560, 2);
    EXPECT_NEAR(ch2[500], 1024, 2);
    EXPECT_TRUE(scope->stop());
}

// The host's front object reads a stream block only once the instrument says it is ready: the
// firmware announces every block the link asked for as it fills.
TEST_F(Qj2StreamTest, EveryFilledStreamBlockIsAnnouncedAsDataReady)
{
    auto device = boot(20024);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    OscilloscopeSettings s = blockSettings();
    s.measureMode = 0;
    s.sampleRate = 10000;
    s.recordLength = 500;
    EventWait ready(*scope, Event::DATA_READY);
    ASSERT_TRUE(scope->start(s, false));
    std::vector<uint16_t> ch1(500), ch2(500);
    void* buffers[2] = {ch1.data(), ch2.data()};
    for (int block = 1; block <= 3; ++block) {
        ASSERT_TRUE(ready.wait(block)) << "block " << block;
        EXPECT_EQ(scope->getData(buffers, 2, 0, 500), 500u) << "block " << block;
    }
    EXPECT_TRUE(scope->stop());
}

TEST_F(Qj2StreamTest, AStartWhosePacketFailsLeavesNoStreamRunning)
{
    auto device = boot(20023);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    OscilloscopeSettings s = blockSettings();
    s.measureMode = 0;
    s.sampleRate = 10000;
    s.recordLength = 1000;
    withFaults(*device, [](auto& f) { f.replyStatus[5] = 1; });
    EXPECT_FALSE(scope->start(s, false));
    // The stream of the failed start is gone: the next one starts its own.
    EXPECT_TRUE(scope->start(s, false));
    EXPECT_TRUE(scope->stop());
}

// ---- generator ----

TEST_F(Qj2Test, AFrequencyChangeOfARunningSineWritesOnlyTheFrequencyRegisters)
{
    auto device = boot(20009);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    const size_t before = device->transcript().size();
    generator->setFrequency(sineSettings(2000));
    const auto commands = commandsOf(*device, before);
    EXPECT_EQ(registerWrites(commands), (std::vector<uint16_t> {48, 44, 52, 41, 48}));
    EXPECT_EQ(countOpcode(commands, 0xF4), 0u);
    EXPECT_EQ(countOpcode(commands, 9), 0u);
    EXPECT_DOUBLE_EQ(boardOf(*device).generatorFrequency(), twinFrequency(*generator, 2000.0));
}

TEST_F(Qj2Test, SwitchingOffProgramsZeroThenTheRelayThenIdleAndSwitchingOnProgramsEverything)
{
    auto device = boot(20010);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    EXPECT_NEAR(boardOf(*device).generatorAmplitude(), 1.0, 0.01);
    GeneratorSettings off = sineSettings(1000);
    off.outputEnable = 0;
    size_t before = device->transcript().size();
    generator->setOutputEnable(off);
    auto commands = commandsOf(*device, before);
    ASSERT_EQ(commands.size(), 11u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(commands[i][0], 0xF4);
    EXPECT_EQ(commands[9], (std::vector<uint8_t> {0xF5, 0}));
    EXPECT_EQ(registerWrites(commands), (std::vector<uint16_t> {48}));
    EXPECT_FALSE(boardOf(*device).outputOn());
    before = device->transcript().size();
    generator->setOutputEnable(sineSettings(1000));
    commands = commandsOf(*device, before);
    EXPECT_GE(countOpcode(commands, 0xF4), 9u);
    EXPECT_EQ(countOpcode(commands, 9), 1u);
    EXPECT_EQ(registerWrites(commands), (std::vector<uint16_t> {48, 44, 52, 41}));
    EXPECT_NEAR(boardOf(*device).generatorAmplitude(), 1.0, 0.01);
}

TEST_F(Qj2Test, DcCarriesItsLevelOnTheAmplitudeDacsAndItsSignInTheTable)
{
    auto device = boot(20011);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    GeneratorSettings dc = sineSettings(1000);
    dc.signalType = 3;
    dc.offset = -2.0;
    generator->apply(dc);
    auto& board = boardOf(*device);
    EXPECT_NEAR(board.generatorAmplitude(), 2.0, 0.01);
    EXPECT_NEAR(board.generatorOffset(), 0.0, 0.01);
    ASSERT_EQ(board.table().size(), 2u);
    EXPECT_EQ(board.table(), (std::vector<uint16_t> {1, 1}));
    EXPECT_EQ(generator->getAmplitudeRangeIndex(), 2u);
    dc.offset = 2.0;
    generator->apply(dc);
    EXPECT_EQ(board.table(), (std::vector<uint16_t> {0xFFFF, 0xFFFF}));
    EXPECT_NEAR(board.generatorAmplitude(), 2.0, 0.01);
}

TEST_F(Qj2Test, SineTablesTakeTheSharedLengthRule)
{
    auto device = boot(20012);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    struct Row {
        int32_t type;
        double symmetry;
        size_t length;
    };
    for (const Row row : {Row {0, 0.5, 65536}, Row {0, 0.25, 131072}, Row {1, 0.5, 131072},
                          Row {1, 0.25, 262144}, Row {2, 0.5, 1024}}) {
        GeneratorSettings g = sineSettings(1000);
        g.signalType = row.type;
        g.symmetry = row.symmetry;
        generator->apply(g);
        EXPECT_EQ(boardOf(*device).table().size(), row.length) << row.type << " " << row.symmetry;
        EXPECT_EQ(row.length, dataLengthQJ2(uint32_t(row.type), row.symmetry, 0));
    }
    // The symmetric triangle's slopes pass through every code, one step per sample.
    GeneratorSettings triangle = sineSettings(1000);
    triangle.signalType = 1;
    const std::vector<uint16_t> table = waveformQJ2(triangle, true);
    ASSERT_EQ(table.size(), 131072u);
    int largestStep = 0;
    for (size_t k = 1; k < table.size(); ++k)
        largestStep = std::max(largestStep, std::abs(int {table[k]} - int {table[k - 1]}));
    EXPECT_EQ(largestStep, 1);
}

TEST_F(Qj2Test, TheBoardsDecodedFrequencyEqualsTheTwinsOverALogSweep)
{
    auto device = boot(20013);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1.0));
    for (int i = 0; i <= 60; ++i) {
        double f = std::pow(10.0, i * 0.1);
        if (f > 2e6)
            f = 2e6;
        generator->setFrequency(sineSettings(f));
        const double twin = twinFrequency(*generator, f);
        EXPECT_NEAR(boardOf(*device).generatorFrequency(), twin, twin * 1e-12) << f;
    }
}

TEST_F(Qj2Test, AFailedDacWriteThrowsAndTheNextApplySendsTheDacsAgain)
{
    auto device = boot(20014);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    GeneratorSettings g = sineSettings(1000);
    g.amplitude = 2.0;
    // The second command of the apply is the first DAC write (after control register 48).
    device->faults([](UsbSim::DeviceFaults& f) {
        f.failAt.push_back({UsbSim::TransferKind::BulkOut, 2, 7});
    });
    EXPECT_THROW(generator->setAmplitude(g), std::runtime_error);
    const size_t before = device->transcript().size();
    generator->setAmplitude(g);
    // Every DAC word the failure made unknown goes again, the amplitude's nine among them.
    EXPECT_GE(countOpcode(commandsOf(*device, before), 0xF4), 9u);
    EXPECT_NEAR(boardOf(*device).generatorAmplitude(), 2.0, 0.01);
}

TEST_F(Qj2Test, AFailedUploadThrowsAndTheNextApplyUploadsAgain)
{
    auto device = boot(20015);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    GeneratorSettings g = sineSettings(1000);
    g.signalType = 1;
    withFaults(*device, [](auto& f) { f.replyStatus[9] = 1; });
    EXPECT_THROW(generator->setSignalType(g), std::runtime_error);
    const size_t before = device->transcript().size();
    generator->setSignalType(g);
    EXPECT_EQ(countOpcode(commandsOf(*device, before), 9), 1u);
    EXPECT_EQ(boardOf(*device).table().size(), 131072u);
}

// A start or stop whose exchange failed changes nothing, as the front object's running flag does
// not change: one failed bulk transfer at every position the call makes, and the next setting
// change leaves the generator running (or not) as it was before that call.
TEST_F(Qj2Test, AFailedStartOrStopLeavesTheRunAsItWas)
{
    auto device = boot(20020);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    const GeneratorSettings g = sineSettings(1000);
    for (const bool running : {false, true}) {
        for (const UsbSim::TransferKind kind :
             {UsbSim::TransferKind::BulkOut, UsbSim::TransferKind::BulkIn}) {
            int walked = 0;
            for (uint64_t n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << (running ? "stop" : "start") << " with transfer " << n
                                                << (kind == UsbSim::TransferKind::BulkOut ? " out" : " in"));
                if (running)
                    generator->start(g);
                else
                    generator->stop(g);
                device->faults([&](UsbSim::DeviceFaults& f) { f.failAt = {{kind, n, 7}}; });
                bool threw = false;
                try {
                    if (running)
                        generator->stop(g);
                    else
                        generator->start(g);
                } catch (const std::exception&) {
                    threw = true;
                }
                bool met = false;
                device->faults([&](UsbSim::DeviceFaults& f) {
                    met = f.failAt.empty();
                    f.failAt.clear();
                });
                if (!met)
                    break;
                ++walked;
                if (!threw)
                    continue;
                generator->setFrequency(sineSettings(1000 + static_cast<double>(n)));
                EXPECT_EQ(boardOf(*device).generatorRunning(), running);
            }
            EXPECT_GT(walked, 0);
        }
    }
}

TEST_F(Qj2Test, ABurstEndsWithTheBurstCompletedEvent)
{
    auto device = boot(20016);
    const auto pair = open(*device);
    auto generator = generatorOf(pair);
    GeneratorSettings g = sineSettings(10000);
    g.generatorMode = 1;
    g.burstCount = 3;
    EventWait done(*generator, Event::GENERATOR_BURST_COMPLETED);
    generator->start(g);
    EXPECT_TRUE(done.wait());
    // Not running any more: the next apply leaves the control register idle.
    const size_t before = device->transcript().size();
    g.frequency[0] = 20000;
    generator->setFrequency(g);
    EXPECT_EQ(registerWrites(commandsOf(*device, before)), (std::vector<uint16_t> {48, 44, 52, 41}));
}

TEST_F(Qj2Test, HostAppliesRacingImageSwapsLeaveTheGeneratorAsLastApplied)
{
    auto device = boot(20017);
    const auto pair = open(*device);
    auto scope = scopeOf(pair);
    auto generator = generatorOf(pair);
    generator->start(sineSettings(1000));
    std::atomic<bool> stop {false};
    std::thread swapper([&] {
        for (int i = 0; i < 12 && !stop; ++i)
            scope->start(blockSettings(i % 2 ? 8 : 12), true);
    });
    double last = 0;
    for (int i = 0; i < 40; ++i) {
        last = 1000.0 + 37.0 * i;
        try {
            generator->setFrequency(sineSettings(last));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    stop = true;
    swapper.join();
    EXPECT_DOUBLE_EQ(boardOf(*device).generatorFrequency(), twinFrequency(*generator, last));
    EXPECT_NEAR(boardOf(*device).generatorAmplitude(), 1.0, 0.01);
    EXPECT_TRUE(boardOf(*device).outputOn());
}

} // namespace

namespace {

// A calibration with distinct step widths per row, so that each rule of the walk shows: amplitude
// steps (/400000 V) row 0 8000, row 1 (i mod 16 = 14) 4000, row 2 (i mod 16 = 0) 12000, row 3
// (i mod 16 = 1) 16000, entry 1 of row 0 6000 (steps 18 to 33); final-step widths rows 4-6 20000,
// 24000, 28000; S0 4000, S1 400, S2 12. Offset steps (/100000 V): row 0 10000, row 1 ((j + 2) mod
// 16 = 0) 1000, row 2 (j mod 16 = 0) 20000, row 3 ((j - 1) mod 16 = 0) 5000; rows 4-6 30000, 40000,
// 50000. Gain words 30000, offset words 0.
GeneratorCalibrationQJ2 unevenCalibration()
{
    GeneratorCalibrationQJ2 c;
    const uint16_t amplitude[7] = {8000, 4000, 12000, 16000, 20000, 24000, 28000};
    const uint16_t offset[7] = {10000, 1000, 20000, 5000, 30000, 40000, 50000};
    for (std::size_t r = 0; r < 7; ++r) {
        c.amplitudeSteps[r].fill(amplitude[r]);
        c.offsetSteps[r].fill(offset[r]);
    }
    c.amplitudeSteps[0][1] = 6000;
    c.gain = {30000, 30000, 30000};
    c.offset = {0, 0, 0};
    c.firstSteps = {4000, 400, 12};
    return c;
}

struct WalkRow {
    int32_t type;
    uint64_t range;
    double amplitude;
    double offset;
    uint32_t amplitudeCoarse;
    uint32_t amplitudeFine;
    uint32_t offsetCoarse;
    uint32_t offsetFine;
    uint8_t rangeCode;
};

// Worked by hand from the widths above (sums in volts; fine = 256 (or 255) x the rest / the final
// step's width, halves away from zero).
TEST(Qj2DacWalk, AnUnevenCalibrationGivesTheHandWorkedDacWords)
{
    const WalkRow rows[] = {
        // 0.004 V: inside step 1 (0.01): fine 12 + 244 x 0.004 / 0.001 = 12 + 976. Offset 11.03 V:
        // A 0.97; 0.2 + 0.05 + 7 x 0.1 = 0.95 after j = 8, j = 9 passes: fine 255 x 0.02 / 0.5 = 10.2.
        {0, 2, 0.004, 11.03, 1, 988, 9, 10, 5},
        // 0.255 V: 0.01 + 12 x 0.02 = 0.25 after step 13; step 14 (row 1, 0.01) passes; final width
        // row 4 0.05: 256 x 0.005 / 0.05 = 25.6. Offset 10.5 V: A 1.5; 0.25 + 12 x 0.1 = 1.45 after
        // j = 13, j = 14 (row 1) 1.46, j = 15 (row 0) 1.56 passes; width row 4 0.3: 255 x 0.04 / 0.3.
        {0, 2, 0.255, 10.5, 14, 26, 15, 34, 5},
        // 0.29 V: 0.28 after step 15; step 16 (row 2, 0.03) passes; final width row 6 0.07.
        {0, 2, 0.29, 11.03, 16, 37, 9, 10, 5},
        // 0.32 V: 0.31 after step 16; step 17 (row 3, 0.04) passes; final width row 4 0.05.
        {0, 2, 0.32, 11.03, 17, 51, 9, 10, 5},
        // 0.36 V: 0.35 after step 17; step 18 takes entry 1 of row 0 (0.015): 0.365 passes.
        {0, 2, 0.36, 11.03, 18, 51, 9, 10, 5},
        // The 1.2 V range: gain x 10, so 0.0255 V walks as 0.255 V; range code 6.
        {0, 1, 0.0255, 11.03, 14, 26, 9, 10, 6},
        // DC -0.0004 V: the 0.12 V range (gain x 100) carries 0.0004 V as 0.04 V: 0.03 after
        // step 2, step 3 passes (0.05); final width row 4 0.05: 256 x 0.01 / 0.05. The offset is 0
        // for DC: A 12; every 16 steps add 0.2 + 0.05 + 0.01 + 13 x 0.1 = 1.56, so 10.92 after
        // j = 111, then 0.2, 0.05 and nine steps of 0.1: j = 122 passes at 12.07; width row 6 0.5:
        // 255 x 0.03 / 0.5 = 15.3.
        {3, 2, 5.0, -0.0004, 3, 51, 122, 15, 0},
    };
    const GeneratorCalibrationQJ2 cal = unevenCalibration();
    for (const WalkRow& r : rows) {
        SCOPED_TRACE(r.amplitude);
        const DacSettingsQJ2 d = dacSettingsQJ2(cal, r.type, r.range, r.amplitude, r.offset);
        EXPECT_EQ(d.amplitudeCoarse, r.amplitudeCoarse);
        EXPECT_EQ(d.amplitudeFine, r.amplitudeFine);
        EXPECT_EQ(d.offsetCoarse, r.offsetCoarse);
        EXPECT_EQ(d.offsetFine, r.offsetFine);
        EXPECT_EQ(d.rangeCode, r.rangeCode);
    }
}

// The host may join QJ2 instruments through the cable, never wirelessly.
TEST_F(Qj2Test, IsCombinableThroughTheCableOnly)
{
    auto device = boot(20002);
    ASSERT_NE(device, nullptr);
    const auto pair = open(*device);
    EXPECT_TRUE(isQJ29Combinable(pair.oscilloscope));
    EXPECT_FALSE(isQJ63Combinable(pair.oscilloscope));
}

} // namespace
