/* A C host of libmorvak-usb run against the simulator drop-in with
 * MORVAK_USB_SIM=fx2test:7,fx3test:8: lists both, gives each its firmware, opens the running
 * devices and reads their serials from their registers. */
#include "morvak_usb.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Raised by each CHECK that does not hold; a failed CHECK doesn't stop the run, so later steps
   still execute, and main turns the final count into the exit status. */
static int failures = 0;
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                       \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Polls the list until a device of this product id other than old appears; 0 when none does. */
static uint64_t waitForNew(uint16_t product, uint64_t old)
{
    /* Up to 500 rounds with a 2 ms pause after each miss, so about a second of pauses before the
       wait gives up and returns 0. */
    for (int attempt = 0; attempt < 500; ++attempt) {
        morvak_usb_device_list_entry** list = NULL;
        uint64_t found = 0;
        if (morvak_usb_update_device_list() == 0 && morvak_usb_get_device_list(&list, 0) == 0) {
            /* The list ends with a null entry. The id is copied out because the entries go with
               the list when it is freed; if several entries match, the last one wins. */
            for (size_t i = 0; list[i]; ++i)
                if (list[i]->product_id == product && list[i]->device_id != old)
                    found = list[i]->device_id;
            morvak_usb_free_device_list(list);
        }
        if (found)
            return found;
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

static uint32_t le32(const uint8_t* p)
{
    /* Each byte is widened to uint32_t before its shift; a plain uint8_t would promote to int, and
       a top byte of 0x80 or more would overflow it when shifted by 24. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main(void)
{
    CHECK(morvak_usb_init() == 0);
    morvak_usb_device_list_entry** list = NULL;
    CHECK(morvak_usb_update_device_list() == 0);
    CHECK(morvak_usb_get_device_list(&list, 0) == 0);
    /* The loop below dereferences the list, so a missing one must end the run here; CHECK alone
       would only count it. */
    if (!list)
        return 1;
    uint64_t fx2 = 0, fx3 = 0;
    size_t count = 0;
    for (; list[count]; ++count) {
        CHECK(list[count]->vendor_id == MORVAK_USB_VENDOR_ID);
        if (list[count]->product_id == 0x0F21)
            fx2 = list[count]->device_id;
        if (list[count]->product_id == 0x0F31)
            fx3 = list[count]->device_id;
    }
    morvak_usb_free_device_list(list);
    CHECK(count == 2);
    CHECK(fx2 != 0 && fx3 != 0);

    /* FX2: boot ROM, then the firmware; opcode 17 reads registers 0..3, the serial. */
    morvak_usb_device_list_entry entry = {fx2, 0, 0};
    morvak_usb_device_handle h = NULL;
    CHECK(morvak_usb_open(&entry, NULL, NULL, &h) == 0);
    uint8_t image[256];
    memset(image, 0, sizeof image);
    strcpy((char*)image, "MVKIMG fx2test 1.0.1.0\n");
    CHECK(morvak_usb_fx2_load_firmware(h, image, sizeof image) == 0);
    morvak_usb_close(h);
    /* The device running the firmware is listed under a new id with the same product id, so the
       boot device's id is passed as the one to ignore. */
    entry.device_id = waitForNew(0x0F21, fx2);
    CHECK(entry.device_id != 0);
    CHECK(morvak_usb_open(&entry, NULL, NULL, &h) == 0);
    uint8_t descriptor[16];
    CHECK(morvak_usb_get_device_descriptor(h, descriptor, 16) == 0);
    CHECK(descriptor[2] == 0);
    const uint8_t readRegisters[4] = {17, 0, 0, 4};
    uint8_t reply[6] = {0};
    CHECK(morvak_usb_bulk_write(h, 0x01, readRegisters, 4) == 0);
    CHECK(morvak_usb_bulk_read(h, 0x81, reply, 6) == 0);
    /* The register bytes start at offset 2 of the reply: 07 00 00 00 reads as 7, the serial given
       to fx2test in MORVAK_USB_SIM. */
    CHECK(reply[1] == 0 && le32(reply + 2) == 7);
    morvak_usb_close(h);

    /* FX3: boot loader, then the firmware from a one-section boot image; a 0x72 packet reads the serial. */
    entry.device_id = fx3;
    CHECK(morvak_usb_open(&entry, NULL, NULL, &h) == 0);
    /* In order: 4 header bytes, a section's length and address (8), its data (24), a closing
       length and entry address (8), and the checksum (4), 48 bytes in all. */
    uint8_t boot[4 + 8 + 24 + 8 + 4];
    const char tag[] = "MVKIMG fx3test 2.0.1.0\n\0"; /* 24 bytes: 6 words */
    memset(boot, 0, sizeof boot);
    memcpy(boot, "CY\x1C\xB0", 4);
    /* Low byte of the little-endian length, counted in words: 6 * 4 = 24 data bytes. The memset
       above already zeroed the other three. */
    boot[4] = 6;
    boot[11] = 0x40; /* address 0x40000000 */
    memcpy(boot + 12, tag, 24);
    boot[4 + 8 + 24 + 7] = 0x40; /* the entry point, after a section of length 0 */
    /* The checksum adds up only the six data words, modulo 2^32, leaving out lengths and
       addresses; it is stored low byte first in the last four bytes. */
    uint32_t sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += le32(boot + 12 + 4 * i);
    for (int i = 0; i < 4; ++i)
        boot[sizeof boot - 4 + i] = (uint8_t)(sum >> (8 * i));
    CHECK(morvak_usb_fx3_load_firmware(h, boot, sizeof boot) == 0);
    morvak_usb_close(h);
    entry.device_id = waitForNew(0x0F31, fx3);
    CHECK(entry.device_id != 0);
    CHECK(morvak_usb_open(&entry, NULL, NULL, &h) == 0);
    uint8_t packet[32] = {0x72, 0, 4, 1};
    uint8_t serial[4] = {0};
    CHECK(morvak_usb_bulk_write(h, 0x01, packet, 32) == 0);
    CHECK(morvak_usb_bulk_read(h, 0x81, serial, 4) == 0);
    /* Unlike the fx2test reply, this one has no leading bytes: the serial starts at offset 0. */
    CHECK(le32(serial) == 8);
    morvak_usb_close(h);
    morvak_usb_fini();
    if (failures == 0)
        printf("fx2test serial 7 and fx3test serial 8 identified\n");
    return failures == 0 ? 0 : 1;
}
