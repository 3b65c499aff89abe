// The controller firmware loader of every USB family on its simulated board in boot state: the
// embedded image goes through the family's product record, and any container through the one
// seam, sent only when it is exactly the family's firmware.
#include "drivers/common/loader_firmware.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj2/product_qj2.h"
#include "drivers/qj3/product_qj3.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj9/product_qj9.h"
#include "drivers/qp2/product_qp2.h"
#include "drivers/qt960/product_qt960.h"
#include "image_container.h"
#include "simfixture.h"
#include "usb/firmwarechoice.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace Morvak;

struct Family {
    const char* token; // the board in boot state
    bool secondFx3Image;
    FirmwareImage (*image)();
    const DeviceInfo& (*record)();
};

const Family families[] = {
    {"qj2", false, [] { return QJ2::FIRMWARE_QJ2; }, QJ2::getDeviceInfoQJ2},
    {"qj9", false, [] { return QJ9::FIRMWARE_QJ9; }, QJ9::getDeviceInfoQJ9},
    {"qp2alt", false, [] { return QP2::FIRMWARE_QP2; }, QP2::getDeviceInfoQP2Alt},
    {"qj6", false, [] { return QJ6::FIRMWARE_QJ6; }, QJ6::getDeviceInfoQJ6},
    {"qt960", false, [] { return QT960::FIRMWARE_QT960; }, QT960::getDeviceInfoQT960},
    {"qj3", false, QJ3::firmwareImageQJ3, QJ3::getDeviceInfoQJ3},
    {"qj3", true, QJ3::firmwareImageQJ3, QJ3::getDeviceInfoQJ3},
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.token << (family.secondFx3Image ? " (second image)" : "");
}

class FirmwareLoader : public SimUsbTest, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        fx3SecondFirmwareImage() = GetParam().secondFx3Image;
    }
    void TearDown() override
    {
        fx3SecondFirmwareImage() = false;
        SimUsbTest::TearDown();
    }

    // Plugs the family's board, runs load on it and checks that the controller re-enumerated
    // when the load reports success, and that nothing reached it otherwise.
    template <class Load>
    void expectLoad(bool loads, Load load)
    {
        const uint64_t boot = plug(GetParam().token, 41);
        bus->drain();
        auto bootDevice = bus->find(boot);
        ASSERT_NE(bootDevice, nullptr);
        const size_t before = bootDevice->transcript().size();
        {
            const auto usb = USBIO::open(entryOf(boot));
            EXPECT_EQ(load(usb), loads);
        }
        bus->drain();
        if (loads) {
            EXPECT_NE(bus->devices().back().device_id, boot) << "the controller re-enumerates";
        } else {
            EXPECT_EQ(bootDevice->transcript().size(), before) << "nothing was sent";
            EXPECT_EQ(bus->devices().back().device_id, boot);
        }
        for (const auto& entry : bus->devices())
            bus->unplug(entry.device_id);
        bus->drain();
    }
};

TEST_P(FirmwareLoader, TheRecordsLoaderSendsTheKeptImage)
{
    const FirmwareImage image = GetParam().image();
    ASSERT_NE(inflatedEmbeddedImage(image.id).size(), 0u);
    if (image.inflatedSize != 0) {
        EXPECT_EQ(inflatedEmbeddedImage(image.id).size(), image.inflatedSize);
    }
    expectLoad(true,
               [](const std::shared_ptr<USBIO>& usb) { return GetParam().record().usb->loadFirmware(usb); });
}

// The family's firmware repacked, and every way a container can miss it: only an image that
// states and inflates to exactly its size is sent.
TEST_P(FirmwareLoader, AContainerIsSentOnlyWhenItIsExactlyTheFirmware)
{
    using Testing::imageContainer;
    const FirmwareImage image = GetParam().image();
    const auto embedded = embeddedImageContainer(image.id);
    const auto kept = inflatedEmbeddedImage(image.id);
    const std::vector<uint8_t> content(kept.begin(), kept.end());
    const auto size = static_cast<uint32_t>(content.size());
    ASSERT_NE(size, 0u);
    const auto statingSize = [&embedded](uint32_t stated) {
        std::vector<uint8_t> container(embedded.begin(), embedded.end());
        for (int i = 0; i < 4; ++i)
            container[12 + i] = static_cast<uint8_t>(stated >> (8 * i));
        return container;
    };
    const std::vector<uint8_t> shortContent(content.begin(), content.end() - 1);
    std::vector<uint8_t> longContent = content;
    longContent.push_back(0);
    std::vector<uint8_t> corrupt = imageContainer(content, size);
    corrupt[40] ^= 0xFF;
    // A header that states the stream it carries, but the stream stops halfway.
    std::vector<uint8_t> cutStream = imageContainer(content, size);
    const uint32_t halfStream = static_cast<uint32_t>(cutStream.size() - 32) / 2;
    cutStream.resize(32 + halfStream);
    for (int i = 0; i < 4; ++i)
        cutStream[i] = static_cast<uint8_t>(halfStream >> (8 * i));
    const struct {
        const char* what;
        std::vector<uint8_t> container;
        bool loads;
    } rows[] = {
        {"the embedded image", {embedded.begin(), embedded.end()}, true},
        {"the firmware repacked", imageContainer(content, size), true},
        {"a header stating one byte more", statingSize(size + 1), false},
        {"a header stating one byte less", statingSize(size - 1), false},
        {"a stream one byte short", imageContainer(shortContent, size), false},
        {"a stream one byte long", imageContainer(longContent, size), false},
        {"a corrupt stream", corrupt, false},
        {"a stream that stops halfway", cutStream, false},
        {"a container cut short", {embedded.begin(), embedded.end() - 100}, false},
        {"a header alone", {embedded.begin(), embedded.begin() + 32}, false},
        {"nothing", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectLoad(row.loads, [&](const std::shared_ptr<USBIO>& usb) {
            return loadFirmwareContainer(usb, image, row.container);
        });
    }
}

// The kept image is used as it is: no load inflates it again or changes it.
TEST_P(FirmwareLoader, LoadsLeaveTheKeptImageAsItWas)
{
    const FirmwareImage image = GetParam().image();
    const auto kept = inflatedEmbeddedImage(image.id);
    const std::vector<uint8_t> before(kept.begin(), kept.end());
    for (int load = 0; load < 2; ++load)
        expectLoad(true,
                   [&image](const std::shared_ptr<USBIO>& usb) { return loadFirmwareImage(usb, image); });
    EXPECT_EQ(inflatedEmbeddedImage(image.id).data(), kept.data());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), kept.begin(), kept.end()));
}

// A family whose size is fixed refuses its own image under another size; the FX3 family takes
// whatever size the image states.
TEST_P(FirmwareLoader, AnotherFixedSizeRefusesTheImage)
{
    FirmwareImage image = GetParam().image();
    const bool fixed = image.inflatedSize != 0;
    image.inflatedSize = static_cast<uint32_t>(inflatedEmbeddedImage(image.id).size()) + 1;
    expectLoad(false, [&image](const std::shared_ptr<USBIO>& usb) { return loadFirmwareImage(usb, image); });
    expectLoad(false, [&image](const std::shared_ptr<USBIO>& usb) {
        return loadFirmwareContainer(usb, image, embeddedImageContainer(image.id));
    });
    if (!fixed) {
        image.inflatedSize = 0;
        expectLoad(true,
                   [&image](const std::shared_ptr<USBIO>& usb) { return loadFirmwareImage(usb, image); });
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FirmwareLoader, ::testing::ValuesIn(families),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             std::string name = info.param.token;
                             return info.param.secondFx3Image ? name + "_second_image" : name;
                         });

} // namespace
