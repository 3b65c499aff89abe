/*
 * Packs acquisition settings and register writes into the bytes the QJ3 takes, with no device
 * access and no state kept between calls. Trigger records and the two trigger byte encoders supply
 * fields of AcquisitionFieldsQJ3, which encodeAcquisitionBlockQJ3 then lays out at fixed offsets.
 * The start transfers build small packet lists, with role bits added to the last value, and pass
 * them through commandTransferQJ3 for framing and padding.
 */
#include "drivers/qj3/protocol_qj3.h"

#include "usb/fx3.h"

#include <algorithm>
#include <string>

namespace Morvak::QJ3 {

const Version QorbitFirmwareVersion(2, 0, 2, 0, std::string());
const Version Qorbit34FirmwareVersion(1, 0, 1, 0, std::string());

namespace {

// Range words use bits 9, 10 and 13 to 15, bandwidth words bits 19 and 20, so the two can be ORed
// with each other and with the coupling bit 0x800 without overlap.
constexpr std::array<uint32_t, 9> rangeWords {0x8200, 0x8000, 0x8400, 0x4200, 0x4000,
                                              0x4400, 0x2200, 0x2000, 0x2400};
constexpr std::array<uint32_t, 4> bandwidthWords {0x80000, 0, 0x100000, 0x180000};

// Low byte first: 0x01020304 at 16 gives b[16] = 4 up to b[19] = 1. The index is not checked, so
// at + 3 must stay below the block size.
void put32(AcquisitionBlockQJ3& b, std::size_t at, uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(AcquisitionBlockQJ3& b, std::size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

uint32_t channelControlWordQJ3(uint32_t rangeWordIndex, uint32_t bandwidthIndex, uint32_t couplingBits)
{
    // Range 1, bandwidth 0 and DC coupling give 0x8000 | 0x80000 | 0x800 = 0x88800; a range index
    // of 12 is taken as 8.
    return rangeWords[std::min<std::size_t>(rangeWordIndex, rangeWords.size() - 1)]
        | bandwidthWords[std::min<std::size_t>(bandwidthIndex, bandwidthWords.size() - 1)] | couplingBits;
}

uint32_t resistanceReferenceBitsQJ3(bool setA, bool terrabel, uint8_t reference)
{
    if (setA && !terrabel)
        return reference == 1 ? 72 : 288;
    return reference == 1 ? 8 : 256;
}

TriggerRecordQJ3 encodeTriggerRecordQJ3(uint8_t modeByte, uint8_t eventByte, uint8_t sequenceByte,
                                        const std::array<uint16_t, 4>& thresholds)
{
    TriggerRecordQJ3 r {};
    r[0] = static_cast<uint8_t>(modeByte | 1);
    r[1] = eventByte;
    r[2] = sequenceByte;
    for (std::size_t k = 0; k < 4; ++k) {
        // The last threshold (k = 3) lands in r[9] and r[10], which exactly fills the 11 bytes.
        r[3 + 2 * k] = static_cast<uint8_t>(thresholds[k]);
        r[4 + 2 * k] = static_cast<uint8_t>(thresholds[k] >> 8);
    }
    return r;
}

uint8_t triggerOutputsByteQJ3(std::span<const TriggerOutputSettings> outputs)
{
    uint8_t bits = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(2, outputs.size()); ++k)
        if (outputs[k].enabled) {
            // A disabled output sets neither bit, whatever its event; output 2 enabled with event
            // 4 gives 0x22.
            bits = static_cast<uint8_t>(bits | (1u << k));
            if (outputs[k].event == 4)
                bits = static_cast<uint8_t>(bits | (0x10u << k));
        }
    return bits;
}

uint8_t triggerInputsByteQJ3(std::span<const TriggerInputSettings> inputs)
{
    uint8_t bits = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(2, inputs.size()); ++k)
        if (inputs[k].enabled) {
            bits = static_cast<uint8_t>(bits | (1u << k));
            if (inputs[k].kind == 0)
                bits = static_cast<uint8_t>(bits | (0x10u << k));
        }
    return bits;
}

AcquisitionBlockQJ3 encodeAcquisitionBlockQJ3(const AcquisitionFieldsQJ3& f)
{
    AcquisitionBlockQJ3 b {};
    const BlockLayoutFieldsQJ3& l = f.layout;
    const BlockTriggerFieldsQJ3& t = f.trigger;
    put32(b, 0, f.transferUnit);
    b[9] = l.resolutionCode;
    b[10] = f.channelCount;
    b[11] = f.acquisitionKind;
    b[13] = t.outputs;
    b[14] = l.sampleStep;
    b[15] = 1;
    put32(b, 16, l.phaseStep);
    b[20] = l.decimation;
    b[21] = l.phaseFlags;
    // The even-indexed offset takes the low nibble: offsets 3 and 10 pack to 0xA3. The masks drop
    // higher bits so that one offset cannot spill into its neighbour.
    for (std::size_t k = 0; k < 4; ++k)
        b[22 + k]
            = static_cast<uint8_t>((l.phaseOffsets[2 * k] & 0x0F) | (l.phaseOffsets[2 * k + 1] & 0x0F) << 4);
    std::copy(l.coreMasks.begin(), l.coreMasks.end(), b.begin() + 26);
    std::copy(l.coreTiming.begin(), l.coreTiming.end(), b.begin() + 34);
    put32(b, 38, l.postTriggerWords);
    put32(b, 42, l.preTriggerWords);
    // The timeout starts at the odd offset 47, leaving byte 46 at 0; byte-wise writing makes the
    // missing alignment harmless.
    put32(b, 47, t.timeout);
    b[51] = t.control;
    // Slot 3 starts at 52 + 11 x 3 = 85 and ends at 95, just before the combination byte.
    for (std::size_t k = 0; k < t.slots.size(); ++k)
        std::copy(t.slots[k].begin(), t.slots[k].end(), b.begin() + 52 + TRIGGER_RECORD_SIZE_QJ3 * k);
    b[96] = t.combination;
    put16(b, 97, t.modeA);
    put32(b, 99, t.time1);
    b[103] = t.combination2;
    put16(b, 104, t.modeB);
    put32(b, 106, t.time2);
    b[110] = t.inputs;
    b[111] = f.syncSignal ? 1 : 0;
    return b;
}

CommandPacketQJ3 commandPacket32QJ3(uint8_t reg, uint32_t v)
{
    return {reg,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}

std::vector<uint8_t> commandTransferQJ3(std::span<const CommandPacketQJ3> packets)
{
    std::vector<uint8_t> bytes;
    for (const CommandPacketQJ3& p : packets) {
        // The length field is a single byte, so a packet's value may hold at most 255 bytes.
        bytes.insert(bytes.end(), {0x77, p.reg, static_cast<uint8_t>(p.value.size()), 0});
        bytes.insert(bytes.end(), p.value.begin(), p.value.end());
    }
    bytes.resize(fx3PacketSize(bytes.size()), 0);
    return bytes;
}

uint8_t startRolesQJ3(bool combined, bool master)
{
    // The roles occupy bits 4 and 5, clear of the start values 2 and 14, so adding them never
    // carries: a combined master block start is 2 + 48 = 50.
    return static_cast<uint8_t>((combined ? 16 : 0) + (master ? 32 : 0));
}

std::vector<uint8_t> blockStartTransferQJ3(uint8_t roles)
{
    const CommandPacketQJ3 packets[]
        = {{24, {0}}, commandPacket32QJ3(25, 1), {24, {static_cast<uint8_t>(2 + roles)}}};
    return commandTransferQJ3(packets);
}

std::vector<uint8_t> streamStartTransferQJ3(uint8_t roles)
{
    const CommandPacketQJ3 packets[] = {{19, {0x02}}, {19, {0x82}}, {24, {static_cast<uint8_t>(14 + roles)}}};
    return commandTransferQJ3(packets);
}

uint8_t streamChannelModeQJ3(uint32_t enabledCount)
{
    static constexpr std::array<uint8_t, 5> streamMode {0, 0, 1, 3, 3};
    // Three and four enabled channels share mode 3, and counts above 4 are read as 4.
    return streamMode[std::min<uint32_t>(enabledCount, 4)];
}

uint32_t streamRoutingWordQJ3(uint32_t enabledCount, uint8_t bits)
{
    // The sample width matters only with three channels; other counts share one word.
    return enabledCount == 3 ? (bits == 8 ? 49944400u : 49650960u) : 66428176u;
}

} // namespace Morvak::QJ3
