/*
 * Encodes the two byte strings the driver sends: the DAC command, from the calibration words of
 * the chosen range, and the acquisition packet, from the fields that start gathers. Both begin
 * with an FX2 opcode.
 */
#include "drivers/qp2/protocol_qp2.h"

#include "core/samples/saturate.h"
#include "usb/fx2.h"

namespace Morvak::QP2 {

namespace {

// Mirrors the bit order by swapping nibbles, then pairs, then neighbours: 0x12 becomes 0x21, 0x84,
// 0x48.
uint8_t reversed(uint8_t v)
{
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// The pair written for a high byte: one above and one below it, kept inside 0..255.
std::array<uint8_t, 2> highPair(uint8_t high)
{
    // At either end the pair keeps its gap of two but is no longer centred on the high byte.
    if (high == 0)
        return {2, 0};
    if (high == 255)
        return {255, 253};
    return {static_cast<uint8_t>(high + 1), static_cast<uint8_t>(high - 1)};
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

std::array<uint8_t, 25> dacCommandQP2(uint16_t offset, uint16_t gain)
{
    const auto offsetPair = highPair(static_cast<uint8_t>(offset >> 8));
    const auto gainPair = highPair(static_cast<uint8_t>(gain >> 8));
    // The offset's low byte goes out inverted, the gain's as it is: 0x34 gives 0xCB for the offset
    // and 0x34 for the gain.
    const std::array<std::array<uint8_t, 2>, 6> writes {{
        {0x80, offsetPair[0]},
        {0xA0, offsetPair[1]},
        {0xC0, static_cast<uint8_t>(~offset & 0xFF)},
        {0x00, gainPair[0]},
        {0x20, gainPair[1]},
        {0x40, static_cast<uint8_t>(gain & 0xFF)},
    }};
    std::array<uint8_t, 25> command {};
    command[0] = static_cast<uint8_t>(FX2Opcode::Spi);
    // Six groups of four bytes after the opcode fill the 25 bytes exactly. Only the data byte is
    // bit-reversed, not the one before it.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        uint8_t* group = command.data() + 1 + 4 * i;
        group[0] = SPI_DAC_TARGET;
        group[1] = 2;
        group[2] = writes[i][0];
        group[3] = reversed(writes[i][1]);
    }
    return command;
}

uint16_t triggerLevelCodeQP2(double fraction)
{
    return static_cast<uint16_t>(nearestClamped(fraction * 65535.0, 0, 65535));
}

ConfigurePacketQP2 encodeConfigurePacketQP2(const ConfigurePacketFieldsQP2& f)
{
    ConfigurePacketQP2 packet {};
    packet[0] = static_cast<uint8_t>(FX2Opcode::Configure);
    // A triggered block with a finite time-out gives 0x02 | 0x08 = 0x0A here and 34 in the last
    // byte.
    packet[1] = static_cast<uint8_t>((f.stream ? 0x01 : 0) | (f.blockTrigger ? 0x02 : 0)
                                     | (f.waitForEver ? 0 : 0x08));
    // The divider must be at least 1, as 0 would wrap to 0xFFFFFFFF; startRecordWindow clamps it.
    // A divider of 100 is sent as 99.
    put32(&packet[2], f.divider - 1);
    put32(&packet[6], PRE_SAMPLE_OFFSET + f.validPreSamples);
    put32(&packet[10], f.postSamples);
    put32(&packet[14], f.timeoutSamples);
    put16(&packet[18], f.transferWords);
    packet[20] = f.blockTrigger ? 1 : 3;
    packet[21] = f.trigger.kind;
    put16(&packet[22], f.trigger.low);
    put16(&packet[24], f.trigger.high);
    packet[26] = f.stream ? 22 : (f.waitForEver ? 2 : 34);
    return packet;
}

} // namespace Morvak::QP2
