/*
 * Describes simulated FX2 and FX3 boards as product records and puts them in place of the
 * library's USB table while a DummyProductTable exists. Each record ties a USB product id to a
 * firmware check, a loader, a required version and an open function. The loaders send images
 * tagged with a board name and version; the open functions build a channel and hand finished
 * drivers back through a HardwarePair. The open hook is shared by all tables, guarded by a mutex,
 * and cleared when a table is destroyed.
 */
#include "dummy_product_table.h"

#include "boards/fx2test.h"
#include "boards/fx3test.h"
#include "imagetag.h"
#include "usb/fx2.h"
#include "usb/fx3.h"
#include "usb_test_drivers.h"

#include <mutex>
#include <string>
#include <vector>

namespace Morvak::Test {

namespace {

std::mutex g_hookMutex;
std::function<void()> g_openHook;

void runHook()
{
    std::function<void()> hook;
    {
        // The hook is copied under the lock and called after it is released, so a hook may block,
        // throw or call setDummyOpenHook itself without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_hookMutex);
        hook = g_openHook;
    }
    if (hook)
        hook();
}

// The identity the list reads: the record's names and product id, the board's serial.
void identify(AbstractHardware& hardware, const DeviceInfo& info, uint32_t serial)
{
    HardwareInfo& hw = hardware.info();
    hw.serialNumber = serial;
    hw.productId = info.productId;
    hw.name = info.name;
    hw.shortName = info.nameShort;
}

// The two-channel oscilloscope and the generator over one FX2 channel.
void openDummyFX2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& out)
{
    // Runs before the channel exists, so a throwing hook leaves `out` untouched.
    runHook();
    auto fx = std::make_shared<FX2>(usb);
    fx->checkFirmwareVersion(info.usb->firmwareVersion);
    const uint32_t serial = fx->readRegisterU32(0);
    if (!fx->enableEventEndpoint())
        throw EInitializationError("Event pipe enable failed", 10005);
    auto scope = makeHardware<TestOscilloscopeFX2>(fx, 2);
    identify(*scope, info, serial);
    auto generator = makeHardware<TestGeneratorFX2>(fx);
    identify(*generator, info, serial);
    // Filled in only once both drivers exist: if building the generator throws, `out` does not
    // keep a lone oscilloscope.
    out.oscilloscope = std::move(scope);
    out.generator = std::move(generator);
}

void openDummyFX3(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& out)
{
    runHook();
    auto fx = std::make_shared<FX3>(usb);
    fx->checkFirmwareVersion(info.usb->firmwareVersion);
    auto scope = makeHardware<TestOscilloscopeFX3>(fx);
    identify(*scope, info, fx->readRegisterU32(0));
    out.oscilloscope = std::move(scope);
}

bool loadDummyFX2(const std::shared_ptr<USBIO>& usb)
{
    const std::string tag = UsbSim::makeImageTag("fx2test", "1.0.1.0");
    std::vector<uint8_t> image(tag.begin(), tag.end());
    // The tag stays at the front; 0x5A bytes pad the image to exactly 1000 bytes.
    image.resize(1000, 0x5A);
    return loadFirmwareFX2(usb, ByteSpan {image.size(), image.data()});
}

bool loadDummyFX3(const std::shared_ptr<USBIO>& usb)
{
    const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
    std::vector<uint8_t> image = UsbSim::makeFx3BootImage(std::vector<uint8_t>(tag.begin(), tag.end()));
    return loadFirmwareFX3(usb, ByteSpan {image.size(), image.data()});
}

DeviceInfoUSB fx2Part(uint16_t usbProductId, Version required)
{
    return DeviceInfoUSB {usbProductId, isFirmwareRunningFX2, loadDummyFX2, std::move(required),
                          openDummyFX2};
}

} // namespace

const DeviceInfo& dummyInfoFX2()
{
    // A function-local static is built once, on the first call, and lives until program exit, so
    // the returned reference stays valid for every table made from it.
    static const ProductRecord record("Dummy FX2", "DF2", kProductIdDummyFx2,
                                      fx2Part(UsbSim::kUsbProductIdFx2Test, Version(1, 0, 1, 0)));
    return record.info;
}

// Differs from dummyInfoFX2 only in its USB product id; names, product id, loader and open
// function are the same.
const DeviceInfo& dummyInfoFX2Alt()
{
    static const ProductRecord record("Dummy FX2", "DF2", kProductIdDummyFx2,
                                      fx2Part(kUsbProductIdDummyFx2Alt, Version(1, 0, 1, 0)));
    return record.info;
}

const DeviceInfo& dummyInfoFX2Reloading()
{
    static const ProductRecord record("Dummy FX2 new", "DF2N", kProductIdDummyFx2,
                                      DeviceInfoUSB {UsbSim::kUsbProductIdFx2Test, isFirmwareRunningFX2,
                                                     [](const std::shared_ptr<USBIO>&) { return true; },
                                                     Version(1, 0, 2, 0), openDummyFX2});
    return record.info;
}

const DeviceInfo& dummyInfoFX3()
{
    static const ProductRecord record("Dummy FX3", "DF3", kProductIdDummyFx3,
                                      DeviceInfoUSB {UsbSim::kUsbProductIdFx3Test, isFirmwareRunningFX3,
                                                     loadDummyFX3, Version(2, 0, 1, 0), openDummyFX3});
    return record.info;
}

std::span<const ProductTableRow> dummyProductTableRows()
{
    static const ProductTableRow rows[]
        = {{"getDeviceInfoFx2Test", dummyInfoFX2}, {"getDeviceInfoFx3Test", dummyInfoFX3}};
    return rows;
}

DummyProductTable::DummyProductTable()
    : DummyProductTable(DeviceInfoTable {dummyInfoFX2(), dummyInfoFX2Alt(), dummyInfoFX3()})
{
}

DummyProductTable::DummyProductTable(DeviceInfoTable table) : m_table(std::move(table))
{
    // The library receives the address of the member, not a copy made here, which is why the class
    // cannot be copied.
    setDeviceInfosUSBForTesting(&m_table);
}

DummyProductTable::~DummyProductTable()
{
    // Uninstalled in the destructor body, while m_table still exists; members are destroyed only
    // afterwards.
    setDeviceInfosUSBForTesting(nullptr);
    setDummyOpenHook({});
}

void setDummyOpenHook(std::function<void()> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_openHook = std::move(hook);
}

} // namespace Morvak::Test
