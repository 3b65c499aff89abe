// A test program for the batch runner's own test (tests/scripts/batch_verdict_test.sh): its cases
// pass unless the environment says otherwise. PROBE_FAIL=1 fails a case wherever it runs,
// PROBE_FAIL_PARAM=1 one parameterised case, PROBE_CRASH=1 crashes the whole run (and only the
// whole run: a case run alone passes), PROBE_FLAKY=1 fails a case in the whole run only.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

bool wholeRun()
{
    return testing::GTEST_FLAG(filter) == "*";
}

TEST(Probe, Passes)
{
    EXPECT_EQ(1 + 1, 2);
}

TEST(Probe, FailsWhenAsked)
{
    EXPECT_FALSE(set("PROBE_FAIL"));
}

TEST(Probe, FailsInTheWholeRunOnly)
{
    EXPECT_FALSE(set("PROBE_FLAKY") && wholeRun());
}

TEST(Probe, CrashesTheWholeRun)
{
    if (set("PROBE_CRASH") && wholeRun())
        std::raise(SIGKILL);
}

TEST(Probe, DISABLED_NeverRuns)
{
    FAIL();
}

class ProbeParam : public testing::TestWithParam<int> { };

TEST_P(ProbeParam, FailsTheSecondWhenAsked)
{
    EXPECT_FALSE(set("PROBE_FAIL_PARAM") && GetParam() == 1);
}

INSTANTIATE_TEST_SUITE_P(Values, ProbeParam, testing::Values(0, 1));

} // namespace
