// The headless run (tools/quibrel_headless) over the simulated instrument library: the one-line
// reason and the non-zero status of each failure (a sweep whose points all time out is stopped
// after its first three), the points a sweep may lose (two) and the count of those it stored,
// and the first of two listed instruments swept and saved. The
// GUI layer's clock steps at every reading, so the search and the time-outs do not wait.
#include "bode_check.h"
#include "headless.h"
#include "simmodel.h"
#include "test_clocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

quibrel_sim::Instrument instrument(uint32_t serial)
{
    quibrel_sim::Instrument i;
    i.serial = serial;
    i.dut.kind = quibrel_sim::DeviceUnderTest::LowPass;
    i.dut.cornerHz = 10000.0;
    return i;
}

struct RunCase {
    const char* name;
    std::vector<quibrel_sim::Instrument> instruments;
    int status;
    const char* out; // a line of standard output, or nullptr
    const char* err; // a line of standard error, or nullptr
};

std::vector<RunCase> runCases()
{
    quibrel_sim::Instrument noGenerator = instrument(31);
    noGenerator.hasGenerator = false;
    quibrel_sim::Instrument neverTriggers = instrument(41);
    neverTriggers.timeouts = 1000000;
    return {
        {"nothing listed", {}, 1, nullptr, "quibrel-test: no instrument found\n"},
        {"no generator",
         {noGenerator},
         1,
         nullptr,
         "quibrel-test: QJ2 SN# 31 opens as an oscilloscope but offers no generator\n"},
        {"every point times out",
         {neverTriggers},
         1,
         "Instrument: QJ2 SN# 41\n",
         "quibrel-test: the sweep was stopped: its first 3 points timed out\n"},
    };
}

class HeadlessRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        quibrel_sim::Reset();
        vcl::SetClock(&clock_);
        folder_ = fs::temp_directory_path() / ("quibrel_headless_test_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
    }
    void TearDown() override
    {
        vcl::SetClock(nullptr);
        quibrel_sim::Reset();
        fs::remove_all(folder_);
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };
    // The status of `run` and what it printed on standard output and standard error.
    template <class Run>
    static Outcome captured(Run run)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return {status, std::move(out), std::move(err)};
    }
    // The status expected, the line `out` on standard output (where one is given), and on
    // standard error the line `err` or, without one, nothing of the run.
    static void expectOutcome(const Outcome& o, int status, const char* out, const char* err)
    {
        EXPECT_EQ(o.status, status) << o.out << o.err;
        if (out) {
            EXPECT_NE(o.out.find(out), std::string::npos) << o.out;
        }
        if (err) {
            EXPECT_NE(o.err.find(err), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.err.find("quibrel-test:"), std::string::npos) << o.err;
        }
    }

    sweeptest::StepClock clock_;
    fs::path folder_;
};

TEST_F(HeadlessRun, FailsWithItsReason)
{
    for (const RunCase& c : runCases()) {
        SCOPED_TRACE(c.name);
        quibrel_sim::Reset();
        quibrel_sim::SetInstruments(c.instruments);
        const Outcome o = captured([&] { return quibrel_headless::RunHeadless("quibrel-test", folder_); });
        expectOutcome(o, c.status, c.out, c.err);
    }
}

// Measurements lost once the sweep runs (each a point that times out): up to two the run passes,
// with the points it stored; a third stops the sweep with the reason, well before its end.
class LoseMeasurements final : public quibrel_headless::SweepSpanWatch {
public:
    LoseMeasurements(quibrel_sim::Instrument instrument, int count)
        : instrument_(std::move(instrument)), count_(count)
    {
    }
    void SpanBegins() override
    {
        quibrel_sim::Instrument changed = instrument_;
        changed.timeouts = count_;
        quibrel_sim::ChangeInstrument(changed.serial, changed);
    }
    void SpanEnds(uint32_t, uint32_t) override { }

private:
    quibrel_sim::Instrument instrument_;
    int count_;
};

TEST_F(HeadlessRun, PassesAPointOrTwoLostAndFailsMore)
{
    struct Case {
        int lost;
        int status;
        const char* out;
        const char* err; // nullptr: nothing of the run on standard error
    };
    const Case cases[] = {
        {0, 0, "Points stored: 40 of 40\n", nullptr},
        {1, 0, "Points stored: 39 of 40\n", nullptr},
        {2, 0, "Points stored: 38 of 40\n", nullptr},
        {3, 1, "Points stored: ",
         "quibrel-test: the sweep was stopped: 3 of its points were not measured, more than the 2 a "
         "sweep may lose\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        quibrel_sim::Reset();
        const quibrel_sim::Instrument unit = instrument(71);
        quibrel_sim::SetInstruments({unit});
        LoseMeasurements watch(unit, c.lost);
        const Outcome o
            = captured([&] { return quibrel_headless::RunHeadless("quibrel-test", folder_, 40, &watch); });
        expectOutcome(o, c.status, c.out, c.err);
    }
}

// Two instruments listed: the form asks nobody, the run sweeps the first.
TEST_F(HeadlessRun, SweepsTheFirstListedInstrumentAndSavesWhereItSays)
{
    quibrel_sim::SetInstruments({instrument(61), instrument(62)});
    const auto [status, out, err]
        = captured([&] { return quibrel_headless::RunHeadless("quibrel-test", folder_ / "out"); });
    ASSERT_EQ(status, 0) << out << err;
    EXPECT_EQ(err.find("quibrel-test:"), std::string::npos) << err;
    EXPECT_NE(out.find("Instrument: QJ2 SN# 61\n"), std::string::npos) << out;
    const fs::path csv = fs::absolute(folder_ / "out" / "quibrel_sweep.csv");
    const fs::path png = fs::absolute(folder_ / "out" / "quibrel_sweep.png");
    EXPECT_NE(out.find("Sweep ready\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CSV file: " + csv.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Picture:  " + png.string() + "\n"), std::string::npos) << out;
    EXPECT_GT(fs::file_size(png), 0u);
    // The default sweep: 1000 points from 1 kHz to 1 MHz, each the network's response.
    std::ifstream in(csv, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> faults
        = bode_check::CheckBodeCsv(text.str(), {bode_check::Network::LowPass, 10000}, {1000, 1000, 1000000});
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

} // namespace
