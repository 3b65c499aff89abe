// Identity record and battery record of a hardware object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/version.h"

namespace Morvak {

struct HardwareInfo {
    HardwareInfo() = default;
    // The texts are moved in; everything else starts at zero.
    HardwareInfo(uint32_t serialNumber, uint32_t productId, uint32_t extraValue, std::string&& name,
                 std::string&& shortName, std::string&& nameSuffix);

    uint32_t serialNumber = 0; // 0 when unknown
    std::string name;
    std::string shortName;
    std::string nameSuffix;
    uint32_t calibrationDate = 0; // packed date, 0 when none
    uint32_t productId = 0;
    uint32_t extraValue = 0;
    Version firmwareVersion {0, 0, 0, 0, std::string()};
    std::vector<Version> componentVersions;
    std::array<uint32_t, 2> hardwareVersionWords {}; // io 20 reports (first << 16) | second
    uint16_t pcbVersionMajor = 0;
    uint16_t pcbVersionMinor = 0;
    uint8_t flagA = 0;
    uint8_t flagB = 0;
};

struct BatteryState {
    bool present = false;
    int8_t charge = -1;       // percent; negative: not reported
    int32_t timeToEmpty = -1; // negative: not reported
    int32_t timeToFull = -1;  // negative: not reported
    bool charging = false;
    bool broken = false;
    bool chargerConnected = false;
};

} // namespace Morvak
