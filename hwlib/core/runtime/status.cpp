#include "status.h"

#include "libmorvakhw.h"

#include <cmath>
#include <string>

namespace Morvak {
namespace {

thread_local int32_t t_code = Status::SUCCESS;

// Constructed on first use in a thread; clearing keeps the buffer so that the
// common setStatus(code) never frees or allocates.
std::string& threadMessage()
{
    thread_local std::string message;
    return message;
}

} // namespace

void setStatus(int32_t code)
{
    t_code = code;
    threadMessage().clear();
}

void setStatus(int32_t code, std::string_view message)
{
    t_code = code;
    threadMessage().assign(message);
}

int32_t lastStatus()
{
    return t_code;
}

const char* statusCodeText(int32_t code)
{
    if (code <= -10001 && code >= -10007)
        return "INITIALIZATION_FAILED";
    switch (code) {
    case Status::VALUE_MODIFIED:
        return "VALUE_MODIFIED";
    case Status::VALUE_CLIPPED:
        return "VALUE_CLIPPED";
    case Status::SUCCESS:
        return "SUCCESS";
    case Status::UNSUCCESSFUL:
        return "UNSUCCESSFUL";
    case Status::NOT_SUPPORTED:
        return "NOT_SUPPORTED";
    case Status::INVALID_HANDLE:
        return "INVALID_HANDLE";
    case Status::INVALID_VALUE:
        return "INVALID_VALUE";
    case Status::INVALID_CHANNEL:
        return "INVALID_CHANNEL";
    case Status::INVALID_TRIGGER_SOURCE:
        return "INVALID_TRIGGER_SOURCE";
    case Status::INVALID_DEVICE_TYPE:
        return "INVALID_DEVICE_TYPE";
    case Status::INVALID_DEVICE_INDEX:
        return "INVALID_DEVICE_INDEX";
    case Status::INVALID_PRODUCT_ID:
        return "INVALID_PRODUCT_ID";
    case Status::INVALID_DEVICE_SERIALNUMBER:
        return "INVALID_DEVICE_SERIALNUMBER";
    case Status::OBJECT_GONE:
        return "OBJECT_GONE";
    case Status::INTERNAL_ADDRESS:
        return "INTERNAL_ADDRESS";
    case Status::NOT_CONTROLLABLE:
        return "NOT_CONTROLLABLE";
    case Status::BIT_ERROR:
        return "BIT_ERROR";
    case Status::NO_ACKNOWLEDGE:
        return "NO_ACKNOWLEDGE";
    case Status::INVALID_CONTAINED_DEVICE_SERIALNUMBER:
        return "INVALID_CONTAINED_DEVICE_SERIALNUMBER";
    case Status::INVALID_INPUT:
        return "INVALID_INPUT";
    case Status::INVALID_OUTPUT:
        return "INVALID_OUTPUT";
    case Status::NOT_AVAILABLE:
        return "NOT_AVAILABLE";
    case Status::INVALID_FIRMWARE:
        return "INVALID_FIRMWARE";
    case Status::INVALID_INDEX:
        return "INVALID_INDEX";
    case Status::INVALID_EEPROM:
        return "INVALID_EEPROM";
    case Status::INITIALIZATION_FAILED:
        return "INITIALIZATION_FAILED";
    case Status::LIBRARY_NOT_INITIALIZED:
        return "LIBRARY_NOT_INITIALIZED";
    case Status::NO_TRIGGER_ENABLED:
        return "NO_TRIGGER_ENABLED";
    case Status::SYNCHRONIZATION_FAILED:
        return "SYNCHRONIZATION_FAILED";
    case Status::INVALID_QJ63_COMBINED_DEVICE:
        return "INVALID_QJ63_COMBINED_DEVICE";
    case Status::MEASUREMENT_RUNNING:
        return "MEASUREMENT_RUNNING";
    case Status::WIRELESSTRIGGERMODULENOTCONNECTED:
        return "WIRELESSTRIGGERMODULENOTCONNECTED";
    default:
        return ""; // -19, -27, -28 and every code outside the table
    }
}

const char* statusText()
{
    const std::string& message = threadMessage();
    if (!message.empty())
        return message.c_str();
    return statusCodeText(t_code);
}

bool nearlyEqual(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return false;
    if (std::isinf(a))
        return std::isinf(b) && std::signbit(a) == std::signbit(b);
    if (std::isinf(b))
        return false;
    const double absA = std::fabs(a);
    const double absB = std::fabs(b);
    if (absA < 1e-12 && absB < 1e-12)
        return true;
    constexpr double kEpsilon = 2.220446049250313e-16;
    return std::fmax(absA, absB) * kEpsilon >= std::fabs(a - b);
}

void setValueStatus(double actual, double requested, double min, double max)
{
    const bool requestInside = requested >= min && requested <= max; // NaN: outside
    const bool actualInside = actual >= min && actual <= max;
    if (!requestInside && actualInside) {
        setStatus(Status::VALUE_CLIPPED);
        return;
    }
    if (!nearlyEqual(requested, actual))
        setStatus(Status::VALUE_MODIFIED);
}

} // namespace Morvak

extern "C" MORVAK_HW_API morvak_hw_status morvak_hw_get_last_status(void)
{
    return Morvak::lastStatus();
}

extern "C" MORVAK_HW_API const char* morvak_hw_get_last_status_str(void)
{
    return Morvak::statusText();
}
