// The QT960's calibration over any bytes: parsed as a chunk tree, read by the calibration
// reader, then the capability adjustment and the raw limits of every range at both clocks.
#include "chunk_tree.h"
#include "drivers/families.h"
#include "drivers/qt960/calibration_qt960.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::unique_ptr<Morvak::IffChunk> root = MorvakFuzz::parsedChunkTree(data, size);
    if (!root)
        return 0;
    Morvak::QT960::CalibrationQT960 c;
    try {
        c = Morvak::QT960::parseCalibrationQT960(root.get());
    } catch (const Morvak::IffChunk::EChunkMissing&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    Morvak::OscilloscopeCapabilities caps;
    caps.channels.resize(1);
    Morvak::QT960::buildCapabilitiesQT960(caps, 19);
    const std::vector<double> ranges = caps.channels[0].ranges[0];
    Morvak::QT960::adjustCapabilitiesQT960(caps, c, uint64_t {1} << 26);
    for (uint64_t range = 0; range < ranges.size(); ++range) {
        for (bool clock200k : {false, true}) {
            const auto limits = Morvak::QT960::rawLimitsQT960(c, ranges, range, clock200k);
            // An accepted calibration has rising codes, and a narrower range never reverses them.
            if (limits.max < limits.min)
                std::abort();
        }
    }
    Morvak::HardwareInfo info;
    Morvak::QT960::applyIdentityQT960(c, info);
    return 0;
}
