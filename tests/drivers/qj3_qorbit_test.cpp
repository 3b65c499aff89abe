// The QJ3 family's Qorbit controllers on the simulated board: the C2 bridge's select, packets
// and reply polls, the flasher's sequences against the board's C2 flash model, the reset of all
// five, and the opening's version check and flashing with the library's images.
#include "drivers/qj3/qorbit_qj3.h"

#include "boards/qj3.h"
#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj3/protocol_qj3.h"
#include "qj3_board_fixture.h"
#include "usb/fx3.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace Morvak::QJ3;

using QJ3QorbitTest = QJ3BoardTest;

// Controllers are numbered from one here, and the board should see a one-hot mask of 1 << (index -
// 1), so index 1 gives 0x01 and index 5 gives 0x10. The values 0 and 6 sit just outside the range
// and must be refused without a bulk transfer, which the unchanged count shows. Deselecting clears
// the mask to 0.
TEST_F(QJ3QorbitTest, SelectWritesOneBitPerControllerAndNothingOutsideOneToFive)
{
    QorbitC2Link link(fx);
    const size_t before = bulkOuts().size();
    EXPECT_FALSE(link.select(0));
    EXPECT_FALSE(link.select(6));
    EXPECT_EQ(bulkOuts().size(), before);
    for (uint8_t index = 1; index <= 5; ++index) {
        ASSERT_TRUE(link.select(index));
        board([&](UsbSim::Qj3Board& b) { EXPECT_EQ(b.c2Select(), 1u << (index - 1)); });
    }
    EXPECT_TRUE(link.deselect());
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.c2Select(), 0); });
}

// The expected sizes follow eight header bytes plus the message, rounded up to a multiple of four,
// with 32 as the minimum. A length of 25 gives 33 and so 36, 24 gives exactly 32, and 247 gives
// 255 and so 256. A length of 248 is refused with nothing sent, although it would also come to
// 256.
TEST_F(QJ3QorbitTest, MessageLengthDecidesThePacket)
{
    struct Row {
        uint32_t length;
        bool sent;
        uint64_t packet;
    };
    QorbitC2Link link(fx);
    // Longer than the largest length in the table, so even the refused row passes a pointer to
    // enough bytes.
    const Bytes message(300, 0x02); // address reads, harmless to any controller
    for (const Row row : {Row {248, false, 0}, Row {247, true, 256}, Row {2, true, 32}, Row {24, true, 32},
                          Row {25, true, 36}, Row {0, true, 32}}) {
        SCOPED_TRACE(row.length);
        const size_t before = bulkOuts().size();
        EXPECT_EQ(link.send(message.data(), row.length), row.sent);
        const auto outs = bulkOuts();
        // This has to be an assertion: without a new transfer, outs.back() below would be an
        // earlier row's packet, or would not exist at all.
        ASSERT_EQ(outs.size(), before + (row.sent ? 1 : 0));
        if (!row.sent)
            continue;
        const auto& packet = outs.back();
        EXPECT_EQ(packet.length, row.packet);
        // The third header byte carries the message length itself, not the padded packet size; the
        // other seven are the same for each row.
        EXPECT_EQ(Bytes(packet.prefix.begin(), packet.prefix.begin() + 8),
                  (Bytes {0x66, 0x04, static_cast<uint8_t>(row.length), 0x14, 0x40, 0, 0, 0}));
    }
}

// The boundary is tested from both sides: a reply at replyPoll 99 is still picked up, one at 100
// is not. The flasher turns the missing reply into an exception, while the link's own read only
// returns false, so callers of the link must check its result.
TEST_F(QJ3QorbitTest, AReplyOnlyOnTheHundredthPollIsMissing)
{
    QorbitFlasher flasher(fx);
    ASSERT_TRUE(flasher.link().select(1));
    board([](UsbSim::Qj3Board& b) { b.replyPoll = 99; });
    EXPECT_EQ(flasher.readDeviceId(), 0x30);
    board([](UsbSim::Qj3Board& b) { b.replyPoll = 100; });
    EXPECT_THROW(flasher.readDeviceId(), std::runtime_error);
    const uint8_t addressRead[1] = {0x02};
    ASSERT_TRUE(flasher.link().send(addressRead, 1));
    uint8_t byte = 0;
    EXPECT_FALSE(flasher.link().read(&byte, 1, 100));
}

// The unplugging comes last because the model checks need a completed reset. Afterwards the
// function must report the lost device through its return value, not by throwing.
TEST_F(QJ3QorbitTest, ResetQorbitsResetsAllFiveAndFailsWithoutTheDevice)
{
    EXPECT_TRUE(resetQorbits(fx));
    for (size_t i = 0; i < 5; ++i)
        qorbit(i, [](UsbSim::QorbitModel& q) { EXPECT_EQ(q.resets, 1); });
    board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.c2Select(), 0); });
    ASSERT_TRUE(bus->unplug(id));
    EXPECT_FALSE(resetQorbits(fx));
}

// Builds a minimal image whose only content is the tag, cut into data records of up to 16 bytes
// from address 0. A 20-byte tag would give records of 16 and 4 bytes at addresses 0 and 16. The
// surrounding records exercise the kinds a flasher must pass over.
std::vector<IntelHexRecord> smallImage(const std::string& name, const std::string& version)
{
    const std::string tag = UsbSim::makeImageTag(name, version);
    std::vector<IntelHexRecord> records;
    records.emplace_back(0, 4, Bytes {0, 0}, 0); // extended address, skipped
    for (size_t at = 0; at < tag.size(); at += 16) {
        const size_t n = std::min<size_t>(16, tag.size() - at);
        records.emplace_back(static_cast<uint16_t>(at), 0, Bytes(tag.begin() + at, tag.begin() + at + n), 0);
    }
    records.emplace_back(0x100, 0, Bytes {}, 0); // empty data record, skipped
    records.emplace_back(0, 1, Bytes {}, 0);     // end of file
    return records;
}

// Device id 0x30 needs three more register writes after the programming key; the others not.
TEST_F(QJ3QorbitTest, FlashingWritesTheImageAndTheAddressByteAndRestartsTheController)
{
    struct Row {
        uint8_t selectIndex;
        bool extraWrites;
    };
    for (const Row row : {Row {1, true}, Row {3, false}, Row {5, false}}) {
        SCOPED_TRACE(int {row.selectIndex});
        // The select index counts from one, the board's models from zero. Select index 3 is
        // therefore model 2 with address 0x32.
        const size_t index = row.selectIndex - 1u;
        const auto address = static_cast<uint8_t>(0x30 + index);
        const auto records = smallImage("qorbit_channel", "2.0.7.0");
        EXPECT_TRUE(flashQorbit(fx, records, QORBIT_ADDRESS_BYTE_FLASH, address, row.selectIndex));
        qorbit(index, [&](UsbSim::QorbitModel& q) {
            EXPECT_EQ(q.erases, 1);
            EXPECT_EQ(q.flash()[0xFA00], address);
            EXPECT_EQ(q.flash()[7], 'q'); // "MVKIMG qorbit_channel ..."
            // The empty record at 0x100 must leave that byte at the erased value 0xFF.
            EXPECT_EQ(q.flash()[0x100], 0xFF);
            // Adds up how often the three register and value pairs were written; the flag is true
            // only when the sum is exactly three.
            const bool extra = std::count(q.c2RegisterWrites.begin(), q.c2RegisterWrites.end(),
                                          std::pair<uint8_t, uint8_t> {0xFF, 0x80})
                    + std::count(q.c2RegisterWrites.begin(), q.c2RegisterWrites.end(),
                                 std::pair<uint8_t, uint8_t> {0xEF, 0x02})
                    + std::count(q.c2RegisterWrites.begin(), q.c2RegisterWrites.end(),
                                 std::pair<uint8_t, uint8_t> {0xA9, 0x00})
                == 3;
            EXPECT_EQ(extra, row.extraWrites);
        });
        // Reading over the newly written address shows that the controller runs the new image and
        // has taken up its address byte.
        EXPECT_EQ(readQorbitVersion(*fx, address).toString(), "2.0.7.0");
        board([](UsbSim::Qj3Board& b) { EXPECT_EQ(b.c2Select(), 0); });
    }
}

// A controller that cannot be selected is not flashed blind: the flashing fails before any
// message goes over the bridge, and no controller is erased.
TEST_F(QJ3QorbitTest, AFailedSelectFailsTheFlashingBeforeAnythingIsSent)
{
    const auto records = smallImage("qorbit_channel", "2.0.7.0");
    for (const uint8_t index : {uint8_t {0}, uint8_t {6}}) {
        SCOPED_TRACE(int {index});
        const size_t before = bulkOuts().size();
        EXPECT_THROW(flashQorbit(fx, records, QORBIT_ADDRESS_BYTE_FLASH, 0x30, index), std::runtime_error);
        EXPECT_EQ(bulkOuts().size(), before);
    }
    // All five models are checked, since a bad index could otherwise have reached a controller
    // other than the expected one.
    for (size_t q = 0; q < 5; ++q)
        qorbit(q, [](UsbSim::QorbitModel& model) { EXPECT_EQ(model.erases, 0); });
}

TEST_F(QJ3QorbitTest, BlockLengthsOutsideOneTo256AreRefusedBeforeAnythingIsSent)
{
    QorbitFlasher flasher(fx);
    // One byte more than the largest block, so the pointer stays valid for the refused length of
    // 257.
    const Bytes data(257, 0);
    const size_t before = bulkOuts().size();
    EXPECT_THROW(flasher.writeBlock(0, data.data(), 0), std::invalid_argument);
    EXPECT_THROW(flasher.writeBlock(0, data.data(), 257), std::invalid_argument);
    EXPECT_EQ(bulkOuts().size(), before);
}

// A controller that never answers over the bridge, or whose input never goes idle, ends the
// flashing with an error in bounded time, on the bus clock and in transfers.
TEST_F(QJ3QorbitTest, ASilentOrStuckControllerFailsInBoundedTime)
{
    const std::vector<std::function<void(UsbSim::QorbitModel&)>> faults = {
        [](UsbSim::QorbitModel& q) { q.c2Silent = true; },
        [](UsbSim::QorbitModel& q) { q.inputBusy = true; },
    };
    for (size_t f = 0; f < faults.size(); ++f) {
        SCOPED_TRACE(f);
        setFirmware(1, "2.0.1.0");
        qorbit(1, faults[f]);
        const auto before = clock->now();
        const size_t transfers = device->transcript().size();
        EXPECT_THROW(
            flashQorbit(fx, smallImage("qorbit_channel", "2.0.2.0"), QORBIT_ADDRESS_BYTE_FLASH, 0x31, 2),
            std::runtime_error);
        EXPECT_LT(clock->now() - before, std::chrono::seconds(1));
        // The transfer count complements the clock: it also catches a polling loop that hardly
        // advances simulated time.
        EXPECT_LT(device->transcript().size() - transfers, 1000u);
        // The same fault seen through the opening's entry point must surface as the initialization
        // error that names the flashing.
        EXPECT_THROW(updateQorbit(fx, QORBITS[1], QorbitFirmwareVersion,
                                  embeddedImageContainer(EmbeddedImage::QorbitChannel)),
                     EInitializationErrorQorbitFlashingFailed);
        // Both faults are cleared so that the next pass runs with its own fault alone.
        qorbit(1, [](UsbSim::QorbitModel& q) {
            q.c2Silent = false;
            q.inputBusy = false;
        });
    }
}

TEST_F(QJ3QorbitTest, VersionTableDecidesWhichControllersAreFlashed)
{
    struct Row {
        size_t index;
        const char* before; // nullptr: the controller does not answer on I2C
        bool flashed;
    };
    const Row rows[] = {
        {0, "2.0.3.0", false}, {1, "2.0.1.0", true}, {2, "2.1.0.0", true}, {3, nullptr, true},
        {4, "1.0.1.0", false}, {4, "1.0.0.0", true}, {4, "2.0.2.0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.index) + " " + (row.before ? row.before : "unreadable"));
        if (row.before != nullptr) {
            setFirmware(row.index, row.before);
        } else {
            // A wrong address byte: the firmware does not answer on its address.
            qorbit(row.index, [](UsbSim::QorbitModel& q) {
                q.flash()[UsbSim::QorbitModel::kAddressByte] = 0x7F;
                q.c2Reset();
            });
        }
        // Controller 4 has its own required version and its own image; the other four share
        // theirs.
        const bool common = row.index == 4;
        const QorbitController& controller = QORBITS[row.index];
        const Version& required = common ? Qorbit34FirmwareVersion : QorbitFirmwareVersion;
        const auto image
            = embeddedImageContainer(common ? EmbeddedImage::QorbitCommon : EmbeddedImage::QorbitChannel);
        EXPECT_EQ(updateQorbit(fx, controller, required, image), row.flashed);
        // Holds for flashed and untouched rows alike: after the call the controller must run an
        // acceptable version at its proper address. For the unreadable row this also shows that
        // 0x7F was replaced.
        EXPECT_TRUE(required.isSatisfiedBy(readQorbitVersion(*fx, controller.i2cAddress)));
        qorbit(row.index, [&](UsbSim::QorbitModel& q) {
            EXPECT_EQ(q.flash()[0xFA00], controller.i2cAddress);
            const auto tag = UsbSim::readImageTag(q.flash().data(), q.flash().size());
            ASSERT_TRUE(tag.has_value());
            EXPECT_EQ(tag->name, common ? "qorbit_common" : "qorbit_channel");
        });
    }
}

// After the reset that ends a flashing the version is read again: a controller that still runs
// its old firmware fails the opening instead of being driven.
TEST_F(QJ3QorbitTest, AControllerStillOutdatedAfterFlashingFails)
{
    setFirmware(2, "2.0.1.0");
    qorbit(2, [](UsbSim::QorbitModel& q) { q.flashWriteProtected = true; });
    EXPECT_THROW(updateQorbit(fx, QORBITS[2], QorbitFirmwareVersion,
                              embeddedImageContainer(EmbeddedImage::QorbitChannel)),
                 EInitializationErrorQorbitFlashingFailed);
}

TEST_F(QJ3QorbitTest, ABrokenImageFailsTheFlashingBeforeTheControllerIsTouched)
{
    setFirmware(0, "2.0.1.0");
    const auto good = embeddedImageContainer(EmbeddedImage::QorbitChannel);
    // Cutting the container to its first 100 bytes makes it unusable. The image has to be unpacked
    // before the erase, or the controller would be left without firmware; the erase count of 0
    // pins that order.
    Bytes truncated(good.begin(), good.begin() + 100);
    EXPECT_THROW(updateQorbit(fx, QORBITS[0], QorbitFirmwareVersion, truncated),
                 EInitializationErrorQorbitFlashingFailed);
    qorbit(0, [](UsbSim::QorbitModel& q) { EXPECT_EQ(q.erases, 0); });
}

// Each byte of the word is one part of the version, highest byte first: 0x02000203 splits into 02,
// 00, 02 and 03. No board is needed for this, hence the plain TEST.
TEST(QJ3QorbitVersion, WordDecodesMajorToBuild)
{
    EXPECT_EQ(qorbitVersionFromWord(0x02000203).toString(), "2.0.2.3");
    EXPECT_EQ(qorbitVersionFromWord(0x01000100).toString(), "1.0.1.0");
}

} // namespace
} // namespace Morvak
