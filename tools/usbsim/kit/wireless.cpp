/*
 * Answers I2C transfers for a simulated radio module and lets modules on the same channel and
 * network change each other's sync state. A bus transfer enters through a small per-address device
 * object, which forwards it to the module's write or read. A write selects a register and may
 * store a value, and a read returns whatever was selected last. All mutable module state sits
 * under the radio's one mutex; it is not recursive, so the helpers ending in Locked expect the
 * caller to hold it already.
 */
#include "kit/wireless.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace UsbSim {

namespace {

constexpr uint8_t kFrequencyRegister = 1;
constexpr uint8_t kRateRegister = 3;
constexpr uint8_t kLinkRegister = 6;
constexpr uint8_t kFullSyncRegister = 10;
constexpr uint8_t kSyncRequestRegister = 11;
constexpr uint8_t kNetworkRegister = 15;
constexpr uint8_t kStatusValid = 2;

// The module's latency that its count does not cover, per rate index, in ns; and the delay
// limit the library checks the count against (in 1/100.5 counts).
constexpr std::array<double, 5> kFixedLatencyNs {1'730'865, 440'690, 296'300, 226'915, 181'335};
// A limit of 940 corresponds to 940 x 100.5 = 94470 counts. The model uses just the largest entry,
// to build a refused delay check.
constexpr std::array<double, 5> kDelayLimit {940.0, 500.0, 252.0, 220.0, 200.0};

// Maps 0x36, 0x37 and 0x38 to 0, 1 and 2. Another address would index outside m_selected.
size_t index(uint16_t device)
{
    return size_t(device - WirelessModuleModel::kMcuA);
}

} // namespace

// Binds one bus address to the shared module. Its strong reference keeps the module alive as long
// as the device exists, whereas the radio holds modules weakly.
class WirelessModuleModel::Device final : public I2cDevice {
public:
    Device(std::shared_ptr<WirelessModuleModel> module, uint16_t address)
        : m_module(std::move(module)), m_address(address)
    {
    }
    uint8_t write(const uint8_t* data, size_t length, bool) override
    {
        return m_module->write(m_address, data, length);
    }
    uint8_t read(uint8_t* data, size_t length) override { return m_module->read(m_address, data, length); }
    // A slow module (the latency switch) stretches the clock of every transaction: its board's
    // transfer is held on the bus clock, without the radio's lock or the board's.
    std::chrono::nanoseconds stretch() const override
    {
        // faults() returns a copy and releases the radio's lock before the duration is handed
        // back.
        return std::chrono::microseconds(m_module->faults().transferMicros);
    }

private:
    std::shared_ptr<WirelessModuleModel> m_module;
    uint16_t m_address;
};

WirelessModuleModel::WirelessModuleModel(std::shared_ptr<WirelessRadio> radio) : m_radio(std::move(radio))
{
    m_mcuA[kRateRegister] = kDefaultRateIndex;
    // Stored as two's complement, 0xFFFFFFD6, so a read sends D6 FF FF FF.
    m_mcuB[kLinkRegister] = uint32_t(-42);
}

// The radio must itself be owned by a shared_ptr. Modules hold the radio strongly and the radio
// holds them weakly, which avoids an ownership cycle.
std::shared_ptr<WirelessModuleModel> WirelessRadio::makeModule()
{
    auto module = std::make_shared<WirelessModuleModel>(shared_from_this());
    std::lock_guard lock(m_mutex);
    std::erase_if(m_modules, [](const auto& weak) { return weak.expired(); });
    m_modules.push_back(module);
    return module;
}

void WirelessModuleModel::attachTo(I2cBus& bus)
{
    for (uint16_t address : {kMcuA, kMcuB, kFpga})
        bus.attach(address, std::make_shared<Device>(shared_from_this(), address));
    std::lock_guard lock(m_radio->m_mutex);
    m_attached = true;
}

bool WirelessModuleModel::attached() const
{
    std::lock_guard lock(m_radio->m_mutex);
    return m_attached;
}

void WirelessModuleModel::setClockErrorPpm(double ppm)
{
    std::lock_guard lock(m_radio->m_mutex);
    m_clockErrorPpm = ppm;
}

void WirelessModuleModel::setRadioDelaySeconds(double seconds)
{
    std::lock_guard lock(m_radio->m_mutex);
    m_radioDelay = seconds;
}

void WirelessModuleModel::setBand(uint8_t value)
{
    std::lock_guard lock(m_radio->m_mutex);
    m_band = value;
}

void WirelessModuleModel::setLinkValue(int32_t value)
{
    std::lock_guard lock(m_radio->m_mutex);
    // Sets the register directly, so the change does not appear in writes().
    m_mcuB[kLinkRegister] = uint32_t(value);
}

void WirelessModuleModel::setFaults(const Faults& faults)
{
    std::lock_guard lock(m_radio->m_mutex);
    // Replaces the whole set: a fault left at its default in the new one ends.
    m_faults = faults;
}

WirelessModuleModel::Faults WirelessModuleModel::faults() const
{
    std::lock_guard lock(m_radio->m_mutex);
    return m_faults;
}

void WirelessModuleModel::setTriggerSink(std::weak_ptr<TriggerSink> sink)
{
    std::lock_guard lock(m_radio->m_mutex);
    m_sink = std::move(sink);
}

std::vector<TriggerReach> WirelessModuleModel::triggerReach()
{
    std::vector<TriggerReach> reach;
    std::lock_guard lock(m_radio->m_mutex);
    if (m_faults.absent)
        return reach;
    // A sink whose board has gone fails to lock and is skipped; the others stay alive through the
    // returned list.
    for (const auto& member : groupLocked())
        if (member.get() != this)
            if (auto sink = member->m_sink.lock())
                reach.push_back({std::move(sink), TriggerMedium::Radio, 1, m_radioDelay});
    return reach;
}

std::vector<WirelessModuleModel::Write> WirelessModuleModel::writes() const
{
    std::lock_guard lock(m_radio->m_mutex);
    return m_writes;
}

uint32_t WirelessModuleModel::mcuRegister(uint16_t device, uint8_t reg) const
{
    std::lock_guard lock(m_radio->m_mutex);
    // The register number wraps at 16, so 17 reads register 1.
    return (device == kMcuA ? m_mcuA : m_mcuB)[reg & 15];
}

uint8_t WirelessModuleModel::syncState() const
{
    std::lock_guard lock(m_radio->m_mutex);
    return m_syncState;
}

uint32_t WirelessModuleModel::latencyCount() const
{
    std::lock_guard lock(m_radio->m_mutex);
    return latencyCountLocked();
}

uint32_t WirelessModuleModel::latencyCountLocked() const
{
    // With the defaults (500 us, index 2) the count is (500 - 296.3) us x 100.5 MHz = 20471.85,
    // rounded to 20472. An index above 4 subtracts nothing.
    const uint32_t rate = m_mcuA[kRateRegister] & 0xFF;
    const double fixed = rate < kFixedLatencyNs.size() ? kFixedLatencyNs[rate] * 1e-9 : 0.0;
    const double count = std::round((m_radioDelay - fixed) * kCountRate);
    // A delay shorter than the fixed latency gives 0, and the upper clamp keeps the conversion
    // within 32 bits.
    return count <= 0 ? 0u : count >= 4294967295.0 ? UINT32_MAX : uint32_t(count);
}

uint64_t WirelessModuleModel::fpgaValueLocked(uint8_t reg) const
{
    switch (reg) {
    case 0:
        // An error of 10 ppm gives 16369163.69, rounded to 16369164.
        return m_faults.countZero
            ? 0
            : uint64_t(std::llround(double(kNominalClockCount) * (1.0 + m_clockErrorPpm * 1e-6)));
    case 4:
        return m_syncState;
    case 5:
        // The status sits above the 32-bit count so that it leaves as the fifth byte of a
        // little-endian read.
        return uint64_t(kStatusValid) << 32 | latencyCountLocked();
    case 10: {
        if (!m_faults.delayRefused)
            return uint64_t(kStatusValid) << 32 | latencyCountLocked();
        // 940 x 100.5 + 1 = 94471, just past the largest limit.
        const double most = *std::max_element(kDelayLimit.begin(), kDelayLimit.end()) * 100.5;
        return uint64_t(kStatusValid) << 32 | uint32_t(most + 1);
    }
    case 15:
        return m_band;
    default:
        return 0;
    }
}

std::vector<std::shared_ptr<WirelessModuleModel>> WirelessModuleModel::groupLocked()
{
    // A module whose board goes meanwhile may be freed when the group is dropped, under the
    // radio's lock; its destruction takes no lock.
    std::vector<std::shared_ptr<WirelessModuleModel>> group;
    // The result includes the calling module itself unless it is absent, so callers that want just
    // the others must skip it.
    for (const auto& weak : m_radio->m_modules) {
        auto other = weak.lock();
        if (other && !other->m_faults.absent
            && other->m_mcuA[kFrequencyRegister] == m_mcuA[kFrequencyRegister]
            && other->m_mcuA[kNetworkRegister] == m_mcuA[kNetworkRegister])
            group.push_back(std::move(other));
    }
    return group;
}

uint8_t WirelessModuleModel::write(uint16_t device, const uint8_t* data, size_t length)
{
    std::lock_guard lock(m_radio->m_mutex);
    // An empty write is refused before data[0] is touched.
    if (m_faults.absent || length == 0)
        return kI2cNoAck;
    const uint8_t reg = data[0];
    if (device != kFpga && (reg > 15 || reg == m_faults.failingRegister))
        return kI2cNoAck;
    // The selection persists until the next accepted write, including one that also stores a
    // value.
    m_selected[index(device)] = reg;
    if (device == kFpga || length == 1)
        return kI2cOk;
    // Bytes 0B 01 00 00 00 store 1 in register 11. A shorter payload leaves the upper bytes zero,
    // and bytes past the fourth value byte are ignored.
    uint32_t value = 0;
    for (size_t i = 1; i < length && i <= 4; ++i)
        value |= uint32_t(data[i]) << (8 * (i - 1));
    mcu(device)[reg] = value;
    m_writes.push_back({device, reg, value});
    // Other values are stored and logged but start no synchronisation.
    if (value != 1)
        return kI2cOk;
    if (device == kMcuB && reg == kSyncRequestRegister) {
        m_syncRequested = true;
    } else if (device == kMcuA && reg == kFullSyncRegister) {
        // Consumes each pending request in the group, so another full synchronisation needs
        // register 11 of MCU B written again. Members without a request keep their state.
        for (const auto& member : groupLocked())
            if (member->m_syncRequested) {
                member->m_syncRequested = false;
                member->m_syncState = 1;
            }
    } else if (device == kMcuA && reg == kSyncRequestRegister) {
        // Members still at 0 are passed over: a quick synchronisation cannot replace the full one.
        for (const auto& member : groupLocked())
            if (member->m_syncState != 0)
                member->m_syncState = 2;
    }
    return kI2cOk;
}

uint8_t WirelessModuleModel::read(uint16_t device, uint8_t* data, size_t length)
{
    std::lock_guard lock(m_radio->m_mutex);
    if (m_faults.absent)
        return kI2cNoAck;
    // Before any write this is register 0.
    const uint8_t reg = m_selected[index(device)];
    if (device != kFpga && reg == m_faults.failingRegister)
        return kI2cNoAck;
    const uint64_t value = device == kFpga ? fpgaValueLocked(reg) : mcu(device)[reg];
    // Sends the low byte first. Bytes past the eighth are zero, since shifting a 64-bit value by
    // 64 or more is undefined.
    for (size_t i = 0; i < length; ++i)
        data[i] = i < 8 ? uint8_t(value >> (8 * i)) : 0;
    return kI2cOk;
}

} // namespace UsbSim
