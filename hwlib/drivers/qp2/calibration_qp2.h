// The QP2's calibration: a chunk tree ("RIFF" of form "EINS") read from its FX2 EEPROM
// block, in one of two formats chosen by the USB product id of the probe. Pure decoding, no
// device: the driver's constructor applies the result.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/iffchunk.h"
#include "hardware/hardware_info.h"

namespace Morvak::QP2 {

constexpr uint16_t USB_PRODUCT_ID_QP2 = 19;
constexpr uint16_t USB_PRODUCT_ID_QP2_ALT = 65;
constexpr std::size_t RANGE_COUNT = 12;

struct CalibrationQP2 {
    std::array<uint16_t, RANGE_COUNT> offsets {}; // "EOFF" of channel 0, per range index
    std::array<uint16_t, RANGE_COUNT> gains {};   // "EGAI" of channel 0
    double sampleRateMaxBlock = 0.0;              // "ESFB"
    double sampleRateMaxStream = 0.0;             // "ESFS"
    uint32_t recordLengthMaxBlock = 0;            // "RLMB"
    // The identity the tree names (product id 65: its chunks; 19: the suffix from the rate).
    uint32_t calibrationDate = 0;
    uint32_t serialNumber = 0;
    uint32_t extraValue = 0;
    uint8_t flagA = 0;
    uint8_t flagB = 0;
    uint16_t pcbVersionMajor = 0;
    uint16_t pcbVersionMinor = 0;
    std::string nameSuffix;
    // Product id 19: the "EIDT" record as stored (the FX2 base decodes it); empty when absent.
    std::vector<uint8_t> identity;
};

// Decodes the tree of a probe with the given USB product id (another id decodes nothing and
// leaves every field at its default). Failures are std::runtime_error "Invalid root", "Invalid
// model name", "Invalid pcbVersion", "Invalid channel gain" or "Invalid channel offset". Every
// length is checked before a read: the tree is outside data (the block's key is public, so
// anybody can make a block the format check accepts).
CalibrationQP2 parseCalibrationQP2(const IffChunk* root, uint16_t usbProductId);

// Copies the identity fields into the hardware's record (not the "EIDT" record).
void applyIdentityQP2(const CalibrationQP2& calibration, HardwareInfo& info);

// The name suffix of the product-id-19 format: "-", the rate in MHz rounded, "ZQ".
std::string nameSuffixQP2(double sampleRateMaxBlock);

} // namespace Morvak::QP2
