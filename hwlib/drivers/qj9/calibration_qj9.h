// The QJ9 family's identity and calibration as its record tree holds them: record 2 (identity)
// under the root, record 3 (unit) under it, channel records (id 4) under that, each with its
// offsets and gains (record 5) and its resistance model (record 7). Disabled records count as
// absent; a missing record 2 or 3 leaves the rest at 0.
#pragma once

#include <array>
#include <cstdint>

#include "drivers/qj9/eepromtree_qj9.h"

namespace Morvak::QJ9 {

constexpr std::size_t CHANNEL_COUNT = 4;
constexpr std::size_t RANGE_COUNT = 9;

struct ChannelCalibrationQJ9 {
    std::array<uint16_t, RANGE_COUNT> offsets {};
    std::array<uint16_t, RANGE_COUNT> gains {}; // 32768 = 1.0
    std::array<double, 4> resistance {};        // a0 .. a3
};

struct CalibrationQJ9 {
    uint32_t variant = 0;
    uint32_t serialNumber = 0;
    uint32_t calibrationDate = 0;
    double sampleRateMax = 0.0;
    bool resistanceCalibrated = false;
    uint16_t offsetKind = 0; // 1: 8-bit offset values, 2: 16-bit; that of the last channel record
    std::array<ChannelCalibrationQJ9, CHANNEL_COUNT> channels {};
};

// std::runtime_error "Unknown offset type", "Unknown gain type" (after the offsets are stored),
// and "Invalid calibration record" for a record too short for its fields, fewer than 3 ranges,
// or arrays beyond the record; nothing is read outside a record's data. A channel record whose
// index is not below 4 names no channel and is passed over.
CalibrationQJ9 parseCalibrationQJ9(const EepromTree& tree);

} // namespace Morvak::QJ9
