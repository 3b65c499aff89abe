/*
 * Implements the byte memories and bus devices that simulated boards are put together from. I2cBus
 * looks a device up by address and passes the transaction on; the device keeps a pointer between
 * calls, so a write that sets the address decides where the next read begins. Pointers and
 * addresses wrap instead of running off the end. LazyBytes and LazyVector hold back their heap
 * until first use, and nothing here takes a lock.
 */
#include "parts.h"

#include <cstring>

namespace UsbSim {

LazyBytes::LazyBytes(const LazyBytes& other) : m_size(other.m_size), m_fill(other.m_fill)
{
    *this = other;
}

LazyBytes& LazyBytes::operator=(const LazyBytes& other)
{
    if (this == &other)
        return *this;
    m_size = other.m_size;
    m_fill = other.m_fill;
    m_pages.clear();
    // Fresh entries are null, so pages the source never wrote stay unallocated in the copy and
    // still read as the fill byte.
    m_pages.resize(other.m_pages.size());
    for (size_t p = 0; p < other.m_pages.size(); ++p)
        if (other.m_pages[p]) {
            m_pages[p] = std::make_unique<uint8_t[]>(kPage);
            std::memcpy(m_pages[p].get(), other.m_pages[p].get(), kPage);
        }
    return *this;
}

// Reading allocates nothing. Index 600 is byte 88 of page 2; if that page or the whole table is
// absent, the fill byte is the answer.
uint8_t LazyBytes::operator[](size_t index) const
{
    const size_t page = index / kPage;
    if (page >= m_pages.size() || !m_pages[page])
        return m_fill;
    return m_pages[page][index % kPage];
}

uint8_t& LazyBytes::operator[](size_t index)
{
    const size_t page = index / kPage;
    // The table is sized on first write, rounding up: 300 bytes need (300 + 255) / 256 = 2 pages.
    // A page past the table makes at() throw.
    if (m_pages.empty())
        m_pages.resize((m_size + kPage - 1) / kPage);
    auto& bytes = m_pages.at(page);
    if (!bytes) {
        bytes = std::make_unique<uint8_t[]>(kPage);
        // The caller gets one byte to change, so the other 255 must already hold what they read as
        // before.
        std::memset(bytes.get(), m_fill, kPage);
    }
    return bytes[index % kPage];
}

void LazyBytes::read(size_t offset, uint8_t* out, size_t length) const
{
    for (size_t i = 0; i < length; ++i)
        out[i] = (*this)[offset + i];
}

void LazyBytes::write(size_t offset, const uint8_t* in, size_t length)
{
    // Here *this is not const, so the allocating index is chosen, whereas read() gets the const
    // one and leaves the heap alone.
    for (size_t i = 0; i < length; ++i)
        (*this)[offset + i] = in[i];
}

size_t LazyBytes::allocated() const
{
    // The pointer table counts too, by capacity, as it takes heap even where its pages are null.
    size_t bytes = m_pages.capacity() * sizeof(m_pages[0]);
    for (const auto& page : m_pages)
        if (page)
            bytes += kPage;
    return bytes;
}

std::vector<uint8_t>& LazyVector::bytes()
{
    // An empty vector is the mark for "not yet allocated", so a memory of size 0 never runs its
    // initialiser. The initialiser gets the vector at full size, already filled.
    if (m_bytes.empty() && m_size > 0) {
        m_bytes.assign(m_size, m_fill);
        if (m_init)
            m_init(m_bytes);
    }
    return m_bytes;
}

void LazyVector::setInit(MemoryInit init)
{
    // On an allocated memory the fill is not repeated: bytes the new initialiser leaves alone keep
    // their present contents.
    m_init = std::move(init);
    if (!m_bytes.empty() && m_init)
        m_init(m_bytes);
}

PagedEeprom::PagedEeprom(size_t size, size_t pageSize, uint8_t fill)
    : m_bytes(size, fill), m_pageSize(pageSize)
{
}

uint8_t PagedEeprom::write(const uint8_t* data, size_t length, bool)
{
    if (length < 2)
        return kI2cBitError;
    auto& bytes = m_bytes.bytes();
    m_pointer = ((size_t(data[0]) << 8) | data[1]) % bytes.size();
    const size_t page = m_pointer - m_pointer % m_pageSize;
    for (size_t i = 2; i < length; ++i) {
        bytes[m_pointer] = data[i];
        // Only the offset within the page advances. With 64-byte pages, four data bytes from
        // address 62 land at 62, 63, 0 and 1, and the pointer ends at 2.
        m_pointer = page + (m_pointer + 1 - page) % m_pageSize;
    }
    return kI2cOk;
}

uint8_t PagedEeprom::read(uint8_t* data, size_t length)
{
    auto& bytes = m_bytes.bytes();
    for (size_t i = 0; i < length; ++i) {
        data[i] = bytes[m_pointer];
        // Unlike a write, a read crosses page ends and wraps only at the end of the memory.
        m_pointer = (m_pointer + 1) % bytes.size();
    }
    return kI2cOk;
}

uint8_t RegisterDevice::write(const uint8_t* data, size_t length, bool)
{
    if (length == 0)
        return kI2cOk;
    m_pointer = data[0] % m_registers.size();
    for (size_t i = 1; i < length; ++i) {
        m_registers[m_pointer] = data[i];
        m_pointer = (m_pointer + 1) % m_registers.size();
    }
    return kI2cOk;
}

uint8_t RegisterDevice::read(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        data[i] = m_registers[m_pointer];
        m_pointer = (m_pointer + 1) % m_registers.size();
    }
    return kI2cOk;
}

uint8_t PortExpander::write(const uint8_t* data, size_t length, bool)
{
    if (length > 0)
        output = data[length - 1];
    return kI2cOk;
}

uint8_t PortExpander::read(uint8_t* data, size_t length)
{
    // Each bit comes from one side: inputs 0xA5, mask 0x0F and output 0x3C give 0x05 | 0x30 =
    // 0x35.
    const uint8_t pins = static_cast<uint8_t>((inputs & inputMask) | (output & ~inputMask));
    for (size_t i = 0; i < length; ++i)
        data[i] = pins;
    return kI2cOk;
}

I2cDevice* I2cBus::find(uint16_t address)
{
    auto it = m_devices.find(address);
    return it == m_devices.end() ? nullptr : it->second.get();
}

uint8_t I2cBus::write(uint16_t address, const uint8_t* data, size_t length, bool stop)
{
    I2cDevice* device = find(address);
    if (!device)
        return kI2cNoAck;
    const uint8_t status = device->write(data, length, stop);
    // Stretching is added whatever status the device returned; an address without a device adds
    // none.
    m_stretched += device->stretch();
    return status;
}

uint8_t I2cBus::read(uint16_t address, uint8_t* data, size_t length)
{
    I2cDevice* device = find(address);
    if (!device)
        return kI2cNoAck;
    const uint8_t status = device->read(data, length);
    m_stretched += device->stretch();
    return status;
}

uint8_t SpiSinks::transfer(uint8_t target, const uint8_t* data, size_t length)
{
    m_received[target].emplace_back(data, data + length);
    return 0;
}

void FpgaRegisters::setRead32(uint16_t address, uint32_t value)
{
    // Low byte first, and the cast wraps the address: a value set at 0xFFFE continues at 0x0000.
    for (int i = 0; i < 4; ++i)
        readMap[uint16_t(address + i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t FpgaRegisters::written32(uint16_t address) const
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(writeMap[uint16_t(address + i)]) << (8 * i);
    return value;
}

} // namespace UsbSim
