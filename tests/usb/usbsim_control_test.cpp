// The simulator's device and fault grammar, its environment variables, and the control of a
// running bus by serial: plugging at run time, input signals, faults that wait for their firmware
// or carry through a re-enumeration, events, the bus transcript, and the bus's modelled USB timing
// with its account of transfers and of the CPU time spent serving them.
#include "simfixture.h"

#include "boards.h"
#include "bustiming.h"
#include "eepromfixtures.h"
#include "eventually.h"
#include "simcontrol.h"
#include "simenv.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using UsbSim::FaultSpec;
using UsbSim::TransferKind;

// Every refused text gives one line of at most 200 characters that names what is wrong.
void expectOneShortLine(const std::string& error, const std::string& naming)
{
    EXPECT_FALSE(error.empty());
    EXPECT_LE(error.size(), UsbSim::kMaxErrorLength) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find(naming), std::string::npos) << error;
}

// A device callback that appends each event to the std::vector<uint32_t> it is given.
void recordEvent(uint32_t event, void* seen)
{
    static_cast<std::vector<uint32_t>*>(seen)->push_back(event);
}

TEST(SimEnvironment, DeviceFaultAndNetworkTexts)
{
    const std::string longSerial = "fx2test:" + std::string(100000, '7');
    const struct {
        const char* devices;
        const char* dut;
        const char* faults;
        size_t plugged; // 0 and a naming text when refused
        const char* naming;
    } table[] = {
        {nullptr, nullptr, nullptr, 0, nullptr},
        {"", nullptr, nullptr, 0, nullptr},
        {"fx2test:7,fx3test:8", nullptr, nullptr, 2, nullptr},
        {"fx2test:4294967295", "through", nullptr, 1, nullptr},
        {"fx2test:7", "lowpass:2500", nullptr, 1, nullptr},
        {"fx2test:7", "highpass:1e3", nullptr, 1, nullptr},
        {"fx2test:7+fw=1.0.0.9+ch1=sine:1000:2.0+ch2=dc:0:0:-0.5", nullptr, nullptr, 1, nullptr},
        {"fx2test:7,fx3test:8", nullptr, "7:remove@5+fail=bulkin@2:6,8:fpga=2", 2, nullptr},
        {"fx2test:0", nullptr, nullptr, 0, "serial 0"},
        {"fx2test:7,fx3test:7", nullptr, nullptr, 0, "serial 7 is listed twice"},
        {"nosuch:7", nullptr, nullptr, 0, "'nosuch'"},
        {longSerial.c_str(), nullptr, nullptr, 0, "MORVAK_USB_SIM: bad serial"},
        {"fx2test:4294967296", nullptr, nullptr, 0, "'4294967296'"},
        {"fx2test:", nullptr, nullptr, 0, "bad serial"},
        {"fx2test:-1", nullptr, nullptr, 0, "'-1'"},
        {"fx2test:7,", nullptr, nullptr, 0, "''"},
        {"fx2test", nullptr, nullptr, 0, "'fx2test'"},
        {"fx2test:7:extra", nullptr, nullptr, 0, "'7:extra'"},
        {"fx2test:7,fx3test:x", nullptr, nullptr, 0, "'x'"},
        {"fx2test:7+fw=1.0", nullptr, nullptr, 0, "'fw=1.0'"},
        {"fx2test:7+ch9=sine:1:1", nullptr, nullptr, 0, "'ch9=sine:1:1'"},
        {"fx2test:7+ch1=saw:1:1", nullptr, nullptr, 0, "'ch1=saw:1:1'"},
        {"fx2test:7+ch1=sine:nan:1", nullptr, nullptr, 0, "'ch1=sine:nan:1'"},
        {"fx2test:7+ch1=sine:1:1+ch1=dc:0:1", nullptr, nullptr, 0, "'ch1=dc:0:1'"},
        {"fx2test:7+wtm", nullptr, nullptr, 0, "'wtm'"},
        {"qj6:27000+wtm,qj3:27001+wtm", nullptr, "27000:wtm=delay+wtm=register:11,27001:wtm=count0", 2,
         nullptr},
        {"qj6:27000+wtm+wtm", nullptr, nullptr, 0, "'wtm'"},
        {"qj6:27000+wtm=1", nullptr, nullptr, 0, "'wtm=1'"},
        {"qj6:27000", nullptr, "27000:wtm=absent", 0, "27000 carries no wireless trigger module"},
        {"qj6:27000+wtm", nullptr, "27000:wtm=register:16", 0, "'wtm=register:16'"},
        {"qj6:27000+wtm", nullptr, "27000:wtm=gone", 0, "'wtm=gone'"},
        {"fx2test:7", "lowpass:", nullptr, 0, "MORVAK_USB_SIM_DUT"},
        {"fx2test:7", "lowpass:0", nullptr, 0, "MORVAK_USB_SIM_DUT"},
        {"fx2test:7", "lowpass:nan", nullptr, 0, "MORVAK_USB_SIM_DUT"},
        {"fx2test:7", "bandpass:100", nullptr, 0, "'bandpass:100'"},
        {"fx2test:7", nullptr, "8:remove@5", 0,
         "MORVAK_USB_SIM_FAULTS: no simulated instrument with serial 8"},
        {"fx2test:7", nullptr, "7:remove@0", 0, "'remove@0'"},
        {"fx2test:7", nullptr, "7:fail=bulk@1", 0, "'fail=bulk@1'"},
        {"fx2test:7", nullptr, "7:fpga=4", 0, "'fpga=4'"},
        {"fx2test:7", nullptr, "7", 0, "'7'"},
        {"qj3:27001", nullptr, "27001:sync=never+sync=ready", 1, nullptr},
        {"qj2:27002", nullptr, "27002:sync=never", 0, "instrument 27002 has no combination ports"},
        {"qj3:27001", nullptr, "27001:sync=late", 0, "'sync=late'"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.devices ? row.devices : "(null)").substr(0, 60));
        auto bus = std::make_shared<UsbSim::SimBus>();
        std::string error;
        UsbSim::SimEnvironment environment {row.devices, row.dut, row.faults, nullptr};
        auto control = UsbSim::configureBus(bus, environment, error);
        ASSERT_TRUE(control);
        EXPECT_EQ(bus->devices().size(), row.plugged);
        if (row.naming)
            expectOneShortLine(error, row.naming);
        else
            EXPECT_TRUE(error.empty()) << error;
    }
}

TEST(SimEnvironment, TimingTexts)
{
    const struct {
        const char* text;
        bool accepted;
        UsbSim::BusTiming timing;
    } table[] = {
        {nullptr, true, UsbSim::BusTiming::None},
        {"none", true, UsbSim::BusTiming::None},
        {"usb2", true, UsbSim::BusTiming::Usb2},
        {"usb3", true, UsbSim::BusTiming::Usb3},
        {"", false, {}},
        {"USB2", false, {}},
        {"usb2 ", false, {}},
        {"usb1", false, {}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        auto bus = std::make_shared<UsbSim::SimBus>();
        std::string error;
        UsbSim::SimEnvironment environment {"fx2test:7", nullptr, nullptr, nullptr, nullptr, row.text};
        ASSERT_TRUE(UsbSim::configureBus(bus, environment, error));
        if (row.accepted) {
            EXPECT_TRUE(error.empty()) << error;
            EXPECT_EQ(bus->timing(), row.timing);
            EXPECT_EQ(bus->devices().size(), 1u);
        } else {
            expectOneShortLine(error, "MORVAK_USB_SIM_TIMING");
            EXPECT_EQ(bus->timing(), UsbSim::BusTiming::None);
            EXPECT_TRUE(bus->devices().empty());
        }
    }
}

TEST(SimBusTiming, ModelledTransferTimes)
{
    using UsbSim::BusTiming;
    using namespace std::chrono;
    const struct {
        BusTiming timing;
        bool fx3;
        TransferKind kind;
        uint64_t bytes;
        nanoseconds expected;
    } table[] = {
        {BusTiming::None, false, TransferKind::Control, 64, 0ns},
        {BusTiming::None, true, TransferKind::BulkIn, 1 << 20, 0ns},
        {BusTiming::Usb2, false, TransferKind::Control, 0, 125us},
        // A command and its reply: one round trip plus 64 + 64 bytes at 40 MB/s.
        {BusTiming::Usb2, false, TransferKind::BulkOut, 64, 62'500ns + 1'600ns},
        {BusTiming::Usb2, false, TransferKind::BulkIn, 64, 62'500ns + 1'600ns},
        {BusTiming::Usb2, false, TransferKind::InterruptIn, 4, 62'600ns},
        // An FX3 at SuperSpeed only on a USB 3 bus; an FX2 stays at high speed there.
        {BusTiming::Usb3, true, TransferKind::BulkIn, 3'500'000, 62'500ns + 10ms},
        {BusTiming::Usb2, true, TransferKind::BulkIn, 4'000'000, 62'500ns + 100ms},
        {BusTiming::Usb3, false, TransferKind::BulkIn, 4'000'000, 62'500ns + 100ms},
        // A payload rounds up to whole nanoseconds.
        {BusTiming::Usb3, true, TransferKind::BulkOut, 1, 62'503ns},
        // Loads: 4096-byte RAM writes, plus two CPU control writes (FX2) or the entry point (FX3).
        {BusTiming::Usb2, false, TransferKind::Fx2Load, 8000, 4 * 125us + 200us},
        {BusTiming::Usb3, true, TransferKind::Fx3Load, 350'000, 87 * 125us + 1ms},
        {BusTiming::Usb2, false, TransferKind::Fx2Reset, 0, 250us},
        {BusTiming::Usb2, false, TransferKind::Fx2Renumerate, 0, 125us},
    };
    for (const auto& row : table)
        EXPECT_EQ(UsbSim::transferTime(row.timing, row.fx3, row.kind, row.bytes), row.expected)
            << static_cast<int>(row.timing) << " " << static_cast<int>(row.kind) << " " << row.bytes;
}

TEST(SimGrammar, OptionsAndFaultsAsParsed)
{
    std::string error;
    auto specs = UsbSim::parseDevices(
        "qj6:27000+ch1=sine:1000:2.0+wtm,fx2test:7+fw=1.2.3.4+ch2=noise:0:0.1:0.5", error);
    ASSERT_TRUE(specs) << error;
    ASSERT_EQ(specs->size(), 2u);
    EXPECT_EQ((*specs)[0].token, "qj6");
    EXPECT_EQ((*specs)[0].serial, 27000u);
    EXPECT_EQ((*specs)[0].inputs.at(1), (UsbSim::InputSignal {UsbSim::Waveform::Sine, 1000.0, 2.0, 0.0}));
    EXPECT_TRUE((*specs)[0].wirelessModule);
    EXPECT_FALSE((*specs)[1].wirelessModule);
    EXPECT_EQ((*specs)[1].firmware, (std::array<uint16_t, 4> {4, 3, 2, 1}));
    EXPECT_EQ((*specs)[1].inputs.at(2), (UsbSim::InputSignal {UsbSim::Waveform::Noise, 0.0, 0.1, 0.5}));
    // Every product of the library's table has its token.
    for (const char* token : {"qp2", "qp2alt", "7860-80", "qt960", "rqb306009dw", "fx3test"})
        EXPECT_TRUE(UsbSim::findProductToken(token)) << token;

    const struct {
        const char* text;
        FaultSpec expected;
    } faults[] = {
        {"fail=bulkin@3", {FaultSpec::FailTransfer, TransferKind::BulkIn, 3, 7, 0}},
        {"fail=fx2load@1:8", {FaultSpec::FailTransfer, TransferKind::Fx2Load, 1, 8, 0}},
        {"remove@5", {FaultSpec::RemoveAt, TransferKind::Control, 5, 7, 0}},
        {"reply=17:2", {FaultSpec::ReplyStatus, TransferKind::Control, 1, 2, 17}},
        {"fpga=3", {FaultSpec::FpgaWithheld, TransferKind::Control, 3, 7, 0}},
        {"eeprom=2", {FaultSpec::EepromRead, TransferKind::Control, 2, 7, 0}},
        {"wtm=absent", {FaultSpec::WirelessModule, TransferKind::Control, 1, 7, UsbSim::WtmAbsent}},
        {"wtm=register:11", {FaultSpec::WirelessModule, TransferKind::Control, 11, 7, UsbSim::WtmRegister}},
        {"wtm=delay", {FaultSpec::WirelessModule, TransferKind::Control, 1, 7, UsbSim::WtmDelay}},
        {"wtm=count0", {FaultSpec::WirelessModule, TransferKind::Control, 1, 7, UsbSim::WtmCount0}},
        {"wtm=latency:200", {FaultSpec::WirelessModule, TransferKind::Control, 200, 7, UsbSim::WtmLatency}},
        {"hold=bulkin", {FaultSpec::HoldIn, TransferKind::Control, 1, 7, 0}},
        {"hold=off", {FaultSpec::HoldIn, TransferKind::Control, 0, 7, 0}},
    };
    for (const auto& row : faults) {
        FaultSpec parsed;
        EXPECT_TRUE(UsbSim::parseFault(row.text, parsed, error)) << row.text << ": " << error;
        EXPECT_EQ(parsed, row.expected) << row.text;
    }
}

// The simulator signs EEPROM contents with the library's EEPROM codec alone (this program does not
// link the library): an FX2 block and an FX3 image the codec's own readers accept.
// Each product is declared once, by its board: no token or USB product id is taken twice, the
// grammar finds the very declaration, and the board made for it enumerates with that id.
TEST(SimBoards, EveryDeclaredProductMakesItsBoardUnderItsOwnId)
{
    std::set<std::string> tokens;
    std::set<uint16_t> productIds;
    for (const UsbSim::BoardDeclaration* board : UsbSim::boardDeclarations())
        for (const UsbSim::ProductToken& product : board->products) {
            SCOPED_TRACE(product.token);
            EXPECT_TRUE(tokens.insert(product.token).second);
            EXPECT_TRUE(productIds.insert(product.usbProductId).second);
            EXPECT_EQ(UsbSim::findProductToken(product.token), &product);
            const UsbSim::BoardFactory* factory = UsbSim::BoardRegistry::instance().find(product.token);
            ASSERT_NE(factory, nullptr);
            UsbSim::BoardOptions options;
            options.serial = 1;
            const auto descriptor = (*factory)(options)->descriptor();
            EXPECT_EQ(descriptor[10] | descriptor[11] << 8, product.usbProductId);
        }
    EXPECT_FALSE(UsbSim::findProductToken("qj7"));
}

TEST(SimSignedContents, MadeAndCheckedWithTheCodecAlone)
{
    using Morvak::IffChunk;
    IffChunk root(IffChunk::RIFF, IffChunk::makeId("EEPR"));
    const char serial[] = "QJ6-0042";
    root.setChunkData(IffChunk::makeId("EIDT"), serial, sizeof serial);
    const auto block = Morvak::Fixtures::makeFx2EepromBlock(root, 1);
    ASSERT_FALSE(block.empty());
    auto read = [&](uint16_t address, uint8_t* data, uint32_t length) {
        if (address + length > block.size())
            return false;
        std::copy_n(block.begin() + address, length, data);
        return true;
    };
    const auto tree = Morvak::readEepromBlock(read, 0, 4096, Morvak::EepromBlockChecksum::Mpeg2);
    ASSERT_TRUE(tree);
    const auto image = Morvak::Fixtures::makeFx3EepromImage(root, MORVAK_USB_VENDOR_ID, 0x0F31);
    ASSERT_EQ(image.size(), Morvak::kEepromImageSize);
    EXPECT_TRUE(Morvak::verifyEepromImage(image.data(), static_cast<int>(image.size())));
    auto forged = image;
    const auto length = static_cast<uint32_t>(Morvak::Fixtures::serializeChunkTree(root).size());
    forged[Morvak::eepromImageDataOffset(length) + length - 1] ^= 1;
    EXPECT_FALSE(Morvak::verifyEepromImage(forged.data(), static_cast<int>(forged.size())));
}

// A bus behind the front with a control over it, as the drop-in has it.
class SimControlTest : public SimUsbTest {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        control = std::make_shared<UsbSim::SimControl>(bus);
    }
    uint64_t idOf(uint32_t serial)
    {
        auto device = bus->findSerial(serial);
        return device ? device->id() : 0;
    }
    // Opens the device with this serial, runs f(handle), closes it.
    template <typename F>
    void withHandle(uint32_t serial, F f)
    {
        auto entry = entryOf(idOf(serial));
        morvak_usb_device_handle handle = nullptr;
        ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
        f(handle);
        morvak_usb_close(handle);
    }
    void boot(uint32_t serial)
    {
        withHandle(serial, [](morvak_usb_device_handle h) {
            auto image = fx2Image();
            EXPECT_EQ(morvak_usb_fx2_load_firmware(h, image.data(), image.size()), MORVAK_USB_SUCCESS);
        });
    }
    // An FX2 command and its reply.
    static std::vector<uint8_t> exchange(morvak_usb_device_handle h, std::vector<uint8_t> command)
    {
        std::vector<uint8_t> reply(64);
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, command.data(), command.size()), MORVAK_USB_SUCCESS);
        uint32_t status = morvak_usb_bulk_read(h, 0x81, reply.data(), reply.size());
        if (status != MORVAK_USB_SUCCESS)
            return {};
        return reply;
    }

    std::shared_ptr<UsbSim::SimControl> control;
    std::string error;
};

TEST_F(SimControlTest, PlugsAtRunTimeAndRefusesASerialOnTheBus)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    EXPECT_NE(idOf(7), 0u);
    EXPECT_FALSE(control->plug("fx3test:9,fx2test:7", error));
    expectOneShortLine(error, "serial 7 is already on the bus");
    EXPECT_EQ(idOf(9), 0u) << "nothing of a refused text is plugged";
    EXPECT_EQ(bus->devices().size(), 1u);
    // The serial stays with the instrument through its firmware load.
    boot(7);
    EXPECT_NE(idOf(7), 0u);
    EXPECT_TRUE(control->unplug(7));
    EXPECT_EQ(idOf(7), 0u);
    EXPECT_FALSE(control->unplug(7));
    EXPECT_TRUE(control->plug("fx2test:7+fw=1.0.0.9", error)) << error;
    boot(7);
    bus->find(idOf(7))->withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& fw) {
        EXPECT_EQ(fw.board().firmwareVersion(), (std::array<uint16_t, 4> {9, 0, 0, 1}));
    });
}

// A storm of plugs with ever new serials (boards with a wireless trigger module and without, pulled
// out by the control and by a fault) leaves the module table no larger than the bus, and the module
// of the board that stays plugged reachable.
TEST_F(SimControlTest, TheModuleTableHoldsNoMoreThanTheBus)
{
    ASSERT_TRUE(control->plug("qj6:1+wtm", error)) << error;
    const char* const tokens[] = {"qj6:%u+wtm", "qj3:%u+wtm", "qj3:%u", "qj6:%u", "fx2test:%u"};
    for (uint32_t round = 0; round < 40; ++round) {
        const uint32_t serial = 100 + round;
        char text[32];
        std::snprintf(text, sizeof text, tokens[round % std::size(tokens)], serial);
        ASSERT_TRUE(control->plug(text, error)) << error;
        EXPECT_LE(control->moduleEntries(), bus->devices().size()) << text;
        if (round % 2 == 0) {
            ASSERT_TRUE(control->unplug(serial));
        } else {
            ASSERT_TRUE(control->setFault(serial, "remove@1", error)) << error;
            withHandle(serial, [](morvak_usb_device_handle h) {
                uint8_t data[8] = {};
                morvak_usb_control_transfer(h, 1, 0, 0, 6, 0x0100, 0, data, sizeof data);
            });
            ASSERT_EQ(idOf(serial), 0u) << text;
        }
    }
    EXPECT_NE(control->wirelessModule(1), nullptr);
}

TEST_F(SimControlTest, InputSignalsStayWithTheInstrument)
{
    ASSERT_TRUE(control->plug("fx2test:7+ch1=square:50:1.5", error)) << error;
    const auto inputs = bus->findSerial(7)->unit()->inputs;
    EXPECT_EQ(inputs->get(1), (UsbSim::InputSignal {UsbSim::Waveform::Square, 50.0, 1.5, 0.0}));
    boot(7);
    const UsbSim::InputSignal triangle {UsbSim::Waveform::Triangle, 2000.0, 0.5, 0.25};
    const uint64_t before = inputs->changes();
    EXPECT_TRUE(control->setSignal(7, 2, triangle, error)) << error;
    EXPECT_EQ(bus->findSerial(7)->unit()->inputs->get(2), triangle);
    EXPECT_GT(inputs->changes(), before);
    EXPECT_FALSE(control->setSignal(7, 9, triangle, error));
    expectOneShortLine(error, "channel 9");
    EXPECT_FALSE(control->setSignal(8, 1, triangle, error));
    expectOneShortLine(error, "serial 8");
}

TEST_F(SimControlTest, AFirmwareFaultWaitsForTheFirmwareAndCountsCarryThroughReenumeration)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    // Set while the boot ROM runs: the version reply (opcode 0) carries status 3 once the
    // firmware runs; the removal counts the load (1) and two more transfers.
    ASSERT_TRUE(control->setFault(7, "reply=0:3", error)) << error;
    ASSERT_TRUE(control->setFault(7, "remove@4", error)) << error;
    boot(7);
    const uint64_t firmwareId = idOf(7);
    ASSERT_NE(firmwareId, 0u);
    withHandle(7, [](morvak_usb_device_handle h) {
        const auto reply = exchange(h, {0});
        ASSERT_GE(reply.size(), 2u);
        EXPECT_EQ(reply[1], 3);
        // Transfer 4 of the instrument's life: pulled out as it starts.
        const uint8_t command[1] = {0};
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, command, 1), MORVAK_USB_STATUS_NO_DEVICE);
    });
    EXPECT_EQ(idOf(7), 0u);
}

TEST_F(SimControlTest, TheNthTransferOfAKindFailsAndEepromReadsFail)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    ASSERT_TRUE(control->setFault(7, "fail=bulkin@2:6", error)) << error;
    ASSERT_TRUE(control->setFault(7, "eeprom=1", error)) << error;
    withHandle(7, [](morvak_usb_device_handle h) {
        EXPECT_FALSE(exchange(h, {0}).empty()); // bulk in 1
        const uint8_t command[1] = {0};
        EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, command, 1), MORVAK_USB_SUCCESS);
        uint8_t reply[64];
        EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_STATUS_STALL); // bulk in 2
        // The stall halted the endpoint until the host clears it, which flushes the reply too.
        EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_STATUS_STALL);
        EXPECT_EQ(morvak_usb_control_transfer(h, 0, 0, 2, 1, 0, 0x81, nullptr, 0), MORVAK_USB_SUCCESS);
        EXPECT_EQ(exchange(h, {0})[1], 0);
        // EEPROM read of 4 bytes at 0: refused once, then served.
        EXPECT_EQ(exchange(h, {1, 0, 0, 0, 4})[1], 1);
        EXPECT_EQ(exchange(h, {1, 0, 0, 0, 4})[1], 0);
    });
}

// What a failed transfer leaves in the device is what a real controller leaves: of a bulk-in the
// packets before the failing one are gone with it and the rest waits in the FIFO (with the reply
// behind it); a stall halts the endpoint until a clear, which flushes it, or a pipe reset; a
// failed event-pipe transfer loses its event and no other.
// An instrument's count of a kind is the position its "fail=" fault counts: a fault armed when the
// count reads c at n fails the transfer that makes it read c + n, through a re-enumeration (the boot
// load) and for the event pipe's messages too; an unknown serial or kind has no count.
TEST_F(SimControlTest, TheTransferCountIsTheFaultsPosition)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    const auto count = [&](UsbSim::TransferKind kind) {
        return control->transferCount(7, static_cast<uint32_t>(kind), error).value_or(~0ull);
    };
    EXPECT_EQ(count(UsbSim::TransferKind::BulkIn), 0u);
    boot(7);
    EXPECT_EQ(count(UsbSim::TransferKind::Fx2Load), 1u);
    const uint64_t in = count(UsbSim::TransferKind::BulkIn);
    const uint64_t out = count(UsbSim::TransferKind::BulkOut);
    ASSERT_TRUE(control->setFault(7, "fail=bulkin@3", error)) << error;
    std::vector<uint32_t> events;
    auto entry = entryOf(idOf(7));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &recordEvent, &events, &h), MORVAK_USB_SUCCESS);
    EXPECT_FALSE(exchange(h, {0}).empty());
    EXPECT_FALSE(exchange(h, {0}).empty());
    EXPECT_EQ(count(UsbSim::TransferKind::BulkIn), in + 2);
    EXPECT_TRUE(exchange(h, {0}).empty()) << "the third bulk-in did not fail";
    EXPECT_EQ(count(UsbSim::TransferKind::BulkIn), in + 3);
    EXPECT_EQ(count(UsbSim::TransferKind::BulkOut), out + 3);
    EXPECT_EQ(control->unmetFaults(7, error), 0u);

    EXPECT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    const uint64_t messages = count(UsbSim::TransferKind::InterruptIn);
    ASSERT_TRUE(control->setFault(7, "fail=intin@2", error)) << error;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(control->raiseEvent(7, MORVAK_USB_EVENT_TRIGGERED, error)) << error;
    EXPECT_EQ(count(UsbSim::TransferKind::InterruptIn), messages + 2);
    EXPECT_EQ(control->unmetFaults(7, error), 0u);
    bus->drain();
    // The second message's transfer failed: the pipe reports that in its place.
    EXPECT_EQ(events,
              (std::vector<uint32_t> {MORVAK_USB_EVENT_TRIGGERED, MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED}));
    morvak_usb_close(h);

    EXPECT_FALSE(control->transferCount(8, 0, error));
    EXPECT_FALSE(control->transferCount(7, UsbSim::kTransferKinds, error));
}

// A held bulk-in read stays pending, with no time-out of its own, until the hold ends (then its
// data comes) or its unit goes (then it fails as any transfer of a device that went); the count of
// held transfers is what a test waits on. Other kinds go on meanwhile.
TEST_F(SimControlTest, AHeldBulkInReadWaitsForTheReleaseOrTheUnplug)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    auto entry = entryOf(idOf(7));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, nullptr, nullptr, &h), MORVAK_USB_SUCCESS);
    const auto held = [&] { return control->heldTransfers(7, error).value_or(~0ull); };
    const auto heldBy = [&](uint64_t n) { return Morvak::Testing::eventually([&] { return held() == n; }); };
    EXPECT_EQ(held(), 0u);
    for (const bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "let go");
        ASSERT_TRUE(control->setFault(7, "hold=bulkin", error)) << error;
        const uint8_t info[1] = {0};
        ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, info, 1), MORVAK_USB_SUCCESS);
        std::atomic<bool> ended {false};
        uint32_t status = ~0u;
        uint8_t reply[64];
        std::fill(std::begin(reply), std::end(reply), uint8_t(0xEE));
        std::thread reader([&] {
            status = morvak_usb_bulk_read(h, 0x81, reply, sizeof reply);
            ended = true;
        });
        ASSERT_TRUE(heldBy(1));
        EXPECT_FALSE(ended.load());
        if (!unplugged) {
            // A bulk-out transfer is not held (its reply waits in the FIFO, held too).
            EXPECT_EQ(morvak_usb_bulk_write(h, 0x01, info, 1), MORVAK_USB_SUCCESS);
            EXPECT_EQ(held(), 1u);
            EXPECT_FALSE(ended.load());
            ASSERT_TRUE(control->setFault(7, "hold=off", error)) << error;
        } else {
            ASSERT_TRUE(control->unplug(7));
        }
        reader.join();
        if (!unplugged) {
            EXPECT_EQ(status, MORVAK_USB_SUCCESS);
            EXPECT_EQ(reply[0], 0) << "the reply did not come with the release";
            EXPECT_EQ(held(), 0u);
        } else {
            EXPECT_EQ(status, MORVAK_USB_STATUS_NO_DEVICE);
            EXPECT_EQ(reply[0], 0xEE);
        }
    }
    morvak_usb_close(h);
    EXPECT_FALSE(control->heldTransfers(7, error));
}

TEST_F(SimControlTest, AFailedTransferLeavesWhatTheHardwareWould)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    std::vector<uint32_t> events;
    auto entry = entryOf(idOf(7));
    morvak_usb_device_handle h = nullptr;
    ASSERT_EQ(morvak_usb_open(&entry, &recordEvent, &events, &h), MORVAK_USB_SUCCESS);
    // The EEPROM's first 2048 bytes (four 512-byte packets), read without a failure.
    const uint8_t read2048[5] = {1, 0, 0, 0x08, 0x00};
    std::vector<uint8_t> eeprom(2048);
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, read2048, sizeof read2048), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x88, eeprom.data(), eeprom.size()), MORVAK_USB_SUCCESS);
    uint8_t reply[64] = {};
    ASSERT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_SUCCESS);
    ASSERT_EQ(reply[1], 0);

    // Bulk-in fails: two packets are lost, two wait, then the reply.
    ASSERT_TRUE(control->setFault(7, "fail=bulkin@1", error)) << error;
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, read2048, sizeof read2048), MORVAK_USB_SUCCESS);
    std::vector<uint8_t> data(2048, 0xEE);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x88, data.data(), data.size()), MORVAK_USB_STATUS_IO);
    EXPECT_EQ(data, std::vector<uint8_t>(2048, 0xEE)) << "a failed read delivered bytes";
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x88, data.data(), data.size()), MORVAK_USB_SUCCESS);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, eeprom.begin() + 1024));
    EXPECT_EQ(data[1024], 0xEE) << "more than the rest of the FIFO came";
    reply[1] = 9;
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_SUCCESS);
    EXPECT_EQ(reply[1], 0);

    // A one-packet reply whose transfer fails stays whole, and the next read takes it.
    ASSERT_TRUE(control->setFault(7, "fail=bulkin@1", error)) << error;
    const uint8_t info[1] = {0};
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, info, 1), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_STATUS_IO);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x81, reply, sizeof reply), MORVAK_USB_SUCCESS);
    EXPECT_EQ(reply[0], 0);

    // A stall halts the data endpoint: it stays halted, and the pipe reset clears it and what the
    // FIFO held (the reply too).
    ASSERT_TRUE(control->setFault(7, "fail=bulkin@1:6", error)) << error;
    ASSERT_EQ(morvak_usb_bulk_write(h, 0x01, read2048, sizeof read2048), MORVAK_USB_SUCCESS);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x88, data.data(), data.size()), MORVAK_USB_STATUS_STALL);
    EXPECT_EQ(morvak_usb_bulk_read(h, 0x88, data.data(), data.size()), MORVAK_USB_STATUS_STALL);
    EXPECT_EQ(morvak_usb_fx2_reset(h), MORVAK_USB_SUCCESS);
    EXPECT_EQ(exchange(h, {0})[0], 0) << "the reset left a stale reply";
    // A clear of an endpoint the device does not have stalls.
    EXPECT_EQ(morvak_usb_control_transfer(h, 0, 0, 2, 1, 0, 0x83, nullptr, 0), MORVAK_USB_STATUS_STALL);

    // The event pipe: the second event's transfer fails, the first and third arrive, and the
    // failure is reported in the lost one's place.
    EXPECT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
    EXPECT_EQ(exchange(h, {49})[1], 0);
    ASSERT_TRUE(control->setFault(7, "fail=intin@2", error)) << error;
    EXPECT_EQ(control->unmetFaults(7, error), 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(control->raiseEvent(7, MORVAK_USB_EVENT_TRIGGERED, error)) << error;
    EXPECT_EQ(control->unmetFaults(7, error), 0u);
    bus->drain();
    EXPECT_EQ(events,
              (std::vector<uint32_t> {MORVAK_USB_EVENT_TRIGGERED, MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED,
                                      MORVAK_USB_EVENT_TRIGGERED}));
    morvak_usb_close(h);
}

TEST_F(SimControlTest, EventsOnlyOfAFirmware)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    EXPECT_TRUE(control->raiseEvent(7, MORVAK_USB_EVENT_DATA_READY, error)) << error;
    EXPECT_FALSE(control->raiseEvent(7, MORVAK_USB_EVENT_DEVICE_REMOVED, error));
    expectOneShortLine(error, "event 256");
    EXPECT_FALSE(control->raiseEvent(8, MORVAK_USB_EVENT_DATA_READY, error));
}

TEST_F(SimControlTest, TheBusTranscriptReadsInOrderWithTimes)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    withHandle(7, [&](morvak_usb_device_handle h) {
        EXPECT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
        const uint8_t pipeOn[1] = {49};
        morvak_usb_bulk_write(h, 0x01, pipeOn, 1);
        uint8_t reply[64];
        morvak_usb_bulk_read(h, 0x81, reply, sizeof reply);
        EXPECT_FALSE(exchange(h, {17, 0, 0, 4}).empty());
        EXPECT_TRUE(control->raiseEvent(7, MORVAK_USB_EVENT_TRIGGERED, error));
        // Pulled out while the host still holds it: its transfers are in the transcript at once.
        EXPECT_TRUE(control->unplug(7));
        const auto held = bus->transcriptLines();
        EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const std::string& line) {
            return line.find("readRegisters") != std::string::npos;
        }));
    });
    const auto lines = bus->transcriptLines();
    auto find = [&](const std::string& part) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    const auto arrived = find("fx2test:7 #1 arrived");
    const auto load = find("#1 fx2 load");
    const auto command = find("readRegisters");
    const auto event = find("event 6");
    const auto removed = find("#2 removed");
    for (auto it : {arrived, load, command, event, removed})
        ASSERT_NE(it, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_LT(arrived, load);
    EXPECT_LT(load, command);
    EXPECT_LT(command, event);
    EXPECT_LT(event, removed);
    double last = 0;
    for (const auto& line : lines) {
        const double seconds = std::stod(line.substr(0, line.find(' ')));
        EXPECT_GE(seconds, last) << line;
        last = seconds;
    }
    std::string path = ::testing::TempDir() + "usbsim_transcript.txt";
    ASSERT_TRUE(control->writeTranscript(path, error)) << error;
    EXPECT_FALSE(control->writeTranscript("/nonexistent-dir/x", error));
    expectOneShortLine(error, "/nonexistent-dir/x");
}

// The control over a bus on the virtual clock, which moves only as far as the transfers' modelled
// time takes it.
class SimTimedBusTest : public SimControlTest {
protected:
    void SetUp() override
    {
        start(std::make_shared<UsbSim::VirtualClock>());
        control = std::make_shared<UsbSim::SimControl>(bus);
    }
};

TEST_F(SimTimedBusTest, TransfersTakeTheirModelledTimeAndTheAccountCountsThem)
{
    using namespace std::chrono;
    bus->setTiming(UsbSim::BusTiming::Usb2);
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    const auto t0 = bus->clock().now();
    const auto a0 = bus->account();
    boot(7);
    const UsbSim::BusAccount load = bus->account() - a0;
    EXPECT_EQ(load.count(TransferKind::Fx2Load), 1u);
    EXPECT_EQ(load.moved(TransferKind::Fx2Load), 1000u);
    EXPECT_EQ(load.busTime, 3 * 125us + 25us);
    EXPECT_EQ(bus->clock().now() - t0, load.busTime);

    const auto t1 = bus->clock().now();
    const auto a1 = bus->account();
    withHandle(7, [&](morvak_usb_device_handle h) {
        const auto reply = exchange(h, {17, 0, 0, 4});
        ASSERT_FALSE(reply.empty());
        const UsbSim::BusAccount span = bus->account() - a1;
        EXPECT_EQ(span.count(TransferKind::BulkOut), 1u);
        EXPECT_EQ(span.moved(TransferKind::BulkOut), 4u);
        EXPECT_EQ(span.count(TransferKind::BulkIn), 1u);
        EXPECT_EQ(span.totalTransfers(), 2u);
        // A round trip plus the payload both ways at 40 MB/s.
        EXPECT_EQ(span.busTime, 125us + nanoseconds(25 * span.totalBytes()));
        EXPECT_EQ(bus->clock().now() - t1, span.busTime);
    });
    // The transcript carries each transfer's time.
    const auto lines = bus->transcriptLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("readRegisters") != std::string::npos
            && line.find(" [bus 62.600 us]") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

// An I2C transaction of the firmware keeps the instrument busy for its bits at the firmware's I2C
// clock (code x 100 kHz, 100 kHz at first): 9 bits per byte with the address byte, a start and a
// stop. Its caller waits for it beside the bus time; the account keeps it apart.
TEST_F(SimTimedBusTest, AnI2cTransactionTakesItsBitsAtTheFirmwaresClock)
{
    using namespace std::chrono;
    bus->setTiming(UsbSim::BusTiming::Usb2);
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    const struct {
        uint8_t clockCode; // 0: left as it is
        uint8_t address;
        std::vector<uint8_t> data;
        bool read;
        nanoseconds device;
    } table[] = {
        {0, 0x20, {1, 2, 3}, false, 380us},    // 38 bits at 100 kHz
        {0, 0x20, {}, true, 290us},            // reads 2 bytes: 29 bits
        {4, 0x20, {1, 2, 3}, false, 95us},     // 38 bits at 400 kHz
        {4, 0x7F, {1, 2, 3}, false, 27'500ns}, // nobody answers: the address byte only, 11 bits
        {1, 0x38, {1}, false, 200us},          // 20 bits at 100 kHz
    };
    withHandle(7, [&](morvak_usb_device_handle h) {
        for (const auto& row : table) {
            if (row.clockCode != 0) {
                ASSERT_FALSE(exchange(h, {34, row.clockCode}).empty());
            }
            std::vector<uint8_t> command {
                32, 0, row.address, uint8_t(row.read ? 4 : 0), 0, uint8_t(row.read ? 2 : row.data.size())};
            command.insert(command.end(), row.data.begin(), row.data.end());
            const auto t0 = bus->clock().now();
            const auto a0 = bus->account();
            ASSERT_FALSE(exchange(h, command).empty());
            const UsbSim::BusAccount span = bus->account() - a0;
            EXPECT_EQ(span.deviceTime, row.device) << int(row.address);
            EXPECT_EQ(bus->clock().now() - t0, span.busTime + span.deviceTime) << int(row.address);
        }
    });
}

TEST_F(SimTimedBusTest, WithoutTimingTheClockStaysAndTheAccountStillCounts)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    const auto t0 = bus->clock().now();
    const auto a0 = bus->account();
    withHandle(7, [&](morvak_usb_device_handle h) { EXPECT_FALSE(exchange(h, {17, 0, 0, 4}).empty()); });
    const UsbSim::BusAccount span = bus->account() - a0;
    EXPECT_EQ(span.totalTransfers(), 2u);
    EXPECT_EQ(span.busTime.count(), 0);
    EXPECT_EQ(bus->clock().now(), t0);
    const auto lines = bus->transcriptLines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("[bus") != std::string::npos; }));
}

// The simulator's CPU time serving transfers: counted for the thread that made them, never more
// than that thread spent, and a reader's share holds only its own thread's transfers. The CPU of
// the simulator's own threads (its clock's timer, its event thread) is in the account too, apart.
TEST_F(SimTimedBusTest, TheAccountHoldsTheCpuTimeServingTransfersByThread)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    withHandle(7, [&](morvak_usb_device_handle h) {
        const auto a0 = bus->account();
        const auto cpu0 = UsbSim::SimBus::threadCpu();
        for (int i = 0; i < 20; ++i)
            ASSERT_FALSE(exchange(h, {17, 0, 0, 4}).empty());
        const auto spent = UsbSim::SimBus::threadCpu() - cpu0;
        const UsbSim::BusAccount own = bus->account() - a0;
        const auto transfersCpu = own.cpuTime - own.threadsCpuTime;
        EXPECT_EQ(own.totalTransfers(), 40u);
        EXPECT_GT(transfersCpu.count(), 0);
        EXPECT_LE(transfersCpu, spent);
        EXPECT_EQ(own.readerCpuTime, transfersCpu);

        const auto a1 = bus->account();
        std::thread other([&] { EXPECT_FALSE(exchange(h, {17, 0, 0, 4}).empty()); });
        other.join();
        const UsbSim::BusAccount elsewhere = bus->account() - a1;
        EXPECT_EQ(elsewhere.totalTransfers(), 2u);
        EXPECT_GT(elsewhere.cpuTime.count(), 0);
        EXPECT_EQ(elsewhere.readerCpuTime.count(), 0);
    });
}

// The reads of the thread's CPU clock that bound each transfer's account are the simulator's
// work: a thread that does nothing but make transfers keeps less of their CPU than one read costs
// per transfer. The thread reads a CPU clock that advances by a fixed cost at each read and
// nothing else, so only the reads are counted and the figure is exact on any machine and build: a
// transfer's account without its reads leaves the thread half a read a transfer.
TEST_F(SimTimedBusTest, AThreadMakingOnlyTransfersKeepsNoneOfTheSimulatorsClockReads)
{
    ASSERT_TRUE(control->plug("fx2test:7", error)) << error;
    boot(7);
    withHandle(7, [&](morvak_usb_device_handle) {
        const std::shared_ptr<UsbSim::SimDevice> device = bus->findSerial(7);
        ASSERT_TRUE(device);
        std::array<uint8_t, 4> command {17, 0, 0, 4};
        std::array<uint8_t, 64> reply {};
        constexpr int kExchanges = 200;
        static thread_local int64_t reads = 0;
        reads = 0;
        UsbSim::SimBus::useThreadCpuClock([] { return UsbSim::Nanos(1000 * reads++); });
        const UsbSim::Nanos readCost = UsbSim::SimBus::threadCpuReadCost();
        const auto a0 = bus->account();
        const auto cpu0 = UsbSim::SimBus::threadCpu();
        for (int i = 0; i < kExchanges; ++i) {
            device->write(UsbSim::TransferKind::BulkOut, 0x01, command.data(), command.size());
            device->read(UsbSim::TransferKind::BulkIn, 0x81, reply.data(), reply.size());
        }
        const auto kept = (UsbSim::SimBus::threadCpu() - cpu0) - (bus->account() - a0).readerCpuTime;
        UsbSim::SimBus::useThreadCpuClock(nullptr);
        EXPECT_EQ(readCost, UsbSim::Nanos(1000));
        EXPECT_LT(kept / (2 * kExchanges), readCost / 2) << "kept " << kept.count() << " ns";
    });
}

} // namespace
