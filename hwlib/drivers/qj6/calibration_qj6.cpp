/*
 * Turns the chunk tree of the instrument's EEPROM into the oscilloscope's calibration, and derives
 * raw code limits from it. Parsing goes from the root's identity to the oscilloscope container and
 * from there to one container per channel; the identity reader also serves the generator's parser.
 * Essential chunks must be present, optional ones are skipped when absent. The resistance
 * calibration is settled only after all channels have been read, because it counts only if both
 * input channels supply the same kind. The limits are computed separately, from a calibration
 * already parsed.
 */
#include "drivers/qj6/calibration_qj6.h"

#include "core/formats/byteorder.h"
#include "core/formats/iffchunk.h"
#include "drivers/common/calibration_chunks.h"
#include "hardware/hardware.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Morvak::QJ6 {

namespace {

using namespace CalibrationChunks;

constexpr uint32_t ID_ETMP = IffChunk::makeId("ETMP");
constexpr uint32_t ID_EBGS = IffChunk::makeId("EBGS");
constexpr uint32_t ID_EBGD = IffChunk::makeId("EBGD");
constexpr uint32_t ID_EBGQ = IffChunk::makeId("EBGQ");
constexpr uint32_t ID_BGQP = IffChunk::makeId("BGQP");
constexpr uint32_t ID_EETC = IffChunk::makeId("EETC");
constexpr uint32_t ID_EOH3 = IffChunk::makeId("EOH3");
constexpr uint32_t ID_CHCD = IffChunk::makeId("CHCD");

constexpr uint32_t OHM_SHORT_SIZE = 16;
constexpr uint32_t OHM_LONG_SIZE = 32;

// Reads N x sizeof(T) bytes as little-endian values whatever the host's byte order; the source
// must hold that many.
template <typename T, std::size_t N>
void readArray(std::array<T, N>& out, const uint8_t* p)
{
    for (std::size_t i = 0; i < N; ++i)
        out[i] = readLE<T>(p + i * sizeof(T));
}

// ohmKind and ohmChannels are carried from one channel to the next: the first channel with a
// resistance chunk sets the kind, and each channel that contributes raises the count parseScope
// checks.
void readChannel(const IffChunk& list, ChannelCalibrationQJ6& channel, bool withGain500, int32_t& ohmKind,
                 int& ohmChannels)
{
    if (withGain500)
        readArray(channel.gain500, required(list, ID_EBGS, 72).getData());
    readArray(channel.gain200, required(list, ID_EBGD, 36).getData());
    readArray(channel.gainWordQ, required(list, ID_EBGQ, 18).getData());
    readArray(channel.gain100, required(list, ID_BGQP, 18).getData());
    const uint8_t* offsets = required(list, ID_EOFF, 72).getData();
    // 72 bytes hold four modes of 18 bytes each.
    for (std::size_t mode = 0; mode < channel.offsetDac.size(); ++mode)
        readArray(channel.offsetDac[mode], offsets + mode * 18);
    if (const IffChunk* etc = exactly(list, ID_EETC, 32))
        readArray(channel.tempCoefficient, etc->getData());

    // One resistance kind for the whole instrument: the first kind taken decides which
    // chunk the other channel may contribute.
    const IffChunk* ohm = nullptr;
    // The kinds are tried in ascending order, so a first channel with several chunks takes the
    // lowest. If it takes kind 1 and the other channel has only an EOH2 chunk, no branch matches,
    // the count stays 1 and parseScope drops resistance measurement altogether.
    if (ohmKind < 2 && (ohm = exactly(list, ID_EOHM, OHM_SHORT_SIZE)) != nullptr)
        ohmKind = 1;
    else if ((ohmKind == 0 || ohmKind == 2) && (ohm = exactly(list, ID_EOH2, OHM_SHORT_SIZE)) != nullptr)
        ohmKind = 2;
    else if ((ohmKind == 0 || ohmKind == 3) && (ohm = exactly(list, ID_EOH3, OHM_LONG_SIZE)) != nullptr)
        ohmKind = 3;
    if (ohm != nullptr) {
        // The size is 16 or 32 here, since the lookups above ask for exactly these.
        std::memcpy(channel.ohm.data(), ohm->getData(), ohm->getSize());
        ++ohmChannels;
    }
}

void parseScope(const IffChunk& scope, CalibrationQJ6& cal)
{
    if (const IffChunk* esfm = scope.findChunk(ID_ESFM)) {
        // Only the bytes present are taken; the rest of the three rates stays 0.
        // An empty chunk has no data to copy from at all.
        std::array<uint8_t, 24> bytes {};
        // A chunk of 16 bytes gives two rates and leaves the third 0; bytes past 24 are ignored.
        if (const uint32_t size = std::min<uint32_t>(esfm->getSize(), 24); size != 0)
            std::memcpy(bytes.data(), esfm->getData(), size);
        readArray(cal.maxRate, bytes.data());
    }
    // A chunk too short for its value is treated as absent.
    if (const IffChunk* rlmb = scope.findChunk(ID_RLMB); rlmb != nullptr && rlmb->getSize() >= 4)
        cal.rlmbValue = readLE<uint32_t>(rlmb->getData());
    if (const IffChunk* drms = scope.findChunk(ID_DRMS); drms != nullptr && drms->getSize() >= 8)
        cal.maxStreamDataRate = readLE<double>(drms->getData());
    std::memcpy(cal.adcSetting.data(), required(scope, ID_EFSG, 4).getData(), 4);
    if (const IffChunk* edmi = exactly(scope, ID_EDMI, 6))
        readArray(cal.dataMin, edmi->getData());
    if (const IffChunk* edma = exactly(scope, ID_EDMA, 6))
        readArray(cal.dataMax, edma->getData());

    int32_t ohmKind = 0;
    int ohmChannels = 0;
    // The channel containers are siblings and may come in any order, as each carries its own
    // number.
    for (const IffChunk* list = scope.findContainer(IffChunk::RIFF, ID_ECHN); list != nullptr;
         list = list->findNextContainer(IffChunk::RIFF, ID_ECHN)) {
        const IffChunk* num = list->findChunk(ID_NUM);
        // A container without a usable number counts as channel 0. Number 2 holds only the third
        // channel's table, and higher numbers are skipped.
        const uint32_t index = num != nullptr && num->getSize() >= 4 ? readLE<uint32_t>(num->getData()) : 0;
        if (index == 2)
            std::memcpy(cal.channel3.data(), required(*list, ID_CHCD, QJ6_CHANNEL3_TABLE_SIZE).getData(),
                        QJ6_CHANNEL3_TABLE_SIZE);
        else if (index < 2)
            readChannel(*list, cal.channels[index], index == 0, ohmKind, ohmChannels);
    }

    // Resistance measurement needs both input channels calibrated alike, and the third kind
    // also the constants the controller is given.
    if (ohmChannels != 2)
        ohmKind = 0;
    // The same chunk name is used at two levels: 32 bytes within a channel, 10 bytes here for the
    // constants shared by both. Without the shared ones kind 3 is given up.
    if (ohmKind == 3) {
        if (const IffChunk* common = exactly(scope, ID_EOH3, 10))
            std::memcpy(cal.ohmCommon.data(), common->getData(), 10);
        else
            ohmKind = 0;
    }
    cal.ohmKind = static_cast<OhmKindQJ6>(ohmKind);
}

CalibrationQJ6 parse(const EepromIFF& eeprom)
{
    IdentityQJ6 identity;
    const IffChunk* root = &readIdentityQJ6(eeprom, identity);
    CalibrationQJ6 cal;
    cal.identification = std::move(identity.identification);
    cal.nameSuffix = std::move(identity.nameSuffix);
    cal.pcbVersion = identity.pcbVersion;
    if (const IffChunk* etmp = root->findChunk(ID_ETMP); etmp != nullptr && etmp->getSize() >= 2)
        cal.calibrationTemperature = readLE<int16_t>(etmp->getData());

    // A missing container is not an error; hasScopeCalibration tells the caller whether the fields
    // below it were read.
    if (const IffChunk* scope = root->findContainer(IffChunk::RIFF, ID_ESCP)) {
        cal.hasScopeCalibration = true;
        parseScope(*scope, cal);
    }
    return cal;
}

} // namespace

// Fills identity and returns the root so that callers can go on searching from it. The reference
// points into eeprom and is valid only as long as that tree. A wrong root or a short EIDT chunk
// throws, and the parsers turn this into ENoCalibration.
const IffChunk& readIdentityQJ6(const EepromIFF& eeprom, IdentityQJ6& identity)
{
    const IffChunk* root = eeprom.getRoot();
    if (root == nullptr || root->getContainerId() != IffChunk::RIFF || root->getId() != ID_EINS)
        throw std::logic_error("Invalid root");
    const IffChunk* eidt = root->findChunk(ID_EIDT);
    // At least 34 bytes are required; the whole chunk is then kept as raw bytes.
    if (eidt == nullptr || eidt->getSize() <= 33)
        throw std::length_error("Invalid size");
    identity.identification.assign(eidt->getData(), eidt->getData() + eidt->getSize());
    if (const IffChunk* mdln = root->findChunk(ID_MDLN); mdln != nullptr && mdln->getSize() > 0) {
        const char* text = reinterpret_cast<const char*>(mdln->getData());
        // The text may fill its chunk without a terminating zero, so the length is bounded by the
        // chunk's size.
        identity.nameSuffix.assign(text, strnlen(text, mdln->getSize()));
    }
    if (const IffChunk* pcbv = exactly(*root, ID_PCBV, 4))
        identity.pcbVersion = readLE<uint32_t>(pcbv->getData());
    return *root;
}

CalibrationQJ6 parseCalibrationQJ6(const EepromIFF& eeprom)
{
    try {
        return parse(eeprom);
    } catch (const std::exception&) {
        throw AbstractHardware::ENoCalibration();
    }
}

RawLimitsQJ6 rawLimitsQJ6(const CalibrationQJ6& calibration, uint8_t resolution, int32_t clockMode)
{
    RawLimitsQJ6 limits {};
    // Must come before the plain 12-bit case. This clock mode uses the 14-bit calibration scaled
    // down by four: zero 8192 becomes 2048, and a maximum of 16383 becomes 4095.
    if (resolution == 12 && clockMode == 3) {
        limits = {uint64_t {calibration.dataMin[1]} >> 2, 8192 >> 2, uint64_t {calibration.dataMax[1]} >> 2,
                  false};
    } else if (resolution == 8) {
        limits = {0, 128, 255, false};
    } else if (resolution == 12) {
        limits = {calibration.dataMin[0], 2048, calibration.dataMax[0], false};
    } else if (resolution == 14) {
        limits = {calibration.dataMin[1], 8192, calibration.dataMax[1], false};
    } else {
        // Every remaining resolution is given the 16-bit limits.
        limits = {calibration.dataMin[2], 32768, calibration.dataMax[2], false};
    }
    // Compared without unsigned wrap: a calibrated minimum above zero or maximum below it
    // counts as a negative half.
    const auto signedOf = [](uint64_t v) { return static_cast<int64_t>(v); };
    // True when the span above zero is at least as large as the one below. At 8 bits it is 127
    // against 128, so false. A minimum of 2100 with zero at 2048 gives -52 here, where unsigned
    // arithmetic would give a huge span.
    limits.unipolarHalf = signedOf(limits.maximum) - signedOf(limits.zero)
        >= signedOf(limits.zero) - signedOf(limits.minimum);
    return limits;
}

} // namespace Morvak::QJ6
