/*
 * Turns the EEPROM's chunk tree into a CalibrationQT960 and derives from it the identity, the
 * capability limits and the raw limits of a measurement. parseCalibrationQT960 throws at the first
 * fault, so the later functions use its fields without repeating those checks.
 * adjustCapabilitiesQT960 works on a record that buildCapabilitiesQT960 has already filled,
 * because it mostly narrows what it finds there. During measurements rawLimitsQT960 scales one of
 * the four stored code pairs to the range in use.
 */
#include "drivers/qt960/calibration_qt960.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/formats/byteorder.h"
#include "drivers/common/calibration_chunks.h"

namespace Morvak::QT960 {

namespace {

using namespace CalibrationChunks;

// The calibration range of each slot, volts.
constexpr std::array<double, 2> SlotRangesQT960 {80, 450};
// Index 6 is the 200 V entry of the model's range list. The split goes by position, so it has to
// move with any entry added or removed below 200 V.
constexpr uint64_t FIRST_HIGH_VOLTAGE_RANGE = 6;
constexpr double SLOW_UNIT_RATE = 250'000;
constexpr uint32_t FULL_RECORD_LENGTH = 1'048'576;

uint32_t u32OrZero(const IffChunk* chunk)
{
    // There is no null test because getChunk throws when the chunk is missing. A chunk shorter
    // than 4 bytes reads as 0.
    return chunk->getSize() >= 4 ? readLE32(chunk->getData()) : 0;
}

std::array<int16_t, 4> codesOf(const IffChunk* chunk, const char* failure)
{
    if (chunk == nullptr || chunk->getSize() != 8)
        throw std::runtime_error(failure);
    std::array<int16_t, 4> codes {};
    // The order is the 80 V slot and the 450 V slot at 250 kHz, then the same two at 200 kHz.
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<int16_t>(readLE16(chunk->getData() + 2 * i));
    return codes;
}

} // namespace

CalibrationQT960 parseCalibrationQT960(const IffChunk* root)
{
    if (root == nullptr || root->getContainerId() != IffChunk::RIFF || root->getId() != ID_EINS)
        throw std::runtime_error("Invalid root");
    CalibrationQT960 c;
    c.calibrationDate = u32OrZero(root->getChunk(ID_CALD));
    c.serialNumber = u32OrZero(root->getChunk(ID_ESN));
    const IffChunk* evid = root->findChunk(ID_EVID);
    c.extraValue = evid != nullptr && evid->getSize() > 3 ? readLE32(evid->getData()) : 2;

    const IffChunk* mdln = root->findChunk(ID_MDLN);
    if (mdln == nullptr || mdln->getSize() == 0)
        throw std::runtime_error("Invalid model name");
    c.modelName.assign(reinterpret_cast<const char*>(mdln->getData()), mdln->getSize());

    const IffChunk* pcbv = root->findChunk(ID_PCBV);
    if (pcbv == nullptr || pcbv->getSize() != 4 || readLE32(pcbv->getData()) == 0)
        throw std::runtime_error("Invalid pcbVersion");
    c.pcbVersion = readLE32(pcbv->getData());

    const IffChunk* escp = root->getContainer(IffChunk::RIFF, ID_ESCP);
    const IffChunk* esfm = escp->findChunk(ID_ESFM);
    if (esfm == nullptr || esfm->getSize() != 8)
        throw std::runtime_error("Invalid max sample rate");
    std::memcpy(&c.maxSampleRate, esfm->getData(), sizeof c.maxSampleRate);
    const IffChunk* rlmb = escp->findChunk(ID_RLMB);
    if (rlmb == nullptr || rlmb->getSize() != 4)
        throw std::runtime_error("Invalid max record length");
    c.maxRecordLength = readLE32(rlmb->getData());

    bool haveCodes = false;
    for (const IffChunk* channel = escp->findContainer(IffChunk::RIFF, ID_ECHN); channel != nullptr;
         channel = channel->findNextContainer(IffChunk::RIFF, ID_ECHN)) {
        const IffChunk* num = channel->findChunk(ID_NUM);
        // A channel with no number chunk, or one shorter than 4 bytes, passes as channel 0. With
        // several channel containers the codes of the last one remain.
        if (num != nullptr && num->getSize() >= 4 && readLE32(num->getData()) != 0)
            throw std::runtime_error("Invalid channel number: " + std::to_string(readLE32(num->getData())));
        c.dataMin = codesOf(channel->findChunk(ID_EDMI), "Invalid data min");
        c.dataMax = codesOf(channel->findChunk(ID_EDMA), "Invalid data max");
        haveCodes = true;
    }
    // Without codes every input would convert to 0 V; with falling or equal codes the raw
    // limits would be reversed or empty. Every entry is reachable: both slots by the ranges and
    // both clocks by the sample rate.
    if (!haveCodes)
        throw std::runtime_error("Invalid data min");
    for (std::size_t i = 0; i < c.dataMin.size(); ++i) {
        if (c.dataMax[i] <= c.dataMin[i])
            throw std::runtime_error("Invalid data max");
    }
    return c;
}

void applyIdentityQT960(const CalibrationQT960& c, HardwareInfo& info)
{
    info.name = "Vantiqor QT960";
    info.shortName = "QT960";
    info.nameSuffix = c.modelName;
    info.serialNumber = c.serialNumber;
    info.calibrationDate = c.calibrationDate;
    info.extraValue = c.extraValue;
    // A stored 0x00020003 gives major 2 and minor 3.
    info.pcbVersionMajor = static_cast<uint16_t>(c.pcbVersion >> 16);
    info.pcbVersionMinor = static_cast<uint16_t>(c.pcbVersion);
}

void adjustCapabilitiesQT960(OscilloscopeCapabilities& caps, const CalibrationQT960& c,
                             uint64_t streamMemoryMax)
{
    caps.sampleRateMaxStream = {c.maxSampleRate};
    caps.sampleRateMaxBlock = {c.maxSampleRate};
    caps.recordLengthMax[1] = std::min<uint64_t>(caps.recordLengthMax[1], c.maxRecordLength);
    constexpr uint64_t bytesPerSample = 2;
    // Entry 0 is the stream limit. The divisor is 8, so 8,000,000 bytes of stream memory allow
    // 1,000,000 samples.
    caps.recordLengthMax[0]
        = std::min<uint64_t>(caps.recordLengthMax[0], streamMemoryMax / (bytesPerSample * 4));
    // A NaN rate compares false everywhere: it counts as a slow unit.
    const bool slow = !(c.maxSampleRate >= SLOW_UNIT_RATE);
    for (auto& channel : caps.channels) {
        // A 250 kHz unit with another record length loses these triggers but keeps its bandwidth,
        // which depends on the rate alone. The mask turns the builder's 15 into 3.
        if (slow || c.maxRecordLength != FULL_RECORD_LENGTH) {
            channel.triggerKinds &= 3;
            channel.triggerConditions.fill(0);
        }
        if (slow && !channel.bandwidths.empty())
            channel.bandwidths.front() = 25'000;
    }
}

uint32_t calibrationSlotQT960(uint64_t rangeIndex)
{
    return rangeIndex >= FIRST_HIGH_VOLTAGE_RANGE ? 1 : 0;
}

RawLimitsQT960 rawLimitsQT960(const CalibrationQT960& c, const std::vector<double>& ranges,
                              uint64_t rangeIndex, bool clock200k)
{
    if (rangeIndex >= ranges.size())
        throw std::out_of_range("range index");
    const uint32_t slot = calibrationSlotQT960(rangeIndex);
    // Slot 1 at the 200 kHz clock selects entry 3.
    const std::size_t i = slot + (clock200k ? 2 : 0);
    const int64_t min0 = c.dataMin[i];
    const int64_t max0 = c.dataMax[i];
    const int64_t mid = (min0 + max0) / 2;
    const double s = ranges[rangeIndex] / SlotRangesQT960[slot];
    // The codes are 16-bit and s stays near 1 for the ranges of this model; the rounded offsets
    // are therefore small, but a hostile range list is clamped before the integer conversion.
    const auto offset = [s](int64_t span) {
        const double v = std::round(static_cast<double>(span) * s);
        return std::isfinite(v) ? static_cast<int64_t>(std::clamp(v, -1e15, 1e15)) : 0;
    };
    // Scaling happens around the middle code, so the zero offset itself is not scaled. With codes
    // -30000 and 30200 and the 20 V range, the middle is 100, s is 20 / 80 = 0.25, each span of
    // 30100 becomes 7525, and the limits are -7425 and 7625.
    return {mid - offset(mid - min0), mid + offset(max0 - mid)};
}

} // namespace Morvak::QT960
