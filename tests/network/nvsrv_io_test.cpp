// The io a network client may ask of a served instrument, family by family: morvak-nvsrv serves
// simulated USB instruments (the simulator's drop-in first on its library path) and demo
// instruments, with a witness preloaded into it that notes every io reaching the library. Over
// each family's io table, an allowed io reaches the library (one line of the witness) and a
// refused one gets the refused-io error from the server itself (no line).
#include "nvsrv_peer_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef MORVAK_USBSIM_DIR
#error "MORVAK_USBSIM_DIR must name the folder of the simulator's drop-in libmorvak-usb.so"
#endif
#ifndef MORVAK_IO_WITNESS_PATH
#error "MORVAK_IO_WITNESS_PATH must name the io witness library"
#endif

namespace {

using namespace NvsrvPeerTest;

constexpr uint16_t OPEN_OSCILLOSCOPE = 0x102;
constexpr uint16_t OPEN_GENERATOR = 0x103;
constexpr uint16_t DEVICE_IO = 0x301;
constexpr int32_t NOT_SUPPORTED = 6;

// The witness's file: the lines added since the last look.
class Witness {
public:
    explicit Witness(std::string path) : m_path(std::move(path)) { std::remove(m_path.c_str()); }
    ~Witness() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }
    std::vector<std::string> newLines()
    {
        std::ifstream in(m_path);
        std::vector<std::string> lines;
        std::string line;
        for (std::size_t i = 0; std::getline(in, line); ++i)
            if (i >= m_seen)
                lines.push_back(line);
        m_seen += lines.size();
        return lines;
    }

private:
    std::string m_path;
    std::size_t m_seen = 0;
};

// The server over the drop-in with `devices` on its simulated bus and `demos` created, the
// witness preloaded.
std::unique_ptr<PeerProcess> witnessedServer(const Witness& witness, const std::string& devices,
                                             const std::string& demos)
{
    std::vector<std::string> arguments {std::string("LD_LIBRARY_PATH=") + MORVAK_USBSIM_DIR,
                                        std::string("LD_PRELOAD=") + MORVAK_IO_WITNESS_PATH,
                                        "MORVAK_TEST_IO_WITNESS=" + witness.path(),
                                        // A sanitizer's runtime need not come first: the witness does.
                                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                        "MORVAK_USB_SIM=" + devices, MORVAK_NVSRV_PATH, "--port", "0"};
    if (!demos.empty())
        arguments.insert(arguments.end(), {"--demo", demos});
    return std::make_unique<PeerProcess>("/usr/bin/env", std::move(arguments));
}

// A device connection with the instrument opened; the server lists a USB instrument once it has
// initialised it, so the open is asked again while the instrument is not listed yet.
std::unique_ptr<WireClient> openServed(uint16_t port, uint16_t command, uint32_t serial)
{
    const auto deadline = Clock::now() + HANG_GUARD;
    while (Clock::now() < deadline) {
        auto client = std::make_unique<WireClient>(port);
        if (client->request(command, openRequest(serial)).kind == MorvakNw::FrameKind::Reply)
            return client;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

Bytes ioRequest(uint32_t id, const Bytes& input, uint32_t replyLimit)
{
    Bytes payload = le32({id, static_cast<uint32_t>(input.size())});
    payload.insert(payload.end(), input.begin(), input.end());
    const Bytes limit = le32({replyLimit});
    payload.insert(payload.end(), limit.begin(), limit.end());
    return payload;
}

struct IoCase {
    uint32_t id;
    Bytes input;
    uint32_t replyLimit;
    bool allowed;
    const char* what;
};

struct Served {
    const char* family;
    uint32_t serial;
    uint16_t open;
    std::vector<IoCase> cases;
};

std::string hex(uint32_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// Raw I2C: write {device, register, value...}, read {device}, write then read {device, register}.
constexpr uint32_t I2C_WRITE = 0x4000A;
constexpr uint32_t I2C_READ = 0x4000B;
constexpr uint32_t I2C_WRITE_READ = 0x4000C;

// What every USB oscilloscope family answers alike: the common reads and combination controls
// allowed; the EEPROM, the controller and I2C beyond the trigger module refused.
std::vector<IoCase> usbScopeCases(uint8_t eeprom, bool fx3)
{
    return {
        {20, {}, 4, true, "hardware version"},
        {77, {}, 4096, true, "Verify state"},
        {0x40002, {}, 2, true, "USB product id"},
        {fx3 ? 0x4000002u : 0x5000001u, {}, 8, true, "controller firmware version"},
        {0x50014, {1}, 0, true, "skip the active-channel check (sent with the combine mode)"},
        {0x5000F, {}, 8, true, "sample counter modulus"},
        {0x50019, {}, 0, true, "combine mode cable"},
        {0x50012, {}, 0, false, "apply the server front's settings"},
        {0x50007, {1}, 0, false, "enable the combination port detector"},
        {0x50009, {0, 1}, 0, false, "drive a combination port"},
        {fx3 ? 0x4000001u : 0x4000001u, {}, 0, false, "controller reset"},
        {I2C_READ, {eeprom}, 16, false, "raw I2C read of the EEPROM"},
        {I2C_WRITE, {eeprom, 0, 0, 0xFF}, 0, false, "raw I2C write of the EEPROM"},
        {I2C_WRITE_READ, {eeprom, 0}, 4, false, "raw I2C write-read of the EEPROM"},
        {0x7654321, {}, 4, false, "an id nobody knows"},
    };
}

std::vector<IoCase> joined(std::vector<IoCase> a, const std::vector<IoCase>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Device addresses of the EEPROM on FX2 and FX3 boards.
constexpr uint8_t EEPROM_FX2 = 0x51;
constexpr uint8_t EEPROM_FX3 = 0x50;
// The wireless trigger module: MCU A, MCU B, logic.
constexpr uint8_t MCU_A = 0x36;
constexpr uint8_t MCU_B = 0x37;
constexpr uint8_t MODULE_LOGIC = 0x38;

TEST(ServedIo, OnlyTheFamilysAllowListReachesTheLibrary)
{
    const std::vector<Served> served {
        {"QJ2", 27100, OPEN_OSCILLOSCOPE,
         joined(usbScopeCases(EEPROM_FX2, false),
                {{I2C_WRITE_READ, {MCU_A, 0}, 4, false, "I2C to a trigger module address (none fitted)"}})},
        {"QJ2 generator",
         27100,
         OPEN_GENERATOR,
         {{73, {}, 1, true, "amplitude keeps the output limits"},
          {0x40001, {}, 2, true, "USB vendor id"},
          {0x5000001, {}, 8, true, "controller firmware version"},
          {81, {}, 8, false, "an oscilloscope's id on a generator"},
          {I2C_READ, {EEPROM_FX2}, 16, false, "raw I2C read of the EEPROM"},
          {0x4000001, {}, 0, false, "controller reset"}}},
        {"QJ9", 27110, OPEN_OSCILLOSCOPE, usbScopeCases(EEPROM_FX2, false)},
        {"QP2", 27120, OPEN_OSCILLOSCOPE, usbScopeCases(EEPROM_FX2, false)},
        {"QT960", 27130, OPEN_OSCILLOSCOPE,
         joined(usbScopeCases(EEPROM_FX2, false),
                {{0x1060001, {}, 0, true, "extension off"}, {0x4000D, {}, 4, false, "another family's id"}})},
        {"QJ6", 27140, OPEN_OSCILLOSCOPE,
         joined(usbScopeCases(EEPROM_FX2, false),
                {{0x4000D, {}, 4, true, "temperature"},
                 {0x5000B, {}, 4, true, "time stamp"},
                 {I2C_WRITE_READ, {MCU_A, 0}, 4, true, "trigger module MCU A register read"},
                 {I2C_WRITE, {MCU_B, 1, 0, 0, 0, 0}, 0, true, "trigger module MCU B register write"},
                 {I2C_READ, {MODULE_LOGIC}, 1, true, "trigger module logic read"},
                 {I2C_WRITE_READ, {}, 4, false, "raw I2C without a device"},
                 {0x3000000, {}, 256, false, "EEPROM image read"},
                 {0x3000001, {1, 2, 3}, 1, false, "EEPROM image compare"},
                 {0x3000002, {1, 2, 3}, 0, false, "EEPROM image write"}})},
        {"QJ6 generator",
         27140,
         OPEN_GENERATOR,
         {{8, {}, 8, true, "output factor"},
          {9, le32({0, 0x3FF80000}), 8, true, "set the output factor"},
          {0x5000001, {}, 8, true, "controller firmware version"},
          {I2C_WRITE_READ, {MCU_A, 0}, 4, false, "raw I2C on the generator"},
          {0x3000002, {1, 2, 3}, 0, false, "EEPROM image write"}}},
        {"QJ3", 27150, OPEN_OSCILLOSCOPE,
         joined(usbScopeCases(EEPROM_FX3, true),
                {{0x4000E, {}, 1, true, "full-speed model"},
                 {0x40007, {}, 1, true, "Tenaxil register"},
                 {0x50003, {}, 2, true, "time stamp word"},
                 {I2C_WRITE_READ, {MODULE_LOGIC, 15}, 1, true, "trigger module logic register read"},
                 {0x40006, Bytes(1 + 1024, 0), 0, false, "flagged EEPROM image write"},
                 {0x40008, {1}, 0, false, "Tenaxil register write past the driver"},
                 {0x3000001, Bytes(1024, 0), 1, false, "EEPROM image compare"},
                 {0x3000002, Bytes(1024, 0), 0, false, "EEPROM image write"},
                 {I2C_READ, {0x51}, 16, false, "raw I2C to another device"}})},
        {"demo",
         1,
         OPEN_OSCILLOSCOPE,
         {{0x50001, {0, 0}, 1, true, "channel flag"},
          {0x1090001, {0}, 0, true, "abort emulation"},
          {0x50014, {1}, 0, true, "skip the active-channel check"},
          {I2C_WRITE_READ, {MCU_A, 0}, 4, false, "raw I2C"},
          {0x4000001, {}, 0, false, "controller reset"},
          {0x3000002, {1, 2, 3}, 0, false, "EEPROM image write"}}},
    };

    Witness witness(::testing::TempDir() + "nvsrv_io_witness_" + std::to_string(::getpid()));
    const auto server = witnessedServer(
        witness, "qj2:27100,qj9:27110,qp2:27120,qt960:27130,qj6:27140+wtm,qj3:27150+wtm", "22");
    const uint16_t port = server->readPort("listening on ");
    ASSERT_NE(port, 0);

    for (const Served& unit : served) {
        SCOPED_TRACE(unit.family);
        const auto client = openServed(port, unit.open, unit.serial);
        ASSERT_TRUE(client) << "not served";
        // The session's own io while it starts is done once its first request is answered.
        client->request(DEVICE_IO, ioRequest(20, {}, 4));
        witness.newLines();
        for (const IoCase& c : unit.cases) {
            const auto reply = client->request(DEVICE_IO, ioRequest(c.id, c.input, c.replyLimit));
            const std::vector<std::string> reached = witness.newLines();
            if (c.allowed) {
                EXPECT_EQ(reached,
                          std::vector<std::string> {hex(c.id) + " " + std::to_string(c.input.size())})
                    << c.what << " (0x" << hex(c.id) << ") did not reach the library";
            } else {
                EXPECT_TRUE(reached.empty()) << c.what << " (0x" << hex(c.id) << ") reached the library";
                EXPECT_TRUE(isErrorWith(reply, NOT_SUPPORTED)) << c.what << " is not refused by the server";
            }
        }
    }
}

} // namespace
