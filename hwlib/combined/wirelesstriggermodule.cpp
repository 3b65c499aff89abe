/*
 * Controls an instrument's wireless trigger module by I2C transfers through the instrument's io
 * channel, which reach two microcontrollers and an FPGA. The setters write microcontroller
 * registers, while the state and timing queries read registers and turn them into flags, counts or
 * seconds. Settings pass through a shared cache that spares repeated transfers, whereas commands
 * and live states go to the module each time. A failed transfer throws std::runtime_error, except
 * in the module probe, which answers false instead.
 */
#include "combined/wirelesstriggermodule.h"

#include "core/runtime/ioresult.h"
#include "hardware/hardware.h"

#include <exception>
#include <stdexcept>

namespace Morvak {

namespace {

// I2C pass-throughs of the instrument's io channel. Write-then-read: in = device address and
// register number, out = the register's bytes. Write: in = device address, register number
// and the 32-bit value, no output.
constexpr uint32_t IO_I2C_WRITE_READ = 0x4000C;
constexpr uint32_t IO_I2C_WRITE = 0x4000A;

constexpr const char* MCU_READ_FAILED = "Failed to read MCU register";
constexpr const char* MCU_WRITE_FAILED = "Failed to write MCU register";
constexpr const char* FPGA_READ_FAILED = "Failed to read FPGA register";

namespace McuRegister {
constexpr uint8_t PROBE = 0;
constexpr uint8_t FREQUENCY = 1;
constexpr uint8_t COMBINATION_SERIAL = 2;
constexpr uint8_t RATE = 3;
constexpr uint8_t STREAM_START = 4;
constexpr uint8_t TRIGGER_MASTER_A = 5;
constexpr uint8_t LINK_VALUE = 6;
constexpr uint8_t SYNC_ROLE = 9;
constexpr uint8_t FULL_SYNC = 10;
constexpr uint8_t SYNC_REQUEST = 11;
constexpr uint8_t TRIGGER_SLAVE_B = 13;
constexpr uint8_t MASTER_CHANGED = 14;
constexpr uint8_t NETWORK_ID = 15;
} // namespace McuRegister

namespace FpgaRegister {
constexpr uint8_t CLOCK_COUNT = 0;
constexpr uint8_t SYNC_STATE = 4;
constexpr uint8_t TRIGGER_LATENCY = 5;
constexpr uint8_t DELAY_CHECK = 10;
constexpr uint8_t BAND = 15;
} // namespace FpgaRegister

constexpr uint8_t SYNC_STATE_FULL = 1;
constexpr uint8_t SYNC_STATE_QUICK = 2;
constexpr uint8_t STATUS_VALID = 2;
constexpr uint8_t BAND_868_READS = 1;

// Ticks of the module's count per second.
constexpr double COUNT_RATE = 100'500'000.0;

// Per rate index (MCU A register 3, low byte): the latency the count does not cover, in ns,
// and the delay limit the count is checked against (in units of 1 / 100.5 of a count).
constexpr std::array<double, 5> FIXED_LATENCY_NS {1'730'865, 440'690, 296'300, 226'915, 181'335};
constexpr std::array<double, 5> DELAY_LIMIT {940.0, 500.0, 252.0, 220.0, 200.0};

struct Band {
    uint32_t base;
    uint32_t fourth;
};
// Channels 0 to 2 step up from the base by 200'000. The fourth is stored separately because in the
// first band it is 869'500'000, not the 868'700'000 that the step would give.
constexpr std::array<Band, 2> BANDS {{{868'100'000, 869'500'000}, {903'900'000, 904'500'000}}};

// Only registers that keep a setting belong here. A command register such as SYNC_REQUEST takes
// the same value each time, so caching it would suppress every request after the first.
bool cacheable(uint8_t reg)
{
    switch (reg) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 12:
    case 13:
    case 15:
        return true;
    default:
        return false;
    }
}

// Reads `width` bytes (at most 8) of a register, little-endian.
uint64_t readRegister(AbstractHardware& hardware, uint8_t device, uint8_t reg, uint32_t width,
                      const char* error)
{
    const std::array<uint8_t, 2> request {device, reg};
    std::array<uint8_t, 8> answer {};
    uint32_t length = width;
    // The length goes in as the buffer size wanted and is compared afterwards, so a short answer
    // fails like a refused transfer.
    if (hardware.io(IO_I2C_WRITE_READ, request.data(), request.size(), answer.data(), &length)
            != IoResult::DONE
        || length != width)
        throw std::runtime_error(error);
    uint64_t value = 0;
    // The bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
    for (uint32_t i = 0; i < width; ++i)
        value |= uint64_t(answer[i]) << (8 * i);
    return value;
}

void writeRegister(AbstractHardware& hardware, uint8_t device, uint8_t reg, uint32_t value)
{
    const std::array<uint8_t, 6> request {
        device, reg, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    if (hardware.io(IO_I2C_WRITE, request.data(), request.size(), nullptr, nullptr) != IoResult::DONE)
        throw std::runtime_error(MCU_WRITE_FAILED);
}

} // namespace

uint8_t readFpgaRegister8(AbstractHardware& hardware, uint8_t reg)
{
    return uint8_t(readRegister(hardware, WirelessTriggerModuleBus::FPGA, reg, 1, FPGA_READ_FAILED));
}

bool hasWirelessTriggerModule(const std::shared_ptr<AbstractHardware>& hardware)
{
    if (!hardware)
        return false;
    try {
        // The values read do not matter, only that both microcontrollers and the FPGA answer; the
        // first failure ends the probe.
        readRegister(*hardware, WirelessTriggerModuleBus::MCU_A, McuRegister::PROBE, 4, MCU_READ_FAILED);
        readRegister(*hardware, WirelessTriggerModuleBus::MCU_B, McuRegister::PROBE, 4, MCU_READ_FAILED);
        readFpgaRegister8(*hardware, FpgaRegister::BAND);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

using namespace WirelessTriggerModuleBus;

WirelessTriggerModule::WirelessTriggerModule(std::shared_ptr<AbstractHardware> hardware)
    : m_hardware(std::move(hardware))
{
}

uint32_t WirelessTriggerModule::readMcuRegister(uint8_t device, uint8_t reg)
{
    const bool cached = cacheable(reg);
    if (cached) {
        // The key includes the device, as both microcontrollers use the same register numbers for
        // different state.
        const auto it = m_cache.find({device, reg});
        if (it != m_cache.end())
            return it->second;
    }
    const auto value = uint32_t(readRegister(*m_hardware, device, reg, 4, MCU_READ_FAILED));
    if (cached)
        m_cache[{device, reg}] = value;
    return value;
}

void WirelessTriggerModule::writeMcuRegister(uint8_t device, uint8_t reg, uint32_t value)
{
    const bool cached = cacheable(reg);
    if (cached) {
        const auto it = m_cache.find({device, reg});
        if (it != m_cache.end() && it->second == value)
            return;
    }
    // The write comes before the cache update: if it throws, the cache keeps its old state and a
    // retry with the same value is sent again.
    writeRegister(*m_hardware, device, reg, value);
    if (cached)
        m_cache[{device, reg}] = value;
}

int32_t WirelessTriggerModule::band()
{
    if (!m_bandKnown) {
        // A failed read throws before the known flag is set, so the next call asks again. Any
        // value other than the 868 one selects the second band.
        m_band = readFpgaRegister8(*m_hardware, FpgaRegister::BAND) == BAND_868_READS ? 0 : 1;
        m_bandKnown = true;
    }
    return m_band;
}

void WirelessTriggerModule::setFrequencyChannel(int32_t channel)
{
    const Band& b = BANDS[size_t(band())];
    if (channel < 0 || channel > 3)
        return;
    // In the first band, channel 2 gives 868'100'000 + 400'000 = 868'500'000.
    const uint32_t frequency = channel == 3 ? b.fourth : b.base + uint32_t(channel) * 200'000;
    writeMcuRegister(MCU_A, McuRegister::FREQUENCY, frequency);
    writeMcuRegister(MCU_B, McuRegister::FREQUENCY, frequency);
}

void WirelessTriggerModule::setNetworkId(uint32_t serial)
{
    // The low four bits of the serial pick the table entry, so serials 19 and 35 both use entry 3
    // and share an id.
    const uint32_t id = NETWORK_IDS[serial & 15];
    writeMcuRegister(MCU_A, McuRegister::NETWORK_ID, id);
    writeMcuRegister(MCU_B, McuRegister::NETWORK_ID, id);
}

void WirelessTriggerModule::setCombinationSerial(uint32_t serial)
{
    writeMcuRegister(MCU_A, McuRegister::COMBINATION_SERIAL, serial);
    writeMcuRegister(MCU_B, McuRegister::COMBINATION_SERIAL, serial);
}

void WirelessTriggerModule::setSyncRole(bool leader)
{
    writeMcuRegister(MCU_B, McuRegister::SYNC_ROLE, leader ? 0 : 3);
}

void WirelessTriggerModule::setTriggerMaster(bool master)
{
    // MCU A register 5 is outside the cached set but has a rule of its own: a repeated 0 is
    // left out, a repeated 1 is sent again.
    const std::pair<uint8_t, uint8_t> key {MCU_A, McuRegister::TRIGGER_MASTER_A};
    const auto it = m_cache.find(key);
    if (master || it == m_cache.end() || it->second != 0) {
        writeRegister(*m_hardware, MCU_A, McuRegister::TRIGGER_MASTER_A, master ? 1 : 0);
        m_cache[key] = master ? 1 : 0;
    }
    // MCU B takes the opposite flag to MCU A. The change notice that follows is not cached, so it
    // is sent on every call, after both roles are written.
    writeMcuRegister(MCU_B, McuRegister::TRIGGER_SLAVE_B, master ? 0 : 1);
    writeMcuRegister(MCU_B, McuRegister::MASTER_CHANGED, 1);
}

void WirelessTriggerModule::requestSync(bool onMcuA)
{
    writeMcuRegister(onMcuA ? MCU_A : MCU_B, McuRegister::SYNC_REQUEST, 1);
}

void WirelessTriggerModule::startFullSync()
{
    writeMcuRegister(MCU_A, McuRegister::FULL_SYNC, 1);
}

void WirelessTriggerModule::sendStreamStart()
{
    writeMcuRegister(MCU_A, McuRegister::STREAM_START, 1);
}

bool WirelessTriggerModule::isFullySynchronised()
{
    // Full and quick synchronisation are two values of one register, so a single reading can
    // satisfy only one of the two queries.
    return readFpgaRegister8(*m_hardware, FpgaRegister::SYNC_STATE) == SYNC_STATE_FULL;
}

bool WirelessTriggerModule::isResynchronised()
{
    return readFpgaRegister8(*m_hardware, FpgaRegister::SYNC_STATE) == SYNC_STATE_QUICK;
}

uint32_t WirelessTriggerModule::getClockCount()
{
    return uint32_t(readRegister(*m_hardware, FPGA, FpgaRegister::CLOCK_COUNT, 4, FPGA_READ_FAILED));
}

uint32_t WirelessTriggerModule::rateIndex()
{
    // RATE is cached, so after the first successful read the index comes from memory.
    return readMcuRegister(MCU_A, McuRegister::RATE) & 0xFF;
}

std::pair<uint32_t, uint8_t> WirelessTriggerModule::readFpgaCount(uint8_t reg)
{
    const uint64_t raw = readRegister(*m_hardware, FPGA, reg, 5, FPGA_READ_FAILED);
    // The low four bytes are the count and the fifth is the status: raw 0x02000003E8 gives count
    // 1000 and status 2.
    return {uint32_t(raw), uint8_t(raw >> 32)};
}

double WirelessTriggerModule::getTriggerLatency()
{
    const uint32_t rate = rateIndex();
    const double fixedNs = rate < FIXED_LATENCY_NS.size() ? FIXED_LATENCY_NS[rate] : 0.0;
    const auto [count, status] = readFpgaCount(FpgaRegister::TRIGGER_LATENCY);
    if (status != STATUS_VALID)
        return 0.0;
    // The result is in seconds: at rate index 1, a count of 100'500 gives 0.001 + 0.00044069 =
    // 0.00144069. Without a valid status the result is 0.0, leaving out the fixed part too.
    return count / COUNT_RATE + fixedNs / 1e9;
}

bool WirelessTriggerModule::isTriggerDelayOk()
{
    const uint32_t rate = rateIndex();
    const double limit = rate < DELAY_LIMIT.size() ? DELAY_LIMIT[rate] : 0.0;
    const auto [count, status] = readFpgaCount(FpgaRegister::DELAY_CHECK);
    // At rate index 1 the limit is 500 * 100.5 = 50250 counts, itself still accepted. An index
    // beyond the table has limit 0, so only a count of 0 passes.
    return status == STATUS_VALID && limit * 100.5 >= count;
}

int32_t WirelessTriggerModule::getLinkValue()
{
    return int32_t(readMcuRegister(MCU_B, McuRegister::LINK_VALUE));
}

} // namespace Morvak
