// The controller part of opening a QJ3-family instrument on the simulated board: the controller
// firmware check, the FPGA, the Qorbits brought to their firmware, and the signed EEPROM.
#include "drivers/qj3/open_qj3.h"

#include "core/runtime/exceptions.h"
#include "drivers/qj3/calibration_qj3.h"
#include "eepromfixtures.h"
#include "qj3.h"
#include "qj3_board_fixture.h"

#include <optional>
#include <string>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;

// Runs the opening against the simulated board without the channel the base fixture would
// otherwise create, so each test performs and observes the opening itself.
class QJ3OpenTest : public QJ3BoardTest {
protected:
    void SetUp() override
    {
        // Must precede the base SetUp, which runs with whatever value is set by then.
        createChannel = false;
        QJ3BoardTest::SetUp();
    }
    // Goes through a new USBIO::open on each call, so a test can open again after an opening that
    // threw.
    OpenedControllerQJ3 open() { return openControllerQJ3(USBIO::open(entryOf(id))); }
};

TEST_F(QJ3OpenTest, ReadyBoardOpensWithoutFlashing)
{
    const OpenedControllerQJ3 opened = open();
    ASSERT_NE(opened.fx3, nullptr);
    ASSERT_NE(opened.eeprom, nullptr);
    EXPECT_EQ(parseCalibrationQJ3(*opened.eeprom).serialNumber, 30001u);
    board([](UsbSim::Qj3Board& b) {
        EXPECT_EQ(b.fpgaBytes, 455308u);
        EXPECT_EQ(b.registers().writeMap[13], 0x00);
        EXPECT_EQ(b.registers().writeMap[14], 0x30);
        for (size_t i = 0; i < 5; ++i) {
            // One reset without an erase is what a Qorbit shows when it was checked and found
            // current; a flashed one would also count an erase.
            EXPECT_EQ(b.qorbit(i).resets, 1);
            EXPECT_EQ(b.qorbit(i).erases, 0);
        }
    });
}

struct FirmwareRow {
    std::array<uint16_t, 4> firmware; // build, release, minor, major
    bool opens;
};

class QJ3OpenFirmwareTest : public QJ3OpenTest, public ::testing::WithParamInterface<FirmwareRow> {
protected:
    void SetUp() override
    {
        // The simulated controller needs this version before the base SetUp puts the board
        // together.
        options.firmware = GetParam().firmware;
        QJ3OpenTest::SetUp();
    }
};

TEST_P(QJ3OpenFirmwareTest, ControllerFirmwareMustBeOneOneEightOrLaterOfOneOne)
{
    if (GetParam().opens) {
        EXPECT_NO_THROW(open());
        return;
    }
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const ENoFirmware& e) {
        EXPECT_STREQ(e.what(), "Old firmware!");
    }
    // The controller was sent the reset request and nothing else of the opening happened.
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.fpgaBytes, 0u); });
    std::vector<uint8_t> requests;
    // The list is copied out of the model, so the search below works on a fixed snapshot.
    device->withModel<UsbSim::Fx3Firmware>([&](UsbSim::Fx3Firmware& fw) { requests = fw.requestsSeen; });
    EXPECT_NE(std::find(requests.begin(), requests.end(), 177), requests.end());
}

INSTANTIATE_TEST_SUITE_P(Versions, QJ3OpenFirmwareTest,
                         ::testing::Values(FirmwareRow {{0, 8, 1, 1}, true}, FirmwareRow {{3, 9, 1, 1}, true},
                                           FirmwareRow {{0, 0, 2, 1}, false},
                                           FirmwareRow {{0, 7, 1, 1}, false},
                                           FirmwareRow {{0, 8, 1, 2}, false}));

TEST_F(QJ3OpenTest, OutdatedQorbitsAreFlashedWithTheirOwnImage)
{
    // Overwrites only the tag at the start of the flash, then resets the model so that it starts
    // from the changed flash.
    const auto setFirmware = [this](size_t index, const std::string& version) {
        qorbit(index, [&](UsbSim::QorbitModel& q) {
            const std::string tag
                = UsbSim::makeImageTag(index == 4 ? "qorbit_common" : "qorbit_channel", version);
            std::copy(tag.begin(), tag.end(), q.flash().begin());
            q.c2Reset();
        });
    };
    setFirmware(0, "2.0.3.0");
    setFirmware(1, "2.0.1.0");
    setFirmware(2, "2.1.0.0");
    setFirmware(4, "1.0.0.0");
    qorbit(3, [](UsbSim::QorbitModel& q) { q.i2cSilent = true; });
    // A controller that never answers on I2C is flashed and then still does not answer.
    EXPECT_THROW(open(), EInitializationErrorQorbitFlashingFailed);
    qorbit(3, [](UsbSim::QorbitModel& q) { q.i2cSilent = false; });

    EXPECT_NO_THROW(open());
    // The counts add up over both openings. Qorbit 3 was flashed in the failed one and is found
    // current in the second, so it also stands at 1.
    const int expectedErases[5] = {0, 1, 1, 1, 1};
    for (size_t i = 0; i < 5; ++i)
        qorbit(i, [&](UsbSim::QorbitModel& q) {
            EXPECT_EQ(q.erases, expectedErases[i]) << i;
            const auto tag = UsbSim::readImageTag(q.flash().data(), q.flash().size());
            // The assertion leaves only the lambda, which is enough to keep the lines below from
            // reading an empty tag.
            ASSERT_TRUE(tag.has_value());
            EXPECT_EQ(tag->name, i == 4 ? "qorbit_common" : "qorbit_channel");
            EXPECT_EQ(tag->version, i == 4 ? "1.0.1.0" : (i == 0 ? "2.0.3.0" : "2.0.2.0"));
        });
}

TEST_F(QJ3OpenTest, AnEepromThatDoesNotVerifyEndsTheOpeningAfterTheQorbits)
{
    // An outdated Qorbit serves as a marker: its single erase, checked at the end, proves that the
    // Qorbit stage ran before the EEPROM was refused.
    qorbit(1, [](UsbSim::QorbitModel& q) {
        const std::string tag = UsbSim::makeImageTag("qorbit_channel", "2.0.1.0");
        std::copy(tag.begin(), tag.end(), q.flash().begin());
        q.c2Reset();
    });
    const auto tree = Fixtures::makeQj3EepromTree(Fixtures::defaultQj3EepromFields());
    const auto foreign = Fixtures::makeFx3EepromImage(*tree, MORVAK_USB_VENDOR_ID, 32, 1, "10001");
    board([&](UsbSim::Qj3Board& b) { std::copy(foreign.begin(), foreign.end(), b.eeprom().begin()); });
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const EInvalidEeprom& e) {
        EXPECT_STREQ(e.what(), "Eeprom read");
    }
    qorbit(1, [](UsbSim::QorbitModel& q) { EXPECT_EQ(q.erases, 1); });
}

} // namespace
} // namespace Morvak
