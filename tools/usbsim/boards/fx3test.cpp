/*
 * Models a test board driven by packets whose first byte is the opcode: packet() configures a
 * stream or a measurement, stops the stream, or sends back part of a measured record. Measurements
 * and stream blocks are announced by events scheduled on the device's clock. Scheduled block
 * events cannot be recalled here, so they carry the value of m_streamRun from when they were made
 * and do nothing once it has moved on. The board itself is reached through a boot loader that
 * accepts a suitably tagged image.
 */
#include "boards/fx3test.h"

#include "core/formats/byteorder.h"

#include "imagetag.h"

#include <algorithm>

namespace UsbSim {

Fx3TestBoard::Fx3TestBoard(const BoardOptions& options)
    : m_version(options.firmware.value_or(std::array<uint16_t, 4> {0, 1, 0, 2})),
      m_kit(options.dut, options.inputs)
{
    registers().setRead32(0, options.serial);
    registers().readMap[4] = 0xF3;
    setEepromInit([serial = options.serial](std::vector<uint8_t>& bytes) {
        const uint8_t header[8] = {0x43,
                                   0x59,
                                   0x0C,
                                   0xB2,
                                   uint8_t(kUsbProductIdFx3Test & 0xFF),
                                   uint8_t(kUsbProductIdFx3Test >> 8),
                                   uint8_t(MORVAK_USB_VENDOR_ID & 0xFF),
                                   uint8_t(MORVAK_USB_VENDOR_ID >> 8)};
        std::copy(header, header + 8, bytes.begin());
        for (int i = 0; i < 4; ++i)
            bytes[8 + i] = static_cast<uint8_t>(serial >> (8 * i));
        // The image header naming a data range (a 76-byte header, 16 bytes at 0xF000): without
        // one the library lists the board as having an invalid EEPROM, without its serial.
        const uint8_t image[12] = {76, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF0, 0x10, 0};
        // Bytes 128 to 139, clear of the twelve bytes of header and serial at the start.
        std::copy(image, image + 12, bytes.begin() + 128);
    });
}

uint16_t Fx3TestBoard::productId() const
{
    return kUsbProductIdFx3Test;
}

void Fx3TestBoard::packet(SimDevice& device, const uint8_t* data, size_t length)
{
    // Both length and mode must match here; an opcode 5 packet that is shorter or names another
    // mode falls through to the stream branch.
    if (length >= 4 && data[0] == 5 && data[3] == TestBoardKit::kMeasureMode) {
        const auto ready = m_kit.measure(data, length, device.clock().now());
        if (!ready)
            return;
        // Data ready when the record is done by the bus clock, under the device's lock as a
        // firmware event is; nothing when device or board went in the meantime.
        std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
        std::weak_ptr<Fx3TestBoard> weakBoard = shared_from_this();
        device.clock().schedule(*ready, [weakDevice, weakBoard] {
            auto d = weakDevice.lock();
            auto board = weakBoard.lock();
            if (d && board)
                d->withModel<DeviceModel>(
                    [&](DeviceModel&) { board->event(*d, MORVAK_USB_EVENT_DATA_READY); });
        });
    } else if (length >= 1 && data[0] == 5) {
        // The run number rises after a successful configuration, so a refused packet does not by
        // itself make pending block events lapse.
        if (m_stream.configure(data, length, device.clock().now())) {
            m_kit.forget();
            ++m_streamRun;
            // The rate is at bytes 4 to 7 and the block length at 8 to 11, hence the 12 bytes.
            if (m_stream.streaming() && length >= 12)
                scheduleBlockReady(device, Morvak::readLE32(data + 4), Morvak::readLE32(data + 8));
        }
    } else if (length >= 1 && data[0] == 6) {
        m_stream.stop();
        ++m_streamRun;
    } else if (length >= 11 && data[0] == 7 && m_kit.measured()) {
        const uint32_t start = Morvak::readLE32(data + 3);
        const uint32_t count = Morvak::readLE32(data + 7);
        // The limit is checked before the kit is asked for data; a larger request gets no reply.
        if (count <= TestBoardKit::kMaxRecord)
            device.pushIn(0x81, m_kit.read(data[1], start, count, data[2]));
    }
}

void Fx3TestBoard::scheduleBlockReady(SimDevice& device, uint32_t rate, uint32_t frames)
{
    // A zero rate would divide by zero, and zero frames would reschedule the event at the same
    // instant without end.
    if (rate == 0 || frames == 0)
        return;
    // For example, 1000 frames at a rate of 1000000 are due 1000000 ns, or 1 ms, from now. Working
    // in double keeps the product from overflowing an integer.
    const Nanos at = device.clock().now()
        + Nanos(static_cast<int64_t>(1e9 * static_cast<double>(frames) / static_cast<double>(rate)));
    // Under the device's lock as a firmware event is; nothing once the stream stopped or was
    // configured again, or device or board went.
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<Fx3TestBoard> weakBoard = shared_from_this();
    // The run number is copied at scheduling time, which lets the event tell whether it still
    // belongs to the current stream.
    device.clock().schedule(at, [weakDevice, weakBoard, run = m_streamRun, rate, frames] {
        auto d = weakDevice.lock();
        auto board = weakBoard.lock();
        if (!d || !board)
            return;
        d->withModel<DeviceModel>([&](DeviceModel&) {
            if (board->m_streamRun != run || !board->m_stream.streaming())
                return;
            board->event(*d, MORVAK_USB_EVENT_DATA_READY);
            // Schedules one successor, so a run has a single block event pending at a time.
            board->scheduleBlockReady(*d, rate, frames);
        });
    });
}

void Fx3TestBoard::onRegisterWrite(SimDevice& device, uint16_t address, const uint8_t*, size_t count)
{
    m_kit.registerWrite(registers().writeMap, address, count, device.clock().now());
}

uint64_t Fx3TestBoard::produceIn(SimDevice& device, uint8_t endpoint, uint8_t* data, uint64_t max)
{
    if (endpoint != 0x81)
        return 0;
    return m_stream.produce(device.clock().now(), data, max);
}

std::unique_ptr<DeviceModel> makeFx3Test(const BoardOptions& options)
{
    // The loader's callback holds this one board, so its state carries over if the firmware is
    // started more than once.
    auto board = std::make_shared<Fx3TestBoard>(options);
    return std::make_unique<Fx3BootLoader>(
        kUsbProductIdFx3Test, [board](const Fx3BootImage& image) -> std::unique_ptr<DeviceModel> {
            // Tested before front(), which needs a non-empty list. Null is also the answer to an
            // image without the expected tag.
            if (image.sections.empty())
                return nullptr;
            const auto& first = image.sections.front().second;
            auto tag = readImageTag(first.data(), first.size());
            if (!tag || tag->name != "fx3test")
                return nullptr;
            return std::make_unique<Fx3Firmware>(board);
        });
}

namespace {
constexpr ProductToken kFx3TestProducts[] = {{"fx3test", kUsbProductIdFx3Test}};
} // namespace

constinit const BoardDeclaration kFx3TestBoardDeclaration {
    kFx3TestProducts, [](const BoardOptions& options, uint16_t) { return makeFx3Test(options); }};

} // namespace UsbSim
