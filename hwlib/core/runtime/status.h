// Status codes, the per-thread last status and the value-changed rule.
#pragma once

#include <cstdint>
#include <string_view>

namespace Morvak {

// The status table: name and code. The one list behind the constants below, the status texts
// and the compile-time check against the C header's MORVAK_HW_STATUS_ macros.
#define MORVAK_STATUS_TABLE(X)                                                                               \
    X(VALUE_MODIFIED, 2)                                                                                     \
    X(VALUE_CLIPPED, 1)                                                                                      \
    X(SUCCESS, 0)                                                                                            \
    X(UNSUCCESSFUL, -1)                                                                                      \
    X(NOT_SUPPORTED, -2)                                                                                     \
    X(INVALID_HANDLE, -3)                                                                                    \
    X(INVALID_VALUE, -4)                                                                                     \
    X(INVALID_CHANNEL, -5)                                                                                   \
    X(INVALID_TRIGGER_SOURCE, -6)                                                                            \
    X(INVALID_DEVICE_TYPE, -7)                                                                               \
    X(INVALID_DEVICE_INDEX, -8)                                                                              \
    X(INVALID_PRODUCT_ID, -9)                                                                                \
    X(INVALID_DEVICE_SERIALNUMBER, -10)                                                                      \
    X(OBJECT_GONE, -11)                                                                                      \
    X(INTERNAL_ADDRESS, -12)                                                                                 \
    X(NOT_CONTROLLABLE, -13)                                                                                 \
    X(BIT_ERROR, -14)                                                                                        \
    X(NO_ACKNOWLEDGE, -15)                                                                                   \
    X(INVALID_CONTAINED_DEVICE_SERIALNUMBER, -16)                                                            \
    X(INVALID_INPUT, -17)                                                                                    \
    X(INVALID_OUTPUT, -18)                                                                                   \
    X(NOT_AVAILABLE, -20)                                                                                    \
    X(INVALID_FIRMWARE, -21)                                                                                 \
    X(INVALID_INDEX, -22)                                                                                    \
    X(INVALID_EEPROM, -23)                                                                                   \
    X(INITIALIZATION_FAILED, -24)                                                                            \
    X(LIBRARY_NOT_INITIALIZED, -25)                                                                          \
    X(NO_TRIGGER_ENABLED, -26)                                                                               \
    X(SYNCHRONIZATION_FAILED, -29)                                                                           \
    X(INVALID_QJ63_COMBINED_DEVICE, -30)                                                                     \
    X(MEASUREMENT_RUNNING, -31)                                                                              \
    X(WIRELESSTRIGGERMODULENOTCONNECTED, -32)

namespace Status {
#define MORVAK_STATUS_CONSTANT(name, code) inline constexpr int32_t name = code;
MORVAK_STATUS_TABLE(MORVAK_STATUS_CONSTANT)
#undef MORVAK_STATUS_CONSTANT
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
