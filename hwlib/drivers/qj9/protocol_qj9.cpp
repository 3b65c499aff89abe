/*
 * Builds the byte sequences that set an input's relays and offset DAC and that configure an
 * acquisition, without sending anything. The relay code is computed first and then wrapped in a
 * frame, while offsets go straight from value to frame. Trigger levels are converted to comparator
 * codes separately, and the packet encoder copies the codes it is given into fixed positions.
 */
#include "drivers/qj9/protocol_qj9.h"

#include <algorithm>

#include "core/formats/byteorder.h"
#include "core/samples/saturate.h"
#include "usb/fx2.h"

namespace Morvak::QJ9 {

namespace {

// Swaps nibbles, then bit pairs, then neighbouring bits: 0x12 becomes 0x21, then 0x84, then 0x48.
uint8_t reversedBits(uint8_t v)
{
    v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// A DAC word as the frame carries it: high byte first, each byte's bit order reversed.
void putDacWord(uint8_t* p, uint16_t w)
{
    p[0] = reversedBits(static_cast<uint8_t>(w >> 8));
    p[1] = reversedBits(static_cast<uint8_t>(w));
}

} // namespace

uint8_t relayCodeQJ9(std::size_t voltageRange, bool dc, bool resistance)
{
    // Range 1 has the bits 0x22, so DC coupling gives 0x62 and resistance 0xE2. Resistance is
    // tested first, which makes dc irrelevant for it.
    const uint8_t bits = RelayCodes[std::min(voltageRange, RANGE_COUNT - 1)];
    if (resistance)
        return static_cast<uint8_t>(bits | 0xC0);
    return static_cast<uint8_t>(bits | (dc ? 0x40 : 0));
}

SpiFrameQJ9 relayFrameQJ9(std::size_t channel, uint8_t code)
{
    return {{OPCODE_SPI, RelayTargets[std::min(channel, CHANNEL_COUNT - 1)], 1, code}, 3};
}

SpiFrameQJ9 offsetFrameQJ9(uint16_t offsetKind, std::size_t channel, uint16_t value)
{
    if (offsetKind == 2) {
        const uint8_t t = channel < 2 ? 8 : 4;
        const uint16_t address = channel % 2;
        const uint8_t h = static_cast<uint8_t>(value >> 8);
        SpiFrameQJ9 frame {{OPCODE_SPI, t, 2, 0, 0, t, 2, 0, 0, t, 2, 0, 0}, 5};
        // The bytes between DAC words repeat the target and length for the next word. For channel
        // 1 and value 0x8034 the three words are 0x017F, 0x0581 and 0x0334 before their bits are
        // reversed. The limits at 0 and 255 keep the neighbour of the high byte from wrapping or
        // spilling into the address.
        putDacWord(&frame.bytes[3], static_cast<uint16_t>(address << 8 | (h == 0 ? 0 : h - 1)));
        putDacWord(&frame.bytes[7], static_cast<uint16_t>((address + 4) << 8 | (h == 255 ? 255 : h + 1)));
        putDacWord(&frame.bytes[11], static_cast<uint16_t>((address + 2) << 8 | (value & 0xFF)));
        return frame;
    }
    SpiFrameQJ9 frame {{OPCODE_SPI, 8, 2, 0, 0}, 3};
    putDacWord(&frame.bytes[3], static_cast<uint16_t>(channel << 8 | (value & 0xFF)));
    return frame;
}

uint16_t triggerLevelCodeQJ9(double fraction, uint16_t gain)
{
    // Gain scales the distance from mid-range: fraction 0.75 with gain 16384 gives (0.25 × 0.5 +
    // 0.5) × 65536 = 40960. Fraction 1.0 at gain 32768 would reach 65536 and is held at 65535.
    return static_cast<uint16_t>(
        nearestClamped(((fraction - 0.5) * gain / 32768.0 + 0.5) * 65536.0, 0, 65535));
}

ConfigurePacketQJ9 encodeConfigurePacketQJ9(const ConfigurePacketFieldsQJ9& f)
{
    ConfigurePacketQJ9 packet {};
    packet[0] = static_cast<uint8_t>(FX2Opcode::Configure);
    packet[1] = static_cast<uint8_t>((f.stream ? 0x01 : 0) | (f.armed ? 0x02 : 0)
                                     | (f.timeoutActive ? 0x08 : 0) | (f.combined ? 0x10 : 0));
    packet[2] = f.stream ? 0x07 : 0x01;
    packet[3] = f.resolution <= 12 ? 0 : (f.resolution == 14 ? 1 : 2);
    writeLE32(&packet[4], f.divider);
    writeLE32(&packet[8], f.postSamples);
    writeLE32(&packet[12], f.validPreSamples + PRE_SAMPLE_OFFSET);
    packet[22] = f.armed || f.stream ? 0 : 2;

    const TriggerRecordsQJ9& t = f.trigger;
    if (t.timeoutSamples) {
        writeLE32(&packet[16], *t.timeoutSamples);
        // Has to follow the assignment of packet[2] above, which would otherwise erase this bit.
        packet[2] |= 0x20;
    }
    packet[23] = t.sources;
    for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch) {
        uint8_t* entry = &packet[24 + 5 * ch];
        writeLE16(entry, t.entries[ch].low);
        writeLE16(entry + 2, t.entries[ch].high);
        entry[4] = t.entries[ch].kind;
    }
    packet[44] = t.inputKind;

    if (f.stream) {
        writeLE16(&packet[20], f.streamPacketSize);
        std::size_t lane = 45;
        // Lanes are packed without gaps in channel order. With channels 0 and 2 streaming, [45] is
        // 0x10, [46] is 0x54 and [49] is 3. Four channels fill [45] to [48], just short of the
        // count byte.
        for (std::size_t ch = 0; ch < CHANNEL_COUNT; ++ch)
            if (f.streamChannels[ch])
                packet[lane++] = static_cast<uint8_t>((2 * ch + 1) << 4 | 2 * ch);
        packet[49] = static_cast<uint8_t>(2 * (lane - 45) - 1);
    }
    return packet;
}

} // namespace Morvak::QJ9
