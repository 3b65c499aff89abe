/*
 * Turns a probe's calibration chunk tree into a CalibrationQP2 and copies its identity part into
 * the hardware info. Two USB product ids are supported and keep their identity differently: one in
 * separate chunks, the other in a single raw record with a name suffix derived from the sample
 * rate. Rates and channel words then come from the same container for both. Optional chunks fall
 * back to defaults, whereas a wrong root or a malformed mandatory chunk throws std::runtime_error.
 */
#include "drivers/qp2/calibration_qp2.h"

#include <bit>
#include <stdexcept>

#include "core/formats/byteorder.h"
#include "core/samples/saturate.h"
#include "drivers/common/calibration_chunks.h"

namespace Morvak::QP2 {

namespace {

using namespace CalibrationChunks;

constexpr uint32_t ID_EDPS = IffChunk::makeId("EDPS");
constexpr uint32_t ID_ESFB = IffChunk::makeId("ESFB");
constexpr uint32_t ID_ESFS = IffChunk::makeId("ESFS");

// These apply only to the product id that is not the alternative one. The two rates are fallbacks
// for missing chunks, but the record length is used as it stands, with no chunk consulted.
constexpr double DEFAULT_RATE_BLOCK_19 = 1e8;
constexpr double DEFAULT_RATE_STREAM_19 = 1e7;
constexpr uint32_t DEFAULT_RECORD_LENGTH_19 = 1'048'576;

// Gives 0 for a chunk that is absent or too short, so callers cannot tell that from a stored 0. A
// longer chunk is accepted and its first four bytes are used.
uint32_t u32Of(const IffChunk* chunk)
{
    return chunk != nullptr && chunk->getSize() >= 4 ? readLE32(chunk->getData()) : 0;
}

uint8_t firstByteOf(const IffChunk* chunk)
{
    return chunk != nullptr && chunk->getSize() >= 1 ? chunk->getData()[0] : 0;
}

// The 8-byte double of a chunk; `fallback` when absent or shorter.
double doubleOf(const IffChunk* chunk, double fallback)
{
    if (chunk == nullptr || chunk->getSize() < 8)
        return fallback;
    // The low word comes first. Both halves are widened to 64 bits before combining, since
    // shifting a 32-bit value by 32 is undefined. The double 1.0 is stored as low word 0 and high
    // word 0x3FF00000.
    return std::bit_cast<double>(uint64_t {readLE32(chunk->getData())}
                                 | uint64_t {readLE32(chunk->getData() + 4)} << 32);
}

void wordsOf(const IffChunk* chunk, std::array<uint16_t, RANGE_COUNT>& words, const char* failure)
{
    // The size must match exactly, and it is checked before anything is written, so a failure
    // leaves the words unchanged.
    if (chunk == nullptr || chunk->getSize() != 2 * RANGE_COUNT)
        throw std::runtime_error(failure);
    for (std::size_t i = 0; i < RANGE_COUNT; ++i)
        words[i] = readLE16(chunk->getData() + 2 * i);
}

} // namespace

std::string nameSuffixQP2(double sampleRateMaxBlock)
{
    // The rate is given in millions: 1e8 / 1e6 puts 100 between the dash and "ZQ".
    return "-" + std::to_string(nearest(sampleRateMaxBlock / 1e6)) + "ZQ";
}

CalibrationQP2 parseCalibrationQP2(const IffChunk* root, uint16_t usbProductId)
{
    CalibrationQP2 c;
    const bool alt = usbProductId == USB_PRODUCT_ID_QP2_ALT;
    // An unsupported product id returns a default record before root is looked at, so even a null
    // root does not throw here.
    if (!alt && usbProductId != USB_PRODUCT_ID_QP2)
        return c;
    if (root == nullptr || root->getContainerId() != IffChunk::RIFF || root->getId() != ID_EINS)
        throw std::runtime_error("Invalid root");

    if (alt) {
        c.calibrationDate = u32Of(root->findChunk(ID_CALD));
        c.serialNumber = u32Of(root->findChunk(ID_ESN));
        c.extraValue = u32Of(root->findChunk(ID_EVID));
        c.flagA = firstByteOf(root->findChunk(ID_EWAR));
        // Reduced to 0 or 1, whereas flagA keeps the byte as stored.
        c.flagB = firstByteOf(root->findChunk(ID_EDPS)) != 0 ? 1 : 0;
        const IffChunk* mdln = root->findChunk(ID_MDLN);
        if (mdln == nullptr || mdln->getSize() == 0)
            throw std::runtime_error("Invalid model name");
        // The length is passed explicitly because chunk data need not end in a zero; any zero
        // bytes inside the chunk become part of the suffix.
        c.nameSuffix.assign(reinterpret_cast<const char*>(mdln->getData()), mdln->getSize());
        const IffChunk* pcbv = root->findChunk(ID_PCBV);
        if (pcbv == nullptr || pcbv->getSize() != 4 || readLE32(pcbv->getData()) == 0)
            throw std::runtime_error("Invalid pcbVersion");
        // The major number is the upper half and the minor the lower: 0x00020001 is version 2.1. A
        // value of 0 was rejected above.
        c.pcbVersionMajor = static_cast<uint16_t>(readLE32(pcbv->getData()) >> 16);
        c.pcbVersionMinor = static_cast<uint16_t>(readLE32(pcbv->getData()));
    } else if (const IffChunk* eidt = root->findChunk(ID_EIDT);
               eidt != nullptr && eidt->getData() != nullptr) {
        c.identity.assign(eidt->getData(), eidt->getData() + eidt->getSize());
    }

    // The container may be absent: the rates then take their defaults and the channel loop is
    // skipped, leaving gains and offsets as CalibrationQP2 initialises them.
    const IffChunk* escp = root->findContainer(IffChunk::RIFF, ID_ESCP);
    const IffChunk* esfb = escp != nullptr ? escp->findChunk(ID_ESFB) : nullptr;
    const IffChunk* esfs = escp != nullptr ? escp->findChunk(ID_ESFS) : nullptr;
    c.sampleRateMaxBlock = doubleOf(esfb, alt ? 0.0 : DEFAULT_RATE_BLOCK_19);
    c.sampleRateMaxStream = doubleOf(esfs, alt ? 0.0 : DEFAULT_RATE_STREAM_19);
    c.recordLengthMaxBlock
        = alt ? u32Of(escp != nullptr ? escp->findChunk(ID_RLMB) : nullptr) : DEFAULT_RECORD_LENGTH_19;
    // Must come after sampleRateMaxBlock is settled, because the suffix is made from it, including
    // when the rate is the default.
    if (!alt)
        c.nameSuffix = nameSuffixQP2(c.sampleRateMaxBlock);

    if (escp != nullptr) {
        // A record without a number chunk reads as channel 0 and is accepted. If several records
        // qualify, the last one's words remain.
        for (const IffChunk* channel = escp->findContainer(IffChunk::RIFF, ID_ECHN); channel != nullptr;
             channel = channel->findNextContainer(IffChunk::RIFF, ID_ECHN)) {
            // The probe has one channel: records of other channel numbers are not its own.
            if (u32Of(channel->findChunk(ID_NUM)) != 0)
                continue;
            wordsOf(channel->findChunk(ID_EGAI), c.gains, "Invalid channel gain");
            wordsOf(channel->findChunk(ID_EOFF), c.offsets, "Invalid channel offset");
        }
    }
    return c;
}

// The suffix is copied for both product ids. A filled identity record then ends the work, so the
// other fields of info keep what the caller had in them.
void applyIdentityQP2(const CalibrationQP2& c, HardwareInfo& info)
{
    info.nameSuffix = c.nameSuffix;
    if (!c.identity.empty())
        return; // product id 19: the "EIDT" record names the rest
    info.calibrationDate = c.calibrationDate;
    info.serialNumber = c.serialNumber;
    info.extraValue = c.extraValue;
    info.flagA = c.flagA;
    info.flagB = c.flagB;
    info.pcbVersionMajor = c.pcbVersionMajor;
    info.pcbVersionMinor = c.pcbVersionMinor;
}

} // namespace Morvak::QP2
