/*
 * Models a test board whose data reads have two sources: the kit's record after an accepted
 * measure-mode configuration, and computed tagged samples otherwise. configure() chooses between
 * them, and readData() asks the kit which applies. Block data is announced inside configure()
 * itself, while a measured record is announced by an event scheduled on the device's clock.
 * Streamed data bypasses readData() and comes from produceIn().
 */
#include "boards/fx2test.h"

namespace UsbSim {

Fx2TestBoard::Fx2TestBoard(const BoardOptions& options, uint16_t packetSize)
    : m_packetSize(packetSize), m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 1, 0, 1})),
      m_eeprom(std::make_shared<PagedEeprom>(4096, 32)), m_kit(options.dut, options.inputs)
{
    registers().setRead32(0, options.serial);
    registers().readMap[4] = 0xF2;
    m_eeprom->setInit([serial = options.serial](std::vector<uint8_t>& bytes) {
        // Both ids are stored low byte first, so product id 0x0F21 becomes 0x21, 0x0F.
        const uint8_t header[8] = {0xC0,
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8),
                                   uint8_t(kUsbProductIdFx2Test & 0xFF),
                                   uint8_t(kUsbProductIdFx2Test >> 8),
                                   0,
                                   0,
                                   1};
        std::copy(header, header + 8, bytes.begin());
        // A serial of 0x01020304 is stored as 04 03 02 01 in bytes 8 to 11.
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
    if (m_kit.measured()) {
        auto data = m_kit.read(channel, start, count, bytesPerSample);
        // A record that cannot fill the whole request fails the read, so the host gets no partial
        // block.
        if (data.size() != size_t(count) * bytesPerSample)
            return false;
        device.pushIn(0x86, std::move(data));
        return true;
    }
    std::vector<uint8_t> data(size_t(count) * bytesPerSample);
    for (uint32_t i = 0; i < count; ++i) {
        // The sum is made in 64 bits so that a start near the top of the 32-bit range does not
        // wrap.
        const uint16_t sample = testSample(channel, uint64_t(start) + i, bytesPerSample);
        data[size_t(i) * bytesPerSample] = static_cast<uint8_t>(sample);
        if (bytesPerSample == 2)
            data[size_t(i) * 2 + 1] = static_cast<uint8_t>(sample >> 8);
    }
    device.pushIn(0x86, std::move(data));
    return true;
}

uint8_t Fx2TestBoard::configure(SimDevice& device, const uint8_t* packet, size_t length)
{
    // The length test comes first because the mode is the fourth byte.
    if (length >= 4 && packet[3] == TestBoardKit::kMeasureMode) {
        const auto ready = m_kit.measure(packet, length, device.clock().now());
        if (!ready)
            return 1;
        // Data ready when the record is done by the bus clock, under the device's lock as a
        // firmware event is; nothing when device or board went in the meantime.
        std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
        std::weak_ptr<Fx2TestBoard> weakBoard = shared_from_this();
        device.clock().schedule(*ready, [weakDevice, weakBoard] {
            auto d = weakDevice.lock();
            auto board = weakBoard.lock();
            if (d && board)
                d->withModel<DeviceModel>(
                    [&](DeviceModel&) { board->event(*d, MORVAK_USB_EVENT_DATA_READY); });
        });
        return 0;
    }
    if (!m_stream.configure(packet, length, device.clock().now()))
        return 1;
    // Runs after the stream has accepted the packet, so a refused configuration does not make the
    // kit forget its measurement.
    m_kit.forget();
    // A block has no recording time: its event goes out before this call returns its status.
    if (!m_stream.streaming())
        event(device, MORVAK_USB_EVENT_DATA_READY);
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
    return m_stream.produce(device.clock().now(), data, max, m_packetSize);
}

void Fx2TestBoard::onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t*, size_t count)
{
    m_kit.registerWrite(registers().writeMap, address, count, device.clock().now());
}

void Fx2TestBoard::generatorState(SimDevice& device, uint8_t state)
{
    // The kit's generator takes its start time as seconds in a double. State 1 runs it and other
    // values stop it.
    const std::chrono::duration<double> now = device.clock().now();
    if (state == 1)
        m_kit.kit().generator().run(now.count());
    else
        m_kit.kit().generator().stop();
}

std::unique_ptr<DeviceModel> makeFx2Test(const BoardOptions& options)
{
    auto board = std::make_shared<Fx2TestBoard>(options);
    return makeFx2BootRom(kUsbProductIdFx2Test, board, "fx2test");
}

namespace {
constexpr ProductToken kFx2TestProducts[] = {{"fx2test", kUsbProductIdFx2Test}};
} // namespace

// The product id argument goes unused because the declaration has a single product.
constinit const BoardDeclaration kFx2TestBoardDeclaration {
    kFx2TestProducts, [](const BoardOptions& options, uint16_t) { return makeFx2Test(options); }};

} // namespace UsbSim
