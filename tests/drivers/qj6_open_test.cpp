// Opening a QJ6-family instrument on the simulated board: the three products, the opening
// failure table, and the firmware loader's size check.
#include "qj6_sim_fixture.h"

#include "drivers/qj6/combidetect_qj6.h"
#include "drivers/qj6/product_qj6.h"
#include "eepromfixtures.h"
#include "fixtures/qj6.h"
#include "usb/fx2.h"

#include <string>

using namespace Morvak;
using namespace Morvak::QJ6;

// Runs the same opening on each product. The serial is 60100 plus the USB product id, so product
// 27 must report 60127 and product 70 must report 60170; a value left over from the previous row
// would show as a mismatch.
TEST_F(QJ6Sim, EachProductOpensWithItsNameChannelsAndCalibration)
{
    struct Row {
        uint16_t usbProductId;
        const char* name;
        const char* shortName;
        uint16_t channels;
    };
    for (const Row& row : {Row {27, "Vantiqor QJ6", "QJ6", 2}, Row {70, "Aerolanth QW6", "QW6", 2},
                           Row {68, "7860-80 Virtual Instrument", "7860-80", 3}}) {
        SCOPED_TRACE(row.name);
        auto board = makeBoard(row.usbProductId, 60100 + row.usbProductId);
        // Has to be an ASSERT: the checks below dereference scope, so a failed open must leave the
        // test here.
        ASSERT_NE(open(board), nullptr);
        EXPECT_EQ(scope->info().name, row.name);
        EXPECT_EQ(scope->info().shortName, row.shortName);
        EXPECT_EQ(scope->info().serialNumber, 60100u + row.usbProductId);
        EXPECT_EQ(scope->info().nameSuffix, "-S");
        EXPECT_EQ(scope->capabilities().channels.size(), row.channels);
        EXPECT_EQ(scope->info().hardwareVersionWords[0], 0x21u);
        EXPECT_EQ(scope->info().hardwareVersionWords[1], 0x06u);
        EXPECT_EQ(scope->fx2()->eepromPageSize(), 4);
        EXPECT_EQ(board->fpgaBytes, 231326u);
        // ohmKind 3: the common resistance calibration went out as command 243, its uint64 and
        // uint16 big-endian, and the Tenaxil flag follows the controller's answer.
        EXPECT_TRUE(scope->ohmSupport());
        // Read as numbers, the ten bytes are 0x8877665544332211 followed by 0xAA99.
        EXPECT_EQ(board->ohmCalibration,
                  (std::vector<uint8_t> {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xAA, 0x99}));
        EXPECT_EQ(scope->capabilities().channels[0].tenaxil, 1);
        // The expander: polarity cleared, lines off.
        EXPECT_EQ(scope->combineDetector()->outputShadow(), 0x0042);
        // Clock output off and the synthesizer's outputs enabled at the end of its programming.
        EXPECT_EQ(board->synthesizer->reg(34) & 3, 3);
        EXPECT_EQ(board->synthesizer->reg(230), 0);
        // Lets go of this row's instrument before the next pass builds and opens another board.
        scope.reset();
    }
}

// Each row sets up one condition and checks how far the opening got: the exception's text and
// code, whether FPGA bytes reached the board, and the state of the event pipe.
TEST_F(QJ6Sim, OpeningFailuresAreReportedAsTheOpenerNamesThem)
{
    struct Row {
        const char* name;
        // Least significant part first: {0, 36, 2, 2} is 2.2.36.
        std::optional<std::array<uint16_t, 4>> firmware;
        // Applied to the board before it is brought up, while faults go to the firmware
        // afterwards; a null function is skipped.
        std::function<void(UsbSim::Qj6Board&)> board;
        std::function<void(UsbSim::Fx2Firmware&)> faults;
        std::string expected; // exception text, or the empty text for success
        int code;
        // False for a refused version or a refused load, true for the EEPROM, event pipe and
        // calibration failures, which come after the load.
        bool fpgaLoaded;
    };
    // 2.3.0 is refused although it is newer than the accepted 2.2.40, so the version check is not
    // a plain minimum.
    const std::vector<Row> rows {
        {"firmware 2.2.36", std::array<uint16_t, 4> {0, 36, 2, 2}, nullptr, nullptr,
         "EInvalidFirmwareVersion", 0, false},
        {"firmware 2.3.0", std::array<uint16_t, 4> {0, 0, 3, 2}, nullptr, nullptr, "EInvalidFirmwareVersion",
         0, false},
        {"firmware 2.2.40", std::array<uint16_t, 4> {0, 40, 2, 2}, nullptr, nullptr, "", 0, true},
        {"FPGA load refused", std::nullopt, nullptr,
         [](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[16] = 3; }, "FPGA configuration failed", 10001,
         false},
        {"erased EEPROM", std::nullopt,
         [](UsbSim::Qj6Board& b) { storeQj6EepromBlock(b, std::vector<uint8_t>(4000, 0xFF)); }, nullptr,
         "Eeprom read", 0, true},
        {"event pipe refused", std::nullopt, nullptr,
         [](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[49] = 1; }, "Event pipe enable failed", 10005,
         true},
        {"no ADC setting in the calibration", std::nullopt,
         [](UsbSim::Qj6Board& b) {
             // Starts from the default tree and cuts one chunk down to three bytes, so the failure
             // must come from the calibration and not from reading the EEPROM.
             auto tree = Fixtures::makeQj6EepromTree(Fixtures::defaultQj6EepromFields(3));
             tree->findContainer(IffChunk::RIFF, IffChunk::makeId("ESCP"))
                 ->setChunkData(IffChunk::makeId("EFSG"), std::vector<uint8_t> {1, 2, 3});
             storeQj6EepromBlock(b, Fixtures::makeFx2EepromBlock(*tree, 3));
         },
         nullptr, "ENoCalibration", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UsbSim::BoardOptions options;
        options.serial = 61000;
        options.firmware = row.firmware;
        auto board = std::make_shared<UsbSim::Qj6Board>(options, 27);
        if (row.board)
            row.board(*board);
        bringUp(board);
        if (row.faults)
            withBoard(row.faults);
        HardwarePair pair;
        std::string text;
        int code = 0;
        // Handlers are tried in order, so the general std::exception one stays last; placed
        // earlier it could take the others' exceptions and lose the code.
        try {
            openQJ6(usb, getDeviceInfoQJ6(), pair);
        } catch (const EInitializationError& e) {
            text = e.what();
            code = e.getCode();
        } catch (const EInvalidFirmwareVersion&) {
            text = "EInvalidFirmwareVersion";
        } catch (const std::exception& e) {
            text = e.what();
        }
        // An opening that throws nothing leaves text empty and code 0, as the 2.2.40 row expects.
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(board->fpgaBytes != 0, row.fpgaLoaded);
        if (row.expected.empty()) {
            EXPECT_NE(pair.oscilloscope, nullptr);
        }
        bool pipe = false;
        withBoard([&](UsbSim::Fx2Firmware& fw) { pipe = fw.eventPipeOn(); });
        // Nothing after the failing step: a failure before the event pipe leaves it off.
        if (row.expected != "" && row.expected != "ENoCalibration" && row.code != 10005) {
            EXPECT_FALSE(pipe);
        }
        // Released from the top down: the opened pair first, then the usb it was opened on, then
        // the device.
        pair = {};
        usb.reset();
        device.reset();
    }
}
