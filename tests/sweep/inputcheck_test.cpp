// The input checks as a pure function: which messages, in which order, and
// what each check leaves in the request.
#include "inputcheck.h"
#include "langdef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace {

using quibrel::CheckInputs;
using quibrel::InputTexts;
using quibrel::TGenerator;

struct CheckCase {
    const char* name;
    InputTexts texts;
    std::vector<int> messages;
};

// A failing case names itself rather than its bytes.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class CheckTable : public ::testing::TestWithParam<CheckCase> { };

TEST_P(CheckTable, MessagesInOrder)
{
    TGenerator g {1000, 1000000, 5};
    uint32_t size = 1000;
    EXPECT_EQ(CheckInputs(GetParam().texts, g, size), GetParam().messages);
}

// A Start the checks refuse takes nothing: the sweep on screen keeps its size (its redraws
// spread its points over it) and its request; one they pass takes every field.
TEST_P(CheckTable, TakenOnlyWhenEveryCheckPasses)
{
    const TGenerator before {1000, 1000000, 5};
    TGenerator g = before;
    uint32_t size = 1000;
    const InputTexts& t = GetParam().texts;
    CheckInputs(t, g, size);
    if (GetParam().messages.empty()) {
        EXPECT_EQ(g.dFmin, std::stod(t.fmin));
        EXPECT_EQ(g.dFmax, std::stod(t.fmax));
        EXPECT_EQ(g.dAmplitude, std::stod(t.amplitude));
        EXPECT_EQ(size, static_cast<uint32_t>(std::stoul(t.sweepSize)));
    } else {
        EXPECT_EQ(g.dFmin, before.dFmin);
        EXPECT_EQ(g.dFmax, before.dFmax);
        EXPECT_EQ(g.dAmplitude, before.dAmplitude);
        EXPECT_EQ(size, 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CheckTable,
    ::testing::Values(CheckCase {"good", {"1000.5", "1000000", "5", "1000"}, {}},
                      CheckCase {"equal_ends", {"5000", "5000", "5", "1000"}, {}},
                      CheckCase {"limits", {"0.01", "30000000", "12", "99999"}, {}},
                      CheckCase {"sweep_size_100000", {"1000", "2000", "5", "100000"}, {15}},
                      CheckCase {"amplitude_zero_two_points", {"1000", "2000", "0", "2"}, {}},
                      CheckCase {"several", {"1000,5", "x", "12.5", "1000"}, {7, 8, 14}},
                      CheckCase {
                          "everything_out_of_range", {"0.001", "40000000", "-1", "0"}, {11, 12, 14, 15}},
                      CheckCase {"sweep_size_not_a_number", {"1000", "2000", "5", "1e3"}, {15}},
                      CheckCase {"new_size_fmin_not_a_number", {"1 kHz", "1000000", "5", "5000"}, {7}},
                      CheckCase {"new_size_amplitude_out_of_range", {"1000", "1000000", "13", "500"}, {14}},
                      CheckCase {"new_size_ends_reversed", {"2000", "1000", "5", "200"}, {13}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputChecks, FieldsThatDoNotConvertKeepTheirValues)
{
    TGenerator g {1000, 1000000, 5};
    uint32_t size = 1000;
    // Fmin does not convert: its previous value is checked (and passes), so only the
    // syntax message of the field that does not convert is shown.
    EXPECT_EQ(CheckInputs({"1000,5", "2000", "5", "1000"}, g, size), std::vector<int> {7});
    // A field that did convert is not taken either while another check fails.
    EXPECT_EQ(g.dFmin, 1000);
    EXPECT_EQ(g.dFmax, 1000000);
    EXPECT_EQ(g.dAmplitude, 5);
    EXPECT_EQ(size, 1000u);
    CheckInputs({"1000", "2000", "1", "99999"}, g, size);
    EXPECT_EQ(g.dFmax, 2000);
    EXPECT_EQ(size, 99999u);
}

} // namespace
