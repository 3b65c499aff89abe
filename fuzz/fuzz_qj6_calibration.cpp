// The QJ6 oscilloscope's calibration reader over any chunk tree: bytes that start with
// "RIFF" are the whole tree, any other bytes become the children of an "EINS" root so that
// the reader's own checks are reached at once. A tree is either refused with ENoCalibration
// or read into values the driver can use.
#include "core/formats/iffchunk.h"
#include "drivers/qj6/calibration_qj6.h"
#include "exact_copy.h"
#include "hardware/hardware.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

void check(const CalibrationQJ6& cal)
{
    if (cal.identification.size() <= 33)
        std::abort();
    const auto kind = static_cast<int32_t>(cal.ohmKind);
    if (kind < 0 || kind > 3)
        std::abort();
    if (!cal.hasScopeCalibration
        && (cal.maxRate != QJ6_DEFAULT_MAX_RATES || cal.rlmbValue != QJ6_DEFAULT_RLMB
            || cal.maxStreamDataRate != QJ6_DEFAULT_MAX_STREAM_DATA_RATE || cal.ohmKind != OhmKindQJ6::None))
        std::abort();
    for (uint8_t bits : {8, 12, 14, 16, 0, 255})
        for (int32_t mode : {0, 1, 3})
            rawLimitsQJ6(cal, bits, mode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::vector<uint8_t> tree = MorvakFuzz::asEinsTree(data, size);
    const auto block = MorvakFuzz::exactCopy(tree.data(), tree.size());
    try {
        const EepromIFF eeprom(block.get(), static_cast<uint32_t>(tree.size()));
        check(parseCalibrationQJ6(eeprom));
    } catch (const std::runtime_error&) {
        // A block that is no chunk tree; the driver never sees one.
    } catch (const AbstractHardware::ENoCalibration&) {
        // A tree the instrument cannot be calibrated from.
    }
    return 0;
}
