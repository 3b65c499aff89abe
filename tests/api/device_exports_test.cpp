// The device exports over front objects on fake instruments: identity and names, the battery
// record, the network address, the wireless trigger module, and the handles they refuse.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "hardware/hardware_network.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_devicelistitem.h"
#include "fake_hardware.h"
#include "oscilloscope_fixture.h"

using namespace Morvak;
using Fakes::FakeHardwareOscilloscope;

namespace {

// An instrument behind a network server, with the remote end of its connection.
class FakeNetworkOscilloscope : public FakeHardwareOscilloscope, public AbstractHardwareNetwork {
public:
    // AbstractHardware is a virtual base, so the most derived class has to initialise it itself;
    // an initialiser for it in FakeHardwareOscilloscope is skipped when this class is built.
    FakeNetworkOscilloscope(HardwareInfo info, std::string address, uint16_t port)
        : AbstractHardware(info), FakeHardwareOscilloscope(info, 2), m_address(std::move(address)),
          m_port(port)
    {
    }
    std::string getIpAddress() override { return m_address; }
    uint16_t getIpPort() override { return m_port; }

private:
    // An empty address together with port 0 stands for a connection that has no remote end yet.
    std::string m_address;
    uint16_t m_port;
};

// An instrument with a wireless trigger module on its I2C bus: register reads through the
// write-then-read pass-through answer with zeros; `failingDevice` does not answer.
class FakeModuleOscilloscope : public FakeHardwareOscilloscope {
public:
    // The probe tested below addresses devices 0x36, 0x37 and 0x38, so a `failingDevice` of 0
    // matches none of them and gives a module that answers every read.
    FakeModuleOscilloscope(HardwareInfo info, uint8_t failingDevice)
        : AbstractHardware(info), FakeHardwareOscilloscope(info, 2), m_failingDevice(failingDevice)
    {
    }
    // Only the pass-through id is handled here, and every other request keeps the behaviour of the
    // base fake. `outLength` carries the size of the caller's buffer in and is left as it is, so a
    // successful read reports the whole buffer as filled.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override
    {
        if (id != 0x4000C)
            return FakeHardwareOscilloscope::io(id, in, inLength, out, outLength);
        // A request is exactly two bytes, device then register. The check comes before the
        // recording, so a malformed request leaves no trace in `reads`.
        if (inLength != 2 || !out || !outLength)
            return IoResult::BAD_ARGUMENTS;
        std::lock_guard lock(m_readsMutex);
        // Device 0x38 with register 0x0F is stored as 0x380F. Recording before the failure check
        // means that a read which gets no answer is listed too; the test of a silent
        // microcontroller counts on that.
        reads.push_back(uint16_t(in[0] << 8 | in[1]));
        if (in[0] == m_failingDevice)
            return IoResult::NOT_AVAILABLE;
        std::memset(out, 0, *outLength);
        return IoResult::DONE;
    }

    // Held while io() appends to `reads`. The tests look at `reads` without it, so they may do so
    // only after the export that causes the reads has returned.
    std::mutex m_readsMutex;
    std::vector<uint16_t> reads; // (device << 8) | register

private:
    uint8_t m_failingDevice;
};

HardwareInfo identity()
{
    HardwareInfo info = Fakes::fakeHardwareInfo(31337, 22); // "Fake", "FK", suffix "-1"
    // The export hands out these bytes in another order: the low byte 0x12 moves to the top, 0x03
    // comes next and the upper half 0x07E8 ends at the bottom, which gives 0x120307E8.
    info.calibrationDate = 0x07E80312;
    return info;
}

// Each test runs between its own init and fini. Most tests leave their handles open at the end, so
// fini has to cope with objects that are still listed.
class DeviceExports : public ::testing::Test {
protected:
    void SetUp() override { morvak_hw_init(); }
    void TearDown() override { morvak_hw_fini(); }

    // Puts an object straight into the library's handle list, without going through a public open
    // call. The context is used unchecked, so this may be called only between SetUp and TearDown.
    static uint32_t add(std::shared_ptr<AbstractRefCountObject> object)
    {
        return getLibraryContext()->getHandleList()->add(std::move(object));
    }
    // The capabilities are filled in first, both because the front object is created on top of
    // them and because the move leaves `hardware` empty. The pointer is taken by value, so a test
    // that keeps its own copy can still change or inspect the fake behind the handle.
    static uint32_t open(std::shared_ptr<FakeHardwareOscilloscope> hardware)
    {
        Testing::fillCapabilities(hardware->capabilities());
        return add(Oscilloscope::create(std::move(hardware)));
    }
    static uint32_t open(HardwareInfo info = identity())
    {
        return open(FakeHardwareOscilloscope::create(info));
    }
};

TEST_F(DeviceExports, IdentityComesFromTheInstrument)
{
    const uint32_t scope = open();
    EXPECT_EQ(morvak_hw_device_get_calibration_date(scope), 0x120307E8u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_device_get_serial_number(scope), 31337u);
    EXPECT_EQ(morvak_hw_device_get_product_id(scope), 22u);
    // The braces turn the enumerator into a uint32_t, so both sides of the comparison have the
    // same type.
    EXPECT_EQ(morvak_hw_device_get_type(scope), uint32_t {MORVAK_HW_DEVICETYPE_OSCILLOSCOPE});

    // The generator carries the same identity as the oscilloscope, so the type is what tells the
    // two apart.
    const uint32_t gen = add(Generator::create(Fakes::FakeHardwareGenerator::create(identity())));
    EXPECT_EQ(morvak_hw_device_get_type(gen), uint32_t {MORVAK_HW_DEVICETYPE_GENERATOR});
    EXPECT_EQ(morvak_hw_device_get_serial_number(gen), 31337u);
}

TEST_F(DeviceExports, MissingIdentityIsNotSupported)
{
    HardwareInfo info;
    const uint32_t scope = open(info);
    const std::function<uint32_t()> calls[] = {
        [&] { return morvak_hw_device_get_calibration_date(scope); },
        [&] { return morvak_hw_device_get_serial_number(scope); },
        [&] { return morvak_hw_device_get_product_id(scope); },
    };
    // A result of 0 does not say why it is 0, so the status is read directly after each call,
    // before the next one replaces it.
    for (const auto& call : calls) {
        EXPECT_EQ(call(), 0u);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
    // Names without text: NOT_SUPPORTED, the buffer as it was.
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(morvak_hw_device_get_name(scope, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(DeviceExports, NameFormsAndShortBuffers)
{
    const uint32_t scope = open();
    struct Form {
        std::function<uint32_t(char*, uint32_t)> get;
        std::string text;
    };
    const Form forms[] = {
        {[&](char* b, uint32_t n) { return morvak_hw_device_get_name(scope, b, n); }, "Fake-1"},
        {[&](char* b, uint32_t n) { return morvak_hw_device_get_name_short(scope, b, n); }, "FK-1"},
        {[&](char* b, uint32_t n) { return morvak_hw_device_get_name_shortest(scope, b, n); }, "FK"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.text);
        // A null buffer of size 0 asks for the length alone. The terminating zero is not counted:
        // "Fake-1" gives 6.
        EXPECT_EQ(f.get(nullptr, 0), f.text.size());
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(f.get(buffer, sizeof buffer), f.text.size());
        EXPECT_EQ(std::string(buffer), f.text);
        // Three bytes: two characters and the zero; nothing past them is written.
        std::memset(buffer, '#', sizeof buffer);
        // The result is the full length even when the text is cut, which lets a caller notice the
        // cut: "Fake-1" leaves "Fa" and returns 6. "FK" just fits, so the same expectations hold
        // for all three forms.
        EXPECT_EQ(f.get(buffer, 3), f.text.size());
        EXPECT_EQ(std::string(buffer), f.text.substr(0, 2));
        EXPECT_EQ(buffer[3], '#');
    }
}

TEST_F(DeviceExports, BatteryOfAnInstrumentThatHasOne)
{
    auto hardware = FakeHardwareOscilloscope::create(identity());
    BatteryState battery;
    battery.present = true;
    battery.charge = 80;
    battery.timeToEmpty = 5400;
    battery.timeToFull = -1; // not reported while discharging
    battery.charging = false;
    battery.broken = false;
    // Connected but not charging: with different values, an export that returned the wrong one of
    // these two flags would fail.
    battery.chargerConnected = true;
    hardware->setBatteryState(battery);
    const uint32_t scope = open(hardware);

    EXPECT_TRUE(morvak_hw_device_has_battery(scope));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(morvak_hw_device_get_battery_charge(scope), 80);
    EXPECT_EQ(morvak_hw_device_get_battery_time_to_empty(scope), 5400);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // Support is decided for each value, not for the battery as a whole: this one is refused
    // although charge and time to empty have just succeeded.
    EXPECT_EQ(morvak_hw_device_get_battery_time_to_full(scope), -1);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(morvak_hw_device_is_battery_charger_connected(scope));
    EXPECT_FALSE(morvak_hw_device_is_battery_charging(scope));
    EXPECT_FALSE(morvak_hw_device_is_battery_broken(scope));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    // The record is read anew on every call, as a network instrument replaces it.
    battery.charge = -1;
    battery.charging = true;
    hardware->setBatteryState(battery);
    // The handle is the one opened before the change, so a record cached at opening would still
    // give 80 here.
    EXPECT_EQ(morvak_hw_device_get_battery_charge(scope), -1);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(morvak_hw_device_is_battery_charging(scope));
}

TEST_F(DeviceExports, BatteryOfAnInstrumentWithout)
{
    const uint32_t scope = open();
    // Having no battery is a valid answer to this question and counts as success, while the
    // getters below have nothing to report and are refused.
    EXPECT_FALSE(morvak_hw_device_has_battery(scope));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    const std::function<int64_t()> calls[] = {
        [&] { return morvak_hw_device_get_battery_charge(scope); },
        [&] { return morvak_hw_device_get_battery_time_to_empty(scope); },
        [&] { return morvak_hw_device_get_battery_time_to_full(scope); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
    const std::function<bool()> flags[] = {
        [&] { return morvak_hw_device_is_battery_charger_connected(scope); },
        [&] { return morvak_hw_device_is_battery_charging(scope); },
        [&] { return morvak_hw_device_is_battery_broken(scope); },
    };
    // False is also a regular answer of these flags, so only the status shows that there was no
    // battery to ask.
    for (const auto& flag : flags) {
        EXPECT_FALSE(flag());
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
}

TEST_F(DeviceExports, NetworkAddressOnlyForNetworkInstruments)
{
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    const uint32_t local = open();
    EXPECT_EQ(morvak_hw_device_get_ip_address(local, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(morvak_hw_device_get_ip_port(local), 0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);

    const uint32_t remote = open(makeHardware<FakeNetworkOscilloscope>(identity(), "192.168.10.7", 5025));
    EXPECT_EQ(morvak_hw_device_get_ip_address(remote, nullptr, 0), 12u);
    EXPECT_EQ(morvak_hw_device_get_ip_address(remote, buffer, sizeof buffer), 12u);
    EXPECT_STREQ(buffer, "192.168.10.7");
    EXPECT_EQ(morvak_hw_device_get_ip_port(remote), 5025);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    // A connection without a remote end yet.
    const uint32_t unconnected = open(makeHardware<FakeNetworkOscilloscope>(identity(), "", 0));
    std::memset(buffer, '#', sizeof buffer);
    // Having the network interface is not enough: an empty address is refused just as on a local
    // instrument, and the buffer stays untouched.
    EXPECT_EQ(morvak_hw_device_get_ip_address(unconnected, buffer, sizeof buffer), 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(morvak_hw_device_get_ip_port(unconnected), 0);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(DeviceExports, WirelessTriggerModuleIsFoundByReadingItsRegisters)
{
    // Without the pass-through the instrument answers "unknown id": no module.
    EXPECT_FALSE(morvak_hw_device_has_wireless_trigger_module(open()));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    auto withModule = makeHardware<FakeModuleOscilloscope>(identity(), uint8_t {0});
    // The list is compared as a whole, so both the order of the three reads and the absence of
    // further ones, even while opening, are part of the expectation.
    EXPECT_TRUE(morvak_hw_device_has_wireless_trigger_module(open(withModule)));
    // Register 0 of both microcontrollers, then the logic device's band register.
    EXPECT_EQ(withModule->reads, (std::vector<uint16_t> {0x3600, 0x3700, 0x380F}));

    // Both microcontrollers answer and only the third read fails. That means "no module", not an
    // error, hence the success status.
    auto silentLogic = makeHardware<FakeModuleOscilloscope>(identity(), uint8_t {0x38});
    EXPECT_FALSE(morvak_hw_device_has_wireless_trigger_module(open(silentLogic)));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    auto silentMcu = makeHardware<FakeModuleOscilloscope>(identity(), uint8_t {0x36});
    EXPECT_FALSE(morvak_hw_device_has_wireless_trigger_module(open(silentMcu)));
    EXPECT_EQ(silentMcu->reads.size(), 1u); // the first failure ends the probe
}

// Every export of the family with the value it gives when refused.
struct Export {
    const char* name;
    // Takes nothing but the handle, so the string getters are bound to a null buffer; what a
    // refusal does to a real buffer is tested separately. The signed 64-bit result holds both the
    // unsigned values and -1.
    std::function<int64_t(uint32_t)> call;
    // The battery numbers use -1, since 0 could be a real charge or time.
    int64_t failure;
};

// The table is built on first use and shared by the two tests that walk it. The lambdas capture
// nothing, so it works with or without an initialised library. A new device export gets both
// refusal checks once it has a row here.
const std::vector<Export>& everyExport()
{
    static const std::vector<Export> list {
        {"get_calibration_date", [](uint32_t h) { return morvak_hw_device_get_calibration_date(h); }, 0},
        {"get_serial_number", [](uint32_t h) { return morvak_hw_device_get_serial_number(h); }, 0},
        {"get_product_id", [](uint32_t h) { return morvak_hw_device_get_product_id(h); }, 0},
        {"get_name", [](uint32_t h) { return morvak_hw_device_get_name(h, nullptr, 0); }, 0},
        {"get_name_short", [](uint32_t h) { return morvak_hw_device_get_name_short(h, nullptr, 0); }, 0},
        {"get_name_shortest", [](uint32_t h) { return morvak_hw_device_get_name_shortest(h, nullptr, 0); },
         0},
        {"get_type", [](uint32_t h) { return morvak_hw_device_get_type(h); }, 0},
        {"get_ip_address", [](uint32_t h) { return morvak_hw_device_get_ip_address(h, nullptr, 0); }, 0},
        {"get_ip_port", [](uint32_t h) { return morvak_hw_device_get_ip_port(h); }, 0},
        {"has_battery", [](uint32_t h) { return morvak_hw_device_has_battery(h); }, 0},
        {"get_battery_charge", [](uint32_t h) { return morvak_hw_device_get_battery_charge(h); }, -1},
        {"get_battery_time_to_empty",
         [](uint32_t h) { return morvak_hw_device_get_battery_time_to_empty(h); }, -1},
        {"get_battery_time_to_full", [](uint32_t h) { return morvak_hw_device_get_battery_time_to_full(h); },
         -1},
        {"is_battery_charger_connected",
         [](uint32_t h) { return morvak_hw_device_is_battery_charger_connected(h); }, 0},
        {"is_battery_charging", [](uint32_t h) { return morvak_hw_device_is_battery_charging(h); }, 0},
        {"is_battery_broken", [](uint32_t h) { return morvak_hw_device_is_battery_broken(h); }, 0},
        {"has_wireless_trigger_module",
         [](uint32_t h) { return morvak_hw_device_has_wireless_trigger_module(h); }, 0},
    };
    return list;
}

TEST_F(DeviceExports, EveryExportRefusesHandlesThatNameNoDevice)
{
    // A live handle to an object of the wrong kind. It stays open until after the loop, as
    // otherwise it would merely repeat the closed case.
    const uint32_t entry = add(Morvak::Test::FakeDeviceListItem::make(77));
    const uint32_t closed = open();
    // Nothing is added to the list after this, so the number cannot come to name another object
    // while the loop runs.
    morvak_hw_object_close(closed);
    for (const Export& e : everyExport()) {
        SCOPED_TRACE(e.name);
        for (const uint32_t handle : {uint32_t {0}, entry, closed}) {
            EXPECT_EQ(e.call(handle), e.failure);
            EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
        }
    }
    morvak_hw_object_close(entry);
}

TEST_F(DeviceExports, RefusedStringGettersLeaveAnEmptyString)
{
    using Getter = uint32_t (*)(uint32_t, char*, uint32_t);
    const Getter getters[] = {morvak_hw_device_get_name, morvak_hw_device_get_name_short,
                              morvak_hw_device_get_name_shortest, morvak_hw_device_get_ip_address};
    for (const Getter get : getters) {
        // Seven marks and the terminating zero fill the array exactly.
        char buffer[8] = "#######";
        EXPECT_EQ(get(0, buffer, sizeof buffer), 0u);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
        // A bad handle writes a single zero and leaves the rest alone. This differs from
        // NOT_SUPPORTED on a valid handle, where even the first character is kept.
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(buffer[1], '#');
    }
}

// A plain TEST without the fixture, so nothing calls init. It relies on earlier tests in the same
// process having shut the library down again.
TEST(DeviceExportsWithoutLibrary, EveryExportReportsNoLibrary)
{
    for (const Export& e : everyExport()) {
        SCOPED_TRACE(e.name);
        // No handle exists here, yet the expected status is not INVALID_HANDLE: the library check
        // has to come before the handle lookup.
        EXPECT_EQ(e.call(1), e.failure);
        EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    }
}

} // namespace
