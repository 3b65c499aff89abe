// A product table over the simulator's test boards, installed through the library's hidden
// seam: an FX2 row (fx2test), a second FX2-family row under another USB product id, and an
// FX3 row (fx3test). The open function creates the channel, checks its firmware version, reads
// the board's serial register and builds the test drivers over the USB bases (usb_test_drivers.h:
// an FX2 oscilloscope and generator, or an FX3 oscilloscope); a test can make it throw first.
#pragma once

#include "drivers/producttable.h"

#include <functional>
#include <span>

namespace Morvak::Test {

constexpr uint16_t kUsbProductIdDummyFx2Alt = 0x0F22;
constexpr ProductID kProductIdDummyFx2 = 13;
constexpr ProductID kProductIdDummyFx3 = 24;

const DeviceInfo& dummyInfoFX2();
const DeviceInfo& dummyInfoFX2Alt();
const DeviceInfo& dummyInfoFX3();
// A row with the fx2test USB product id whose required firmware the board does not have and
// whose loader reports success without doing anything (the old-firmware reload path).
const DeviceInfo& dummyInfoFX2Reloading();

// The dummy table as product-table rows, each getter named after its board in the simulator's
// registry as a family's row is ("getDeviceInfo" + board): fx2test and fx3test.
std::span<const ProductTableRow> dummyProductTableRows();

// Installs the three rows (or the given table) for its lifetime.
class DummyProductTable {
public:
    DummyProductTable();
    explicit DummyProductTable(DeviceInfoTable table);
    ~DummyProductTable();
    DummyProductTable(const DummyProductTable&) = delete;
    DummyProductTable& operator=(const DummyProductTable&) = delete;

private:
    DeviceInfoTable m_table;
};

// Called at the start of every dummy open (on the creating thread); may throw anything.
void setDummyOpenHook(std::function<void()> hook);

} // namespace Morvak::Test
