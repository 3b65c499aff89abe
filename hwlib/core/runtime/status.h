// Status codes, the per-thread last status and the value-changed rule.
#pragma once

#include <cstdint>
#include <string_view>

namespace Morvak {

namespace Status {
inline constexpr int32_t VALUE_MODIFIED = 2;
inline constexpr int32_t VALUE_CLIPPED = 1;
inline constexpr int32_t SUCCESS = 0;
inline constexpr int32_t UNSUCCESSFUL = -1;
inline constexpr int32_t NOT_SUPPORTED = -2;
inline constexpr int32_t INVALID_HANDLE = -3;
inline constexpr int32_t INVALID_VALUE = -4;
inline constexpr int32_t INVALID_CHANNEL = -5;
inline constexpr int32_t INVALID_TRIGGER_SOURCE = -6;
inline constexpr int32_t INVALID_DEVICE_TYPE = -7;
inline constexpr int32_t INVALID_DEVICE_INDEX = -8;
inline constexpr int32_t INVALID_PRODUCT_ID = -9;
inline constexpr int32_t INVALID_DEVICE_SERIALNUMBER = -10;
inline constexpr int32_t OBJECT_GONE = -11;
inline constexpr int32_t INTERNAL_ADDRESS = -12;
inline constexpr int32_t NOT_CONTROLLABLE = -13;
inline constexpr int32_t BIT_ERROR = -14;
inline constexpr int32_t NO_ACKNOWLEDGE = -15;
inline constexpr int32_t INVALID_CONTAINED_DEVICE_SERIALNUMBER = -16;
inline constexpr int32_t INVALID_INPUT = -17;
inline constexpr int32_t INVALID_OUTPUT = -18;
inline constexpr int32_t NOT_AVAILABLE = -20;
inline constexpr int32_t INVALID_FIRMWARE = -21;
inline constexpr int32_t INVALID_INDEX = -22;
inline constexpr int32_t INVALID_EEPROM = -23;
inline constexpr int32_t INITIALIZATION_FAILED = -24;
inline constexpr int32_t LIBRARY_NOT_INITIALIZED = -25;
inline constexpr int32_t NO_TRIGGER_ENABLED = -26;
inline constexpr int32_t SYNCHRONIZATION_FAILED = -29;
inline constexpr int32_t INVALID_QJ63_COMBINED_DEVICE = -30;
inline constexpr int32_t MEASUREMENT_RUNNING = -31;
inline constexpr int32_t WIRELESSTRIGGERMODULENOTCONNECTED = -32;
} // namespace Status

// Stores the code as this thread's last status and empties the message.
void setStatus(int32_t code);
// Stores the code and a copy of the message.
void setStatus(int32_t code, std::string_view message);
int32_t lastStatus();
// The message when one is set, else the table text of the last status.
const char* statusText();
// The table text of a code (empty for unnamed and unknown codes).
const char* statusCodeText(int32_t code);

// Two doubles count as equal when both are tiny, both the same infinity, or they differ
// by at most the larger magnitude times the double epsilon. NaN equals nothing.
bool nearlyEqual(double a, double b);
// Sets VALUE_CLIPPED or VALUE_MODIFIED after a setter or verifier computed `actual`.
void setValueStatus(double actual, double requested, double min, double max);

} // namespace Morvak
