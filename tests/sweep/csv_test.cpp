// The sweep's CSV file: numbers, header bytes, line ends, the suffix, the
// replace-through-rename write, and the Save button over the main form.
#include "binding.h"
#include "csvfile.h"
#include "forms.h"
#include "simmodel.h"

#include "vcl/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace {

using namespace quibrel;
namespace fs = std::filesystem;

// Exercises the CSV output from the inside out: the number, text and file name functions alone,
// then WriteFileReplacing on a real folder, then the Save button of a live main form. CsvWrite
// gives each test an empty folder of its own; SaveButton extends it with the simulated instrument,
// the library guard, the form and a responder whose queued answers stand in for the user. Answers
// have to be queued before the click that consumes them. Files are read back in binary, so that
// line ends are compared byte for byte.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Four lines ending in CR LF; the degree sign is the single byte B0, where UTF-8 would need two.
// The backslash after it also ends the hex escape, which would otherwise swallow any following hex
// digits.
const std::string kHeader
    = "Bode\r\nn,f,G,G,phi,phi\r\n ,Hz,dB, ,rad,\xB0\r\nindex,frequency,gain,gain,phase,phase\r\n";

struct NumberCase {
    double value;
    const char* text;
};

class CsvNumberTest : public ::testing::TestWithParam<NumberCase> { };

TEST_P(CsvNumberTest, FixedPointWithFourteenDecimals)
{
    EXPECT_EQ(CsvNumber(GetParam().value), GetParam().text);
}

// -6.020599913279624 has fifteen decimals, so its last digit, 4, is rounded away; NaN has no
// digits and becomes the word NAN.
INSTANTIATE_TEST_SUITE_P(Values, CsvNumberTest,
                         ::testing::Values(NumberCase {1000, "1000.00000000000000"},
                                           NumberCase {-6.020599913279624, "-6.02059991327962"},
                                           NumberCase {0.5, "0.50000000000000"},
                                           NumberCase {0, "0.00000000000000"},
                                           NumberCase {std::numeric_limits<double>::quiet_NaN(), "NAN"}));

TEST(CsvText, HeaderAndOneLinePerPoint)
{
    auto sweep = std::make_unique<TSweep>();
    auto bode = std::make_unique<TBode>();
    // The index names the last point, inclusive, so -1 means no point and 1 below means two lines.
    EXPECT_EQ(BodeCsvText(*sweep, *bode, -1), kHeader);

    // Results are assigned in another order than the file's columns, which are frequency, gain in
    // dB, linear gain, phase in radians, phase in degrees.
    sweep->dFrequency[0] = 1000;
    bode->dLinGain[0] = 0.5;
    bode->dLogGain[0] = -6.020599913279624;
    bode->dRadPhase[0] = -1;
    bode->dDegPhase[0] = -57.29577951308232;
    sweep->dFrequency[1] = 2000;
    EXPECT_EQ(BodeCsvText(*sweep, *bode, 1),
              kHeader
                  + "0,1000.00000000000000,-6.02059991327962,0.50000000000000,-1.00000000000000,-57."
                    "29577951308232\r\n"
                    "1,2000.00000000000000,0.00000000000000,0.00000000000000,0.00000000000000,"
                    "0.00000000000000\r\n");
    // An index beyond the arrays stops at their end.
    const std::string all = BodeCsvText(*sweep, *bode, 200000);
    // The entries never assigned hold 0, not NaN, so each still gets a line: four header lines
    // plus one per array entry.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4 + static_cast<long>(kPlanLength));
}

struct NameCase {
    const char* chosen;
    const char* final;
};

class CsvNameTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(CsvNameTest, ExtensionBecomesCsv)
{
    EXPECT_EQ(CsvFileName(GetParam().chosen), GetParam().final);
}

// In the last row the only dot belongs to the folder, so .csv is appended to c and nothing is cut;
// a name that already ends in .csv comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Names, CsvNameTest,
                         ::testing::Values(NameCase {"/tmp/result.txt", "/tmp/result.csv"},
                                           NameCase {"/tmp/result", "/tmp/result.csv"},
                                           NameCase {"/tmp/résumé 1.csv", "/tmp/résumé 1.csv"},
                                           NameCase {"/tmp/a.b/c", "/tmp/a.b/c.csv"}));

class CsvWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("quibrel_csv_" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, since tests count the
        // folder's entries.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(CsvWrite, ReplacesTheWholeFileAndLeavesNoTemporary)
{
    const fs::path target = dir / "a.csv";
    std::string error;
    ASSERT_TRUE(WriteFileReplacing(target.string(), "old", error)) << error;
    ASSERT_TRUE(WriteFileReplacing(target.string(), "new text", error)) << error;
    EXPECT_EQ(readFile(target), "new text");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A folder that cannot take the file (here: one that does not exist, which
// holds also for a user who may write anywhere).
TEST_F(CsvWrite, UnwritableFolderGivesAReasonAndNoFile)
{
    std::string error;
    EXPECT_FALSE(WriteFileReplacing((dir / "missing" / "a.csv").string(), "x", error));
    EXPECT_NE(error.find("a.csv"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

// A point without a measurement (timed out, or its ranges never settled) carries no numbers:
// it is left out, so that every line of the file is an index and five numbers.
TEST(CsvText, PointsWithoutAMeasurementAreLeftOut)
{
    auto sweep = std::make_unique<TSweep>();
    auto bode = std::make_unique<TBode>();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < 3; ++i) {
        sweep->dFrequency[i] = 1000.0 * static_cast<double>(i + 1);
        bode->dLinGain[i] = 0.5;
    }
    bode->dLogGain[1] = bode->dLinGain[1] = bode->dRadPhase[1] = bode->dDegPhase[1] = nan;
    // One NaN among the results is enough to drop the line: point 2 keeps its linear gain of 0.5
    // and is still left out.
    bode->dDegPhase[2] = nan;
    const std::string text = BodeCsvText(*sweep, *bode, 2);
    EXPECT_EQ(text,
              kHeader
                  + "0,1000.00000000000000,0.00000000000000,0.50000000000000,0.00000000000000,"
                    "0.00000000000000\r\n");
}

// Answers as the test says and keeps the name each save dialog opened at.
struct SaveResponder : vcl::TTestDialogResponder {
    std::vector<std::string> offered;
    std::optional<vcl::String> ChooseSaveFileName(const vcl::TSaveDialog& dialog) override
    {
        // Recorded before the base class answers, so it is the name the dialog opened with and not
        // the one chosen.
        offered.push_back(dialog.FileName());
        return TTestDialogResponder::ChooseSaveFileName(dialog);
    }
};

// The Save button over the main form, with the dialogs answered by the test.
class SaveButton : public CsvWrite {
protected:
    void SetUp() override
    {
        CsvWrite::SetUp();
        quibrel_sim::Reset();
        vcl::SetDialogService(&dialogs);
        quibrel_sim::SetInstruments({quibrel_sim::Instrument {}});
        guard_.emplace();
        Form1 = new TForm1(vcl::Application);
        Form1->DoCreate();
        Form1->Show();
        Form1->FormActivate(Form1);
    }
    void TearDown() override
    {
        // The form goes first, while the guard and the dialog service it was set up under are
        // still in place.
        delete Form1;
        guard_.reset();
        vcl::SetDialogService(nullptr);
        CsvWrite::TearDown();
    }
    void save(const fs::path& name)
    {
        dialogs.fileAnswers.push_back(name.string());
        // The click returns after the file is written, or the message shown, so tests can look
        // right away.
        Form1->Savebtn->Click();
    }
    void sweep(int points)
    {
        Form1->SetFmin->SetText("1000");
        Form1->SetFmax->SetText("10000");
        Form1->SetAmpl->SetText("1");
        Form1->SetSweepSize->SetText(std::to_string(points));
        Form1->StartBtn->Click();
    }
    SaveResponder dialogs;

private:
    std::optional<LibraryGuard> guard_;
};

// Before any sweep: the header and the point line of index 0, the preliminary
// plan's first frequency with all results 0.
TEST_F(SaveButton, BeforeAnySweepTheHeaderAndPointZero)
{
    save(dir / "empty.txt");
    EXPECT_EQ(readFile(dir / "empty.csv"),
              kHeader
                  + "0,1000.00000000000000,0.00000000000000,0.00000000000000,0.00000000000000,"
                    "0.00000000000000\r\n");
    EXPECT_FALSE(fs::exists(dir / "empty.txt"));
}

TEST_F(SaveButton, AfterASweepEveryPointAndTheQuestionBeforeReplacing)
{
    sweep(100);
    ASSERT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 99);
    save(dir / "run");
    const std::string text = readFile(dir / "run.csv");
    EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 104);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 104);
    EXPECT_NE(text.find("\r\n99,10000.00000000000000,"), std::string::npos);

    // "No" keeps the file and returns to the dialog, at that name, for another
    // one; "Yes" replaces it.
    Form1->SetSweepSize->SetText("200");
    sweep(200);
    dialogs.shown.clear();
    dialogs.offered.clear();
    // Queue for one click: run.csv exists, so the question comes and gets No; the reopened dialog
    // then gets other.txt, which becomes other.csv and, being new, raises no question.
    dialogs.messageAnswers.push_back(vcl::IDNO);
    dialogs.fileAnswers.push_back((dir / "run.csv").string());
    dialogs.fileAnswers.push_back((dir / "other.txt").string());
    Form1->Savebtn->Click();
    EXPECT_EQ(readFile(dir / "run.csv"), text);
    ASSERT_EQ(dialogs.shown.size(), 3u);
    EXPECT_EQ(dialogs.shown[0].kind, "save");
    EXPECT_EQ(dialogs.shown[1].kind, "message");
    EXPECT_EQ(dialogs.shown[2].kind, "save");
    // The first name is empty although run was saved before: a new click does not start from the
    // last file, and only the reopened dialog keeps the refused name.
    EXPECT_EQ(dialogs.offered, (std::vector<std::string> {"", (dir / "run.csv").string()}));
    const std::string other = readFile(dir / "other.csv");
    EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 204);
    dialogs.messageAnswers.push_back(vcl::IDYES);
    save(dir / "run.csv");
    const std::string replaced = readFile(dir / "run.csv");
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), '\n'), 204);
}

TEST_F(SaveButton, UnwritableFolderGivesAMessage)
{
    save(dir / "missing" / "x.csv");
    ASSERT_EQ(dialogs.MessageTexts().size(), 1u);
    EXPECT_NE(dialogs.MessageTexts()[0].find("x.csv"), std::string::npos);
    // The absent folder is not created on the way, and no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

} // namespace
