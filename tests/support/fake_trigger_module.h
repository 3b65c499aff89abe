// The I2C pass-throughs a wireless trigger module is reached by, as a fake instrument's io
// channel carries them: every transfer is logged, registers answer what was set or written
// (zeros otherwise), single registers can be made to fail or to answer short, and each transfer
// can be made to take a set time (as a slow bus does).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/ioresult.h"
#include "fake_hardware.h"

namespace Morvak::Fakes {

// One transfer through the pass-throughs: a read of `value` bytes or a write of `value`.
struct ModuleTransfer {
    enum Kind { READ, WRITE };
    Kind kind;
    uint8_t device;
    uint8_t reg;
    uint32_t value;

    bool operator==(const ModuleTransfer&) const = default;
};

inline ModuleTransfer moduleRead(uint8_t device, uint8_t reg, uint32_t width)
{
    return {ModuleTransfer::READ, device, reg, width};
}

inline ModuleTransfer moduleWrite(uint8_t device, uint8_t reg, uint32_t value)
{
    return {ModuleTransfer::WRITE, device, reg, value};
}

inline void PrintTo(const ModuleTransfer& t, std::ostream* os)
{
    *os << (t.kind == ModuleTransfer::READ ? "read " : "write ") << std::hex << "0x" << int(t.device)
        << std::dec << " reg " << int(t.reg) << (t.kind == ModuleTransfer::READ ? " width " : " := ")
        << t.value;
}

// The module's devices behind the two pass-through ids. Thread-safe (one lock per bus).
class FakeModuleBus {
public:
    static constexpr uint32_t IO_I2C_WRITE = 0x4000A;
    static constexpr uint32_t IO_I2C_WRITE_READ = 0x4000C;

    // The register's bytes, little-endian, as many as a read asks for.
    void setRegister(uint8_t device, uint8_t reg, uint64_t value)
    {
        std::lock_guard lock(m_busMutex);
        m_registers[{device, reg}] = value;
    }
    uint64_t registerValue(uint8_t device, uint8_t reg)
    {
        std::lock_guard lock(m_busMutex);
        return m_registers[{device, reg}];
    }
    // Transfers of the register answer `result` (DONE again: answer normally).
    void failRegister(uint8_t device, uint8_t reg, uint32_t result)
    {
        std::lock_guard lock(m_busMutex);
        m_failures[{device, reg}] = result;
    }
    // Reads of the register answer one byte fewer than asked (or, with false, in full again).
    void shortenRegister(uint8_t device, uint8_t reg, bool shortened = true)
    {
        std::lock_guard lock(m_busMutex);
        if (shortened)
            m_short.insert({device, reg});
        else
            m_short.erase({device, reg});
    }
    // Without the pass-throughs both ids answer UNKNOWN_ID, as an instrument without an I2C bus.
    void setPassThroughs(bool present)
    {
        std::lock_guard lock(m_busMutex);
        m_passThroughs = present;
    }
    // Every transfer holds its caller this long (outside the bus lock).
    void setTransferTime(std::chrono::microseconds time) { m_transferTime.store(time); }

    std::vector<ModuleTransfer> takeTransfers()
    {
        std::lock_guard lock(m_busMutex);
        return std::exchange(m_transfers, {});
    }
    // The transfers taken since the last call, counted by the thread that made them (which of a
    // caller's transfers were made one after another on one thread).
    std::map<std::thread::id, std::size_t> takeTransferThreads()
    {
        std::lock_guard lock(m_busMutex);
        return std::exchange(m_transferThreads, {});
    }

    // The answer to a pass-through id; none for any other id.
    std::optional<uint32_t> transfer(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                     uint32_t* outLength)
    {
        if (id != IO_I2C_WRITE && id != IO_I2C_WRITE_READ)
            return std::nullopt;
        if (const auto time = m_transferTime.load(); time.count() > 0)
            std::this_thread::sleep_for(time);
        std::lock_guard lock(m_busMutex);
        ++m_transferThreads[std::this_thread::get_id()];
        if (!m_passThroughs)
            return IoResult::UNKNOWN_ID;
        if (id == IO_I2C_WRITE) {
            if (!in || inLength != 6 || out || outLength)
                return IoResult::BAD_ARGUMENTS;
            const uint32_t value
                = uint32_t(in[2]) | uint32_t(in[3]) << 8 | uint32_t(in[4]) << 16 | uint32_t(in[5]) << 24;
            m_transfers.push_back(moduleWrite(in[0], in[1], value));
            if (const uint32_t failure = failureOf(in[0], in[1]); failure != IoResult::DONE)
                return failure;
            m_registers[{in[0], in[1]}] = value;
            return IoResult::DONE;
        }
        if (!in || inLength != 2 || !out || !outLength || *outLength > 8)
            return IoResult::BAD_ARGUMENTS;
        m_transfers.push_back(moduleRead(in[0], in[1], *outLength));
        if (const uint32_t failure = failureOf(in[0], in[1]); failure != IoResult::DONE)
            return failure;
        if (m_short.count({in[0], in[1]}) && *outLength > 0)
            --*outLength;
        const uint64_t value = m_registers[{in[0], in[1]}];
        for (uint32_t i = 0; i < *outLength; ++i)
            static_cast<uint8_t*>(out)[i] = uint8_t(value >> (8 * i));
        return IoResult::DONE;
    }

private:
    using Key = std::pair<uint8_t, uint8_t>;

    uint32_t failureOf(uint8_t device, uint8_t reg)
    {
        const auto it = m_failures.find({device, reg});
        return it == m_failures.end() ? IoResult::DONE : it->second;
    }

    std::mutex m_busMutex;
    std::map<Key, uint64_t> m_registers;
    std::map<Key, uint32_t> m_failures;
    std::set<Key> m_short;
    bool m_passThroughs = true;
    std::vector<ModuleTransfer> m_transfers;
    std::map<std::thread::id, std::size_t> m_transferThreads;
    std::atomic<std::chrono::microseconds> m_transferTime {std::chrono::microseconds {0}};
};

class FakeModuleOscilloscope : public FakeHardwareOscilloscope, public FakeModuleBus {
public:
    static std::shared_ptr<FakeModuleOscilloscope> create(HardwareInfo info = fakeHardwareInfo())
    {
        return makeHardware<FakeModuleOscilloscope>(std::move(info));
    }
    // Use create(); public only for makeHardware.
    explicit FakeModuleOscilloscope(HardwareInfo info)
        : AbstractHardware(info), FakeHardwareOscilloscope(info, 2)
    {
    }

    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override
    {
        if (const auto result = transfer(id, in, inLength, out, outLength))
            return *result;
        return FakeHardwareOscilloscope::io(id, in, inLength, out, outLength);
    }
};

} // namespace Morvak::Fakes
