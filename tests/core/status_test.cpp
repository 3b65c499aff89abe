/*
 * Checks the status that library calls leave behind, the text that goes with it, and the helpers
 * that compare a requested value with the applied one. Tests set a status through the internal
 * functions and read it back through either the exported C functions or the internal getters, so
 * both must see the same state. That state belongs to the calling thread and persists between
 * calls, so a test that depends on a starting status sets it first or uses a new thread.
 */
#include "core/runtime/status.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

using namespace Morvak;

TEST(Status, FreshThreadReportsSuccess)
{
    // A new thread is needed because earlier tests in the same process may have left another
    // status on this one.
    std::thread([] {
        EXPECT_EQ(morvak_hw_get_last_status(), 0);
        EXPECT_STREQ(morvak_hw_get_last_status_str(), "SUCCESS");
    }).join();
}

struct CodeText {
    int32_t code;
    const char* text;
};

TEST(Status, CodeTexts)
{
    // Codes -10001, -10004 and -10007 share one text, so the text alone does not identify the
    // code.
    const CodeText cases[] = {
        {2, "VALUE_MODIFIED"},
        {1, "VALUE_CLIPPED"},
        {0, "SUCCESS"},
        {-1, "UNSUCCESSFUL"},
        {-5, "INVALID_CHANNEL"},
        {-18, "INVALID_OUTPUT"},
        {-19, ""},
        {-20, "NOT_AVAILABLE"},
        {-27, ""},
        {-28, ""},
        {-29, "SYNCHRONIZATION_FAILED"},
        {-32, "WIRELESSTRIGGERMODULENOTCONNECTED"},
        {-33, ""},
        {3, ""},
        {-10000, ""},
        {-10001, "INITIALIZATION_FAILED"},
        {-10004, "INITIALIZATION_FAILED"},
        {-10007, "INITIALIZATION_FAILED"},
        {-10008, ""},
        {std::numeric_limits<int32_t>::min(), ""},
    };
    for (const auto& c : cases) {
        setStatus(c.code);
        EXPECT_EQ(morvak_hw_get_last_status(), c.code);
        EXPECT_STREQ(morvak_hw_get_last_status_str(), c.text) << "code " << c.code;
    }
}

TEST(Status, MessageReplacesTextUntilNextPlainStatus)
{
    // The message replaces only the text; the code stays -32. The next status set without a
    // message brings back the standard text.
    setStatus(Status::WIRELESSTRIGGERMODULENOTCONNECTED, "Wireless trigger module not found in QJ63(12345)");
    EXPECT_STREQ(morvak_hw_get_last_status_str(), "Wireless trigger module not found in QJ63(12345)");
    EXPECT_EQ(morvak_hw_get_last_status(), -32);
    setStatus(Status::SUCCESS);
    EXPECT_STREQ(morvak_hw_get_last_status_str(), "SUCCESS");
}

TEST(Status, IsPerThread)
{
    setStatus(Status::INVALID_VALUE);
    std::thread([] {
        setStatus(Status::INVALID_HANDLE, "other thread");
        EXPECT_EQ(lastStatus(), Status::INVALID_HANDLE);
    }).join();
    EXPECT_EQ(lastStatus(), Status::INVALID_VALUE);
    EXPECT_STREQ(statusText(), "INVALID_VALUE");
}

struct NearlyCase {
    double a;
    double b;
    bool equal;
};

TEST(Status, NearlyEqual)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This is 2^-52, the distance from 1.0 to the next larger double.
    const double eps = std::ldexp(1.0, -52);
    // The tolerance grows with the values: at 1024 a difference of 1024 * eps is accepted and 4096
    // * eps is not. Near zero a small absolute difference such as 6e-13 still counts as equal, but
    // 1e-12 does not. NaN equals nothing, and an infinity equals only itself.
    const NearlyCase cases[] = {
        {1e-13, -0.5e-12, true},
        {0.0, 1e-12, false},
        {0.0, 0.0, true},
        {inf, inf, true},
        {-inf, -inf, true},
        {inf, -inf, false},
        {inf, 1.0, false},
        {1.0, inf, false},
        {nan, nan, false},
        {nan, 1.0, false},
        {1.0, nan, false},
        {1.0, 1.0 + eps, true},
        {1.0, 1.0 + 4 * eps, false},
        {1024.0, 1024.0 + 1024.0 * eps, true},
        {1024.0, 1024.0 + 4096.0 * eps, false},
        {-2.5, -2.5, true},
        {2.5, -2.5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nearlyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

struct ValueCase {
    double actual, requested, min, max;
    int32_t expected;
};

TEST(Status, SetValueStatus)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A value counts as clipped when the request lies outside the range and the applied value
    // inside it; a NaN request counts as outside. Otherwise a differing value, such as 9.5 for
    // 9.4, counts as modified.
    const ValueCase cases[] = {
        {10, 12, 0, 10, Status::VALUE_CLIPPED},
        {0, -1, 0, 10, Status::VALUE_CLIPPED},
        {10, nan, 0, 10, Status::VALUE_CLIPPED},
        {9.5, 9.4, 0, 10, Status::VALUE_MODIFIED},
        {5, 5, 0, 10, Status::SUCCESS},
        {10, 10, 0, 10, Status::SUCCESS},
        // Empty range: both outside, so only the modified test applies.
        {7, 3, 10, 0, Status::VALUE_MODIFIED},
        {3, 3, 10, 0, Status::SUCCESS},
        // Request outside, applied value also outside.
        {12, 11, 0, 10, Status::VALUE_MODIFIED},
    };
    for (const auto& c : cases) {
        // The reset is needed because a value applied as requested sets no status, so the result
        // of the previous case would remain.
        setStatus(Status::SUCCESS);
        setValueStatus(c.actual, c.requested, c.min, c.max);
        EXPECT_EQ(lastStatus(), c.expected) << c.actual << " for " << c.requested;
    }
}

TEST(Status, SetValueStatusLeavesEarlierStatusAlone)
{
    setStatus(Status::INVALID_VALUE);
    setValueStatus(5, 5, 0, 10);
    EXPECT_EQ(lastStatus(), Status::INVALID_VALUE);
}
