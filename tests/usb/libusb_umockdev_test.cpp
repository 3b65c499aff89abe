// The production libmorvak-usb (libusb backend) against an emulated device node: umockdev's
// testbed provides sysfs and /dev/bus/usb, and a bridge answers the usbdevfs requests libusb sends
// (capabilities, claim, URB submit and reap). Runs under umockdev-wrapper (LD_PRELOAD).
#include "morvak_usb.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Answers usbdevfs on umockdev's thread: control IN requests with bytes 1..n, control OUT
// requests recorded, bulk OUT on 0x01 queued and echoed on 0x81.
struct Bridge {
    std::mutex mutex;
    std::deque<UMockdevIoctlData*> done;
    std::vector<std::string> controlOut; // "request value index length"
    std::vector<uint8_t> echo;

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
    {
        auto* self = static_cast<Bridge*>(user);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            umockdev_ioctl_data_update(arg, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_DISCONNECT_CLAIM:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            self->submit(arg);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            UMockdevIoctlData* urb = nullptr;
            {
                std::lock_guard lock(self->mutex);
                if (!self->done.empty()) {
                    urb = self->done.front();
                    self->done.pop_front();
                }
            }
            if (!urb) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            GError* error = nullptr;
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
            umockdev_ioctl_data_set_ptr(slot, 0, urb);
            umockdev_ioctl_client_complete(client, 0, 0);
            umockdev_ioctl_data_unref(urb);
            return TRUE;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }

    void submit(UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                                urb->buffer_length, &error);
        std::lock_guard lock(mutex);
        urb->status = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            const uint8_t* setup = buffer->data;
            const int length = setup[6] | setup[7] << 8;
            if (setup[0] & 0x80) {
                for (int i = 0; i < length; ++i)
                    buffer->data[8 + i] = static_cast<uint8_t>(i + 1);
            } else {
                controlOut.push_back(std::to_string(setup[1]) + " " + std::to_string(setup[2] | setup[3] << 8)
                                     + " " + std::to_string(setup[4] | setup[5] << 8) + " "
                                     + std::to_string(length));
            }
            urb->actual_length = length;
        } else if (urb->endpoint == 0x01) {
            echo.insert(echo.end(), buffer->data, buffer->data + urb->buffer_length);
            urb->actual_length = urb->buffer_length;
        } else {
            const int n = std::min<int>(urb->buffer_length, static_cast<int>(echo.size()));
            std::copy_n(echo.begin(), n, buffer->data);
            echo.erase(echo.begin(), echo.begin() + n);
            urb->actual_length = n;
        }
        done.push_back(umockdev_ioctl_data_ref(urbData));
    }
};

class LibusbUnderUmockdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        testbed = umockdev_testbed_new();
        gchar* sys = umockdev_testbed_add_device(testbed, "usb", "1-1", nullptr, "busnum", "1", "devnum", "2",
                                                 "speed", "480", "bConfigurationValue", "1", "idVendor",
                                                 "4d56", "idProduct", "0009", "dev", "189:1", nullptr,
                                                 "DEVNAME", "/dev/bus/usb/001/002", "DEVTYPE", "usb_device",
                                                 "BUSNUM", "001", "DEVNUM", "002", nullptr);
        // device, configuration, interface, endpoints 0x01 and 0x81 (bulk, 512)
        guint8 descriptors[]
            = {18, 1, 0x00, 0x02, 0,    0, 0,    64,   0x56, 0x4D, 0x09, 0x00, 0x01, 0xA0, 0,    0,    0,
               1,  9, 2,    32,   0,    1, 1,    0,    0x80, 50,   9,    4,    0,    0,    2,    0xFF, 0,
               0,  0, 7,    5,    0x01, 2, 0x00, 0x02, 0,    7,    5,    0x81, 2,    0x00, 0x02, 0};
        umockdev_testbed_set_attribute_binary(testbed, sys, "descriptors", descriptors, sizeof descriptors);
        g_free(sys);
        handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Bridge::onIoctl), &bridge);
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/002", handler, &error));
        // libusb opens /dev/bus/usb/BBB/DDD; the preload redirects it only where the testbed has a
        // node of that name.
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        const std::string dir = std::string(root) + "/dev/bus/usb/001";
        g_free(root);
        ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0755), 0);
        ASSERT_TRUE(g_file_set_contents((dir + "/002").c_str(), "", 0, nullptr));
        morvak_usb_init();
    }
    void TearDown() override
    {
        morvak_usb_fini();
        g_object_unref(handler);
        g_object_unref(testbed);
        std::lock_guard lock(bridge.mutex);
        for (auto* urb : bridge.done)
            umockdev_ioctl_data_unref(urb);
    }

    morvak_usb_device_handle openTheDevice()
    {
        morvak_usb_device_list_entry** list = nullptr;
        EXPECT_EQ(morvak_usb_get_device_list(&list, 0), MORVAK_USB_SUCCESS);
        morvak_usb_device_handle handle = nullptr;
        for (auto** e = list; e && *e; ++e) {
            if ((*e)->vendor_id == 0x4D56 && (*e)->product_id == 9) {
                EXPECT_EQ(morvak_usb_open(*e, nullptr, nullptr, &handle), MORVAK_USB_SUCCESS);
            }
        }
        morvak_usb_free_device_list(list);
        return handle;
    }

    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    Bridge bridge;
};

TEST_F(LibusbUnderUmockdev, EnumeratesOpensAndReadsTheDescriptor)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t descriptor[16] = {};
    ASSERT_EQ(morvak_usb_get_device_descriptor(handle, descriptor, sizeof descriptor), MORVAK_USB_SUCCESS);
    EXPECT_EQ(descriptor[0], 0x00); // bcdUSB 0x0200
    EXPECT_EQ(descriptor[1], 0x02);
    EXPECT_EQ(descriptor[6] | descriptor[7] << 8, 0x4D56);
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 9);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0xA001);
    uint16_t packet = 0;
    EXPECT_EQ(morvak_usb_get_max_packet_size(handle, 0x81, &packet), MORVAK_USB_SUCCESS);
    EXPECT_EQ(packet, 512);
    EXPECT_EQ(morvak_usb_close(handle), MORVAK_USB_SUCCESS);
}

TEST_F(LibusbUnderUmockdev, AControlTransferRoundTrip)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t data[8] = {};
    ASSERT_EQ(morvak_usb_control_transfer(handle, 1, 2, 0, 176, 0, 0, data, sizeof data), MORVAK_USB_SUCCESS);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[7], 8);
    uint8_t out[4] = {1, 0, 0, 0};
    ASSERT_EQ(morvak_usb_control_transfer(handle, 0, 2, 0, 180, 0, 0, out, sizeof out), MORVAK_USB_SUCCESS);
    {
        std::lock_guard lock(bridge.mutex);
        EXPECT_EQ(bridge.controlOut, std::vector<std::string> {"180 0 0 4"});
    }
    morvak_usb_close(handle);
}

// A read asks for whole packets: what the device sends beyond the caller's buffer waits for the
// next read.
TEST_F(LibusbUnderUmockdev, BulkRoundTripKeepsTheRestForTheNextRead)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    uint8_t sent[10];
    for (uint8_t i = 0; i < 10; ++i)
        sent[i] = static_cast<uint8_t>(0x30 + i);
    ASSERT_EQ(morvak_usb_bulk_write(handle, 0x01, sent, sizeof sent), MORVAK_USB_SUCCESS);
    uint8_t first[4] = {};
    ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, first, sizeof first), MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 4), std::vector<uint8_t>(sent, sent + 4));
    uint8_t rest[16];
    std::memset(rest, 0xEE, sizeof rest);
    ASSERT_EQ(morvak_usb_bulk_read(handle, 0x81, rest, sizeof rest), MORVAK_USB_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + 6), std::vector<uint8_t>(sent + 4, sent + 10));
    EXPECT_EQ(rest[6], 0xEE); // a short transfer leaves the rest of the buffer alone
    morvak_usb_close(handle);
}

TEST_F(LibusbUnderUmockdev, Fx2RamLoadHoldsTheCpuInResetWhileWriting)
{
    morvak_usb_device_handle handle = openTheDevice();
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> image(5000, 0x5A);
    ASSERT_EQ(morvak_usb_fx2_load_firmware(handle, image.data(), image.size()), MORVAK_USB_SUCCESS);
    {
        std::lock_guard lock(bridge.mutex);
        EXPECT_EQ(
            bridge.controlOut,
            (std::vector<std::string> {"160 58880 0 1", "160 0 0 4096", "160 4096 0 904", "160 58880 0 1"}));
    }
    morvak_usb_close(handle);
}

} // namespace

int main(int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        // The wrapper's preload comes before the sanitizer runtime; let the sanitizer accept that.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options
            = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::vector<char*> args {const_cast<char*>(UMOCKDEV_WRAPPER)};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execv(UMOCKDEV_WRAPPER, args.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
