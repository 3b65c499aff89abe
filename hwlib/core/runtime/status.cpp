/*
 * Keeps a status code and an optional message per thread, so threads never see each other's
 * outcome. Both setStatus forms replace the pair together, and statusText prefers the message over
 * the code's table text. setValueStatus reports through the same pair when a result differs from
 * the request.
 */
#include "status.h"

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
#define MORVAK_STATUS_CASE(name, value)                                                                      \
    case Status::name:                                                                                       \
        return #name;
        MORVAK_STATUS_TABLE(MORVAK_STATUS_CASE)
#undef MORVAK_STATUS_CASE
    default:
        return ""; // -19, -27, -28 and every code outside the table
    }
}

const char* statusText()
{
    const std::string& message = threadMessage();
    // The pointer is into this thread's buffer and holds only until its next setStatus.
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
    // Without this, infinity would equal every finite value, since both sides of the final
    // comparison become infinite.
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
    // With range 0 to 10, requesting 12 and getting 10 is clipped; requesting 3 and getting 2.5 is
    // modified.
    if (!requestInside && actualInside) {
        setStatus(Status::VALUE_CLIPPED);
        return;
    }
    // A match leaves the earlier status as it was; SUCCESS is not stored.
    if (!nearlyEqual(requested, actual))
        setStatus(Status::VALUE_MODIFIED);
}

} // namespace Morvak
