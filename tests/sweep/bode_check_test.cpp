// The whole-road checker against sweep files written by Quibrel's own CSV writer: which networks
// it reads, the responses it expects, and which files it passes and which it faults.
#include "bode_check.h"

#include "csvfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using bode_check::Network;

// Tables of cases drive the checker at three levels: reading a network's text, computing its gain
// and phase, and judging a whole CSV text. The file tests share sweepFile, which fills ten points
// from the checker's own GainDb and PhaseDeg, lets the case alter them and renders them through
// BodeCsvText. Because expected and written values come from the same functions there, only the
// table of fixed numbers for the responses would expose a wrong formula. A faulty file is
// recognised by a piece of its first fault line.
struct NetworkCase {
    const char* text;
    bool accepted;
    // Kind and corner are compared only when the text is accepted; in refused rows they are
    // fillers.
    Network::Kind kind;
    double cornerHz;
};

TEST(BodeCheck, ReadsTheSimulatorsThreeNetworksAndRefusesTheRest)
{
    const NetworkCase cases[] = {
        {"lowpass:10000", true, Network::LowPass, 10000},
        {"highpass:250.5", true, Network::HighPass, 250.5},
        {"through", true, Network::Through, 0},
        {"lowpass:", false, Network::Through, 0},
        {"lowpass:-5", false, Network::Through, 0},
        {"lowpass:0", false, Network::Through, 0},
        {"lowpass:1e4x", false, Network::Through, 0},
        {"lowpass:10000+gain=0.5", false, Network::Through, 0},
        {"bandpass:1000", false, Network::Through, 0},
        {"through:1", false, Network::Through, 0},
        {"", false, Network::Through, 0},
    };
    for (const NetworkCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto network = bode_check::ParseNetwork(c.text);
        ASSERT_EQ(network.has_value(), c.accepted);
        if (network) {
            EXPECT_EQ(network->kind, c.kind);
            EXPECT_EQ(network->cornerHz, c.cornerHz);
        }
    }
}

struct ResponseCase {
    Network network;
    double hz;
    double gainDb;
    double phaseDeg;
};

TEST(BodeCheck, ResponseOfFirstOrderNetworks)
{
    // One decade past the corner the low-pass gives -10*log10(1 + 10^2) = -20.0432 dB and
    // -atan(10) = -84.2894 degrees; the high-pass a decade below its corner mirrors that with the
    // phase positive.
    const ResponseCase cases[] = {
        {{Network::LowPass, 10000}, 10000, -3.0103, -45.0},
        {{Network::LowPass, 10000}, 100000, -20.0432, -84.2894},
        {{Network::LowPass, 10000}, 100, -0.000434, -0.5729},
        {{Network::HighPass, 10000}, 10000, -3.0103, 45.0},
        {{Network::HighPass, 10000}, 1000, -20.0432, 84.2894},
        {{Network::Through, 0}, 5000, 0.0, 0.0},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.hz);
        EXPECT_NEAR(bode_check::GainDb(c.network, c.hz), c.gainDb, 1e-4);
        EXPECT_NEAR(bode_check::PhaseDeg(c.network, c.hz), c.phaseDeg, 1e-4);
    }
}

// Ten points 100 Hz .. 100 kHz on a 10 kHz low-pass, written by Quibrel's writer after the
// case's change to the results.
std::string sweepFile(const std::function<void(quibrel::TSweep&, quibrel::TBode&, int&)>& change)
{
    auto sweep = std::make_unique<quibrel::TSweep>();
    auto bode = std::make_unique<quibrel::TBode>();
    const Network network {Network::LowPass, 10000};
    // Index of the last point, inclusive, handed to the case by reference: lowering it to 8 writes
    // nine points, and -1 writes the header alone.
    int last = 9;
    for (int i = 0; i <= last; ++i) {
        // Even steps on a log scale: i = 0 gives 100 Hz, i = 3 gives 1 kHz, i = 6 lands on the 10
        // kHz corner and i = 9 gives 100 kHz.
        const double f = 100.0 * std::pow(1000.0, i / 9.0);
        sweep->dFrequency[i] = f;
        bode->dLogGain[i] = bode_check::GainDb(network, f);
        // Derived before the case's change runs, so a case that shifts dLogGain alone leaves this
        // column at its old value; the 0.09 dB case must still pass.
        bode->dLinGain[i] = std::pow(10.0, bode->dLogGain[i] / 20);
        bode->dDegPhase[i] = bode_check::PhaseDeg(network, f);
        bode->dRadPhase[i] = bode->dDegPhase[i] * std::acos(-1.0) / 180;
    }
    // A nullptr in the table becomes an empty std::function, which tests false here; calling it
    // would throw.
    if (change)
        change(*sweep, *bode, last);
    return quibrel::BodeCsvText(*sweep, *bode, last);
}

struct FileCase {
    const char* name;
    std::function<void(quibrel::TSweep&, quibrel::TBode&, int&)> change;
    const char* fault; // nullptr: the file passes
};

TEST(BodeCheck, PassesFilesWithinTheLimitsAndNamesEveryFault)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The "starts elsewhere" case moves only the frequency: at 120 Hz the network differs from the
    // values kept for 100 Hz by about 0.0002 dB and 0.11 degree, within the limits, so the start
    // frequency is what gets faulted.
    const FileCase cases[] = {
        {"exact", nullptr, nullptr},
        {"gain 0.09 dB off", [](auto&, auto& b, int&) { b.dLogGain[4] += 0.09; }, nullptr},
        {"gain 0.11 dB off", [](auto&, auto& b, int&) { b.dLogGain[4] -= 0.11; }, "the gain is"},
        {"phase 0.9 deg off", [](auto&, auto& b, int&) { b.dDegPhase[7] += 0.9; }, nullptr},
        {"phase 1.1 deg off", [](auto&, auto& b, int&) { b.dDegPhase[7] -= 1.1; }, "the phase is"},
        {"phase unwrapped a turn down", [](auto&, auto& b, int&) { b.dDegPhase[9] -= 360; }, nullptr},
        {"point not measured",
         [nan](auto&, auto& b, int&) {
             b.dLogGain[2] = b.dLinGain[2] = b.dDegPhase[2] = b.dRadPhase[2] = nan;
         },
         "point 2 was not measured"},
        {"one point short", [](auto&, auto&, int& last) { --last; }, "9 points, 10 wanted"},
        {"starts elsewhere", [](auto& s, auto&, int&) { s.dFrequency[0] = 120; }, "starts at 120 Hz"},
        {"no point", [](auto&, auto&, int& last) { last = -1; }, "holds no point"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> faults
            = bode_check::CheckBodeCsv(sweepFile(c.change), {Network::LowPass, 10000}, {10, 100, 100000});
        if (!c.fault) {
            // front() is evaluated only when the expectation fails, thus only on a list that has
            // an entry.
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
    }
}

// With a floor, points where the network itself is below it need only be measured.
TEST(BodeCheck, JudgesOnlyPointsAboveTheFloor)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Point 9 is 100 kHz (-20.04 dB), point 8 about 46 kHz (-13.5 dB).
    const FileCase cases[] = {
        {"below the floor 1 dB and 5 deg off",
         [](auto&, auto& b, int&) {
             // The network's gain here is -20.04 dB, below the floor, yet the shifted value in the
             // file is about -19.04 dB, above it. Passing therefore requires the floor to be
             // compared with the network's own gain and not with the measured one.
             b.dLogGain[9] += 1;
             b.dDegPhase[9] -= 5;
         },
         nullptr},
        {"above the floor 0.11 dB off", [](auto&, auto& b, int&) { b.dLogGain[8] -= 0.11; }, "the gain is"},
        // Quibrel leaves an unmeasured point out of the file, so a missing last point shows as a
        // short sweep.
        {"below the floor not measured",
         [nan](auto&, auto& b, int&) {
             b.dLogGain[9] = b.dLinGain[9] = b.dDegPhase[9] = b.dRadPhase[9] = nan;
         },
         "9 points, 10 wanted"},
    };
    bode_check::Limits limits;
    limits.judgedAboveDb = -20;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> faults = bode_check::CheckBodeCsv(
            sweepFile(c.change), {Network::LowPass, 10000}, {10, 100, 100000}, limits);
        if (!c.fault) {
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults.front().find(c.fault), std::string::npos) << faults.front();
        // Only the fault named is found: a point below the floor is never judged on its values.
        for (const std::string& fault : faults)
            EXPECT_TRUE(fault == faults.front() || fault.find("the sweep ends at") != std::string::npos)
                << fault;
    }
}

TEST(BodeCheck, FaultsTextsThatAreNotSweepFiles)
{
    const std::string good = sweepFile(nullptr);
    const std::string cases[] = {
        "",
        "frequency,gain\r\n100,0\r\n",
        good.substr(good.find('\n') + 1),                                  // a header line missing
        good + "10,1000,0,1,0\r\n",                                        // a line short of a field
        good.substr(0, good.rfind("\r\n9,")) + "\r\n7,100000,0,1,0,0\r\n", // numbered wrong
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        // The empty shape leaves point count and end frequencies open, so neither can be what
        // faults these texts.
        EXPECT_FALSE(bode_check::CheckBodeCsv(text, {Network::LowPass, 10000}, {}).empty());
    }
}

} // namespace
