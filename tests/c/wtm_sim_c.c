/* Simulated wireless trigger modules through the drop-in (MORVAK_USB_SIM=qj6:27000+wtm,
 * qj3:27001+wtm,qj6:27002): the device export finds a module on the instruments plugged with
 * "+wtm" and none on the other, nor on one whose module is made absent by a fault; the radio
 * joins the two modules, so a full synchronisation asked through the host's I2C io reaches both. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

enum { QJ6_WTM = 27000, QJ3_WTM = 27001, QJ6_PLAIN = 27002, PLUGGED_LATER = 27003 };
enum { MCU_A = 0x36, MCU_B = 0x37, FPGA = 0x38 };

static int write_mcu(uint32_t scope, uint8_t device, uint8_t reg, uint32_t value)
{
    const uint8_t in[6] = {
        device, reg, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    return morvak_hw_object_io(scope, 0x4000A, in, 6, NULL, NULL);
}

/* One byte of a logic device register; 0xFF when the read fails. */
static uint8_t read_fpga8(uint32_t scope, uint8_t reg)
{
    const uint8_t in[2] = {FPGA, reg};
    uint8_t out = 0xFF;
    uint32_t length = 1;
    if (!morvak_hw_object_io(scope, 0x4000C, in, 2, &out, &length) || length != 1)
        return 0xFF;
    return out;
}

int main(void)
{
    morvak_usbsim_plug_fn plug = NULL;
    morvak_usbsim_set_fault_fn setFault = NULL;
    morvak_usbsim_last_error_fn lastError = NULL;
    uint32_t qj6, qj3, plain, later;

    morvak_hw_init();
    find(&plug, "morvak_usbsim_plug");
    find(&setFault, "morvak_usbsim_set_fault");
    find(&lastError, "morvak_usbsim_last_error");
    CHECK(plug != NULL && setFault != NULL);
    if (!plug || !setFault)
        return 1;

    qj6 = open_listed(QJ6_WTM);
    qj3 = open_listed(QJ3_WTM);
    plain = open_listed(QJ6_PLAIN);
    CHECK(qj6 != 0 && qj3 != 0 && plain != 0);
    CHECK(morvak_hw_device_has_wireless_trigger_module(qj6));
    CHECK(morvak_hw_device_has_wireless_trigger_module(qj3));
    CHECK(!morvak_hw_device_has_wireless_trigger_module(plain));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);

    /* Plugged at run time with a module that is then taken away. */
    CHECK(plug("qj6:27003+wtm") == MORVAK_USBSIM_OK);
    later = open_listed(PLUGGED_LATER);
    CHECK(later != 0);
    CHECK(morvak_hw_device_has_wireless_trigger_module(later));
    CHECK(setFault(PLUGGED_LATER, "wtm=absent") == MORVAK_USBSIM_OK);
    CHECK(!morvak_hw_device_has_wireless_trigger_module(later));
    /* No module to take the fault: refused as for a missing device, and said so. */
    CHECK(setFault(QJ6_PLAIN, "wtm=delay") == MORVAK_USBSIM_ERROR_NO_DEVICE);
    CHECK(lastError != NULL && strstr(lastError(), "no wireless trigger module") != NULL);

    /* A full synchronisation: MCU B register 11 on both, then MCU A register 10 on the first. */
    CHECK(read_fpga8(qj6, 4) == 0 && read_fpga8(qj3, 4) == 0);
    CHECK(write_mcu(qj6, MCU_B, 11, 1) && write_mcu(qj3, MCU_B, 11, 1));
    CHECK(write_mcu(qj6, MCU_A, 10, 1));
    CHECK(read_fpga8(qj6, 4) == 1 && read_fpga8(qj3, 4) == 1);
    CHECK(write_mcu(qj6, MCU_A, 11, 1));
    CHECK(read_fpga8(qj6, 4) == 2 && read_fpga8(qj3, 4) == 2);

    morvak_hw_object_close(qj6);
    morvak_hw_object_close(qj3);
    morvak_hw_object_close(plain);
    morvak_hw_object_close(later);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
