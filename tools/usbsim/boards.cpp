#include "boards.h"

#include "imagetag.h"

namespace UsbSim {

std::unique_ptr<DeviceModel> makeFx3Test(const BoardOptions& options); // fx3.cpp

BoardRegistry& BoardRegistry::instance()
{
    static BoardRegistry registry;
    return registry;
}

BoardRegistry::BoardRegistry()
{
    add("fx2test", makeFx2Test);
    add("fx3test", makeFx3Test);
}

void BoardRegistry::add(const std::string& family, BoardFactory factory)
{
    m_factories[family] = std::move(factory);
}

const BoardFactory* BoardRegistry::find(const std::string& family) const
{
    auto it = m_factories.find(family);
    return it == m_factories.end() ? nullptr : &it->second;
}

uint16_t testSample(uint8_t channel, uint64_t index, uint8_t bytesPerSample)
{
    if (bytesPerSample == 1)
        return static_cast<uint16_t>((channel << 6) | (index & 0x3F));
    return static_cast<uint16_t>((channel << 12) | (index & 0xFFF));
}

Fx2TestBoard::Fx2TestBoard(const BoardOptions& options, uint16_t packetSize)
    : m_packetSize(packetSize), m_firmware(options.firmware.value_or(std::array<uint16_t, 4> {0, 1, 0, 1})),
      m_eeprom(std::make_shared<PagedEeprom>(4096, 32))
{
    registers().setRead32(0, options.serial);
    registers().readMap[4] = 0xF2;
    m_eeprom->setInit([serial = options.serial](std::vector<uint8_t>& bytes) {
        const uint8_t header[8] = {0xC0,
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8),
                                   uint8_t(kFx2TestProductId & 0xFF),
                                   uint8_t(kFx2TestProductId >> 8),
                                   0,
                                   0,
                                   1};
        std::copy(header, header + 8, bytes.begin());
        for (int i = 0; i < 4; ++i)
            bytes[8 + i] = static_cast<uint8_t>(serial >> (8 * i));
    });
    i2c().attach(0x51, m_eeprom);
    i2c().attach(0x20, registerDevice);
    i2c().attach(0x38, expander);
}

bool Fx2TestBoard::readData(SimDevice& device, uint8_t channel, uint32_t start, uint32_t count,
                            uint8_t bytesPerSample)
{
    if (bytesPerSample != 1 && bytesPerSample != 2)
        return false;
    std::vector<uint8_t> data(size_t(count) * bytesPerSample);
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t sample = testSample(channel, uint64_t(start) + i, bytesPerSample);
        data[size_t(i) * bytesPerSample] = static_cast<uint8_t>(sample);
        if (bytesPerSample == 2)
            data[size_t(i) * 2 + 1] = static_cast<uint8_t>(sample >> 8);
    }
    device.pushIn(0x86, std::move(data));
    return true;
}

bool TaggedStream::configure(const uint8_t* packet, size_t length, Nanos now)
{
    if (length < 8 || packet[1] == 0 || (packet[2] != 1 && packet[2] != 2) || packet[3] > 1)
        return false;
    m_mask = packet[1];
    m_bytesPerSample = packet[2];
    m_rate = uint32_t(packet[4]) | uint32_t(packet[5]) << 8 | uint32_t(packet[6]) << 16
        | uint32_t(packet[7]) << 24;
    m_streaming = packet[3] == 1;
    m_start = now;
    m_samples = 0;
    m_frameOffset = 0;
    return true;
}

uint64_t TaggedStream::produce(Nanos now, uint8_t* data, uint64_t max)
{
    if (!m_streaming || m_rate == 0)
        return 0;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    const uint64_t due = static_cast<uint64_t>(elapsed * m_rate);
    uint8_t channels[8];
    size_t count = 0;
    for (uint8_t c = 0; c < 8; ++c)
        if (m_mask & (1u << c))
            channels[count++] = c;
    const size_t frameBytes = count * m_bytesPerSample;
    uint64_t produced = 0;
    while (produced < max && m_samples < due) {
        const size_t byte = m_frameOffset;
        const uint16_t sample = testSample(channels[byte / m_bytesPerSample], m_samples, m_bytesPerSample);
        data[produced++] = static_cast<uint8_t>(sample >> (8 * (byte % m_bytesPerSample)));
        if (++m_frameOffset == frameBytes) {
            m_frameOffset = 0;
            ++m_samples;
        }
    }
    return produced;
}

uint8_t Fx2TestBoard::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    if (!m_stream.configure(packet, length, device.clock().now()))
        return 1;
    if (!m_stream.streaming()) {
        auto* firmware = dynamic_cast<Fx2Firmware*>(&device.model());
        if (firmware)
            firmware->event(device, MORVAK_USB_EVENT_DATA_READY);
    }
    return 0;
}

void Fx2TestBoard::stop(SimDevice&)
{
    m_stream.stop();
}

uint64_t Fx2TestBoard::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x86)
        return 0;
    return m_stream.produce(device.clock().now(), data, max);
}

std::unique_ptr<DeviceModel> makeFx2Test(const BoardOptions& options)
{
    auto board = std::make_shared<Fx2TestBoard>(options);
    return std::make_unique<Fx2BootRom>(
        kFx2TestProductId, [board](const std::vector<uint8_t>& image) -> std::unique_ptr<DeviceModel> {
            auto tag = readImageTag(image.data(), image.size());
            if (!tag || tag->name != "fx2test")
                return nullptr;
            return std::make_unique<Fx2Firmware>(board);
        });
}

} // namespace UsbSim
