// Generic parts the boards are built from: an I2C bus with a paged EEPROM, register devices and
// port expanders; SPI sinks; FPGA registers with separate read and write maps; per-channel
// circular sample memory (the acquisition kit in kit/ fills it).
// Memories of a device (register maps, EEPROMs, RAM) take heap only when first used, so that a
// thousand idle simulated devices cost little.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace UsbSim {

// I2C status bytes as the FX2 firmware reports them.
constexpr uint8_t kI2cOk = 0;
constexpr uint8_t kI2cNoAck = 1;
constexpr uint8_t kI2cBitError = 2;

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual uint8_t write(const uint8_t* data, size_t length, bool stop) = 0;
    virtual uint8_t read(uint8_t* data, size_t length) = 0;
    // How long the device holds the bus's clock low after each transaction (clock stretching):
    // the controller's transfer takes that much longer.
    virtual std::chrono::nanoseconds stretch() const { return std::chrono::nanoseconds(0); }
};

// A fixed-size byte memory whose 256-byte pages are allocated when first written through the
// non-const index; a page never written reads as the fill byte.
class LazyBytes {
public:
    static constexpr size_t kPage = 256;
    explicit LazyBytes(size_t size, uint8_t fill = 0) : m_size(size), m_fill(fill) { }
    LazyBytes(const LazyBytes& other);
    LazyBytes& operator=(const LazyBytes& other);
    size_t size() const { return m_size; }
    uint8_t operator[](size_t index) const;
    uint8_t& operator[](size_t index);
    void read(size_t offset, uint8_t* out, size_t length) const;
    void write(size_t offset, const uint8_t* in, size_t length);
    // Bytes of heap the pages hold now.
    size_t allocated() const;

private:
    size_t m_size;
    uint8_t m_fill;
    std::vector<std::unique_ptr<uint8_t[]>> m_pages; // empty until the first write
};

// Contents a memory gets on first use instead of at construction (an EEPROM's boot header).
using MemoryInit = std::function<void(std::vector<uint8_t>&)>;

// A byte vector of fixed size that is allocated (fill, then the initialiser) on the first call of
// bytes(); until then it costs no heap. Hands out the vector itself, for boards and tests.
class LazyVector {
public:
    LazyVector(size_t size, uint8_t fill) : m_size(size), m_fill(fill) { }
    std::vector<uint8_t>& bytes();
    size_t size() const { return m_size; }
    bool allocated() const { return !m_bytes.empty(); }
    // Replaces the initialiser; for a memory already allocated it runs at once.
    void setInit(MemoryInit init);

private:
    size_t m_size;
    uint8_t m_fill;
    MemoryInit m_init;
    std::vector<uint8_t> m_bytes;
};

// A 24Cxx-style EEPROM with a 16-bit address pointer: a write of {address BE16, data} writes
// within one page (wrapping at the page end); a write of only the address sets the pointer;
// reads continue from the pointer.
class PagedEeprom final : public I2cDevice {
public:
    PagedEeprom(size_t size, size_t pageSize, uint8_t fill = 0xFF);
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;
    std::vector<uint8_t>& bytes() { return m_bytes.bytes(); }
    size_t size() const { return m_bytes.size(); }
    size_t pageSize() const { return m_pageSize; }
    // The contents the EEPROM holds when first read or written.
    void setInit(MemoryInit init) { m_bytes.setInit(std::move(init)); }

private:
    LazyVector m_bytes;
    size_t m_pageSize;
    size_t m_pointer = 0;
};

// A device of 8-bit registers: the first byte written selects the register, the rest are
// written from there on; reads continue from the selected register.
class RegisterDevice final : public I2cDevice {
public:
    explicit RegisterDevice(size_t count = 256) : m_registers(count, 0) { }
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;
    std::vector<uint8_t>& registers() { return m_registers; }

private:
    std::vector<uint8_t> m_registers;
    size_t m_pointer = 0;
};

// An 8-bit port expander: a write sets the output latch, a read returns the pins (inputs
// as set by the test, outputs as latched).
class PortExpander final : public I2cDevice {
public:
    uint8_t write(const uint8_t* data, size_t length, bool stop) override;
    uint8_t read(uint8_t* data, size_t length) override;
    uint8_t output = 0xFF;
    uint8_t inputs = 0xFF;
    uint8_t inputMask = 0x00; // bits that are inputs
};

class I2cBus {
public:
    void attach(uint16_t address, std::shared_ptr<I2cDevice> device)
    {
        m_devices[address] = std::move(device);
    }
    I2cDevice* find(uint16_t address);
    uint8_t write(uint16_t address, const uint8_t* data, size_t length, bool stop);
    uint8_t read(uint16_t address, uint8_t* data, size_t length);
    // The clock stretching of the transactions since the last call (the controller holds its
    // transfer that long).
    std::chrono::nanoseconds takeStretched()
    {
        return std::exchange(m_stretched, std::chrono::nanoseconds(0));
    }

private:
    std::map<uint16_t, std::shared_ptr<I2cDevice>> m_devices;
    std::chrono::nanoseconds m_stretched {0};
};

// Records what each SPI target received (bytes as sent on the bus).
class SpiSinks {
public:
    uint8_t transfer(uint8_t target, const uint8_t* data, size_t length);
    const std::vector<std::vector<uint8_t>>& received(uint8_t target) { return m_received[target]; }

private:
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> m_received;
};

// FPGA registers: the host writes into the write map and reads from the read map.
struct FpgaRegisters {
    LazyBytes readMap = LazyBytes(65536);
    LazyBytes writeMap = LazyBytes(65536);
    void setRead32(uint16_t address, uint32_t value);
    uint32_t written32(uint16_t address) const;
};

// Per-channel circular sample memory.
class SampleMemory {
public:
    SampleMemory(size_t channels, size_t depth)
        : m_depth(depth), m_samples(channels, std::vector<uint16_t>(depth))
    {
    }
    size_t depth() const { return m_depth; }
    size_t channels() const { return m_samples.size(); }
    uint16_t& at(size_t channel, uint64_t index) { return m_samples[channel][index % m_depth]; }
    // The channel's depth() words in a row (bulk fills and reads).
    uint16_t* data(size_t channel) { return m_samples[channel].data(); }

private:
    size_t m_depth;
    std::vector<std::vector<uint16_t>> m_samples;
};

} // namespace UsbSim
