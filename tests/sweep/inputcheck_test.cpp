// The input checks as a pure function: which messages, in which order, and
// what each check leaves in the request.
#include "inputcheck.h"
#include "langdef.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using quibrel::CheckInputs;
using quibrel::InputTexts;
using quibrel::TGenerator;

struct CheckCase {
    const char* name;
    InputTexts texts;
    std::vector<int> messages;
};

class CheckTable : public ::testing::TestWithParam<CheckCase> { };

TEST_P(CheckTable, MessagesInOrder)
{
    TGenerator g {1000, 1000000, 5};
    uint32_t size = 1000;
    EXPECT_EQ(CheckInputs(GetParam().texts, g, size), GetParam().messages);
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
                      CheckCase {"sweep_size_not_a_number", {"1000", "2000", "5", "1e3"}, {15}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputChecks, FieldsThatDoNotConvertKeepTheirValues)
{
    TGenerator g {1000, 1000000, 5};
    uint32_t size = 1000;
    CheckInputs({"1000,5", "2000", "x", "0"}, g, size);
    EXPECT_EQ(g.dFmin, 1000);
    EXPECT_EQ(g.dFmax, 2000);
    EXPECT_EQ(g.dAmplitude, 5);
    EXPECT_EQ(size, 1000u); // a refused size changes nothing
    CheckInputs({"1000", "2000", "1", "99999"}, g, size);
    EXPECT_EQ(size, 99999u);
}

} // namespace
