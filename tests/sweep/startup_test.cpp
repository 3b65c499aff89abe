// The program's start against the simulated instrument library: the library's
// start before any form, detection and opening, the selection dialog, the
// language, the input checks and the closing of the handles.
#include "binding.h"
#include "forms.h"
#include "langdef.h"
#include "simmodel.h"
#include "test_clocks.h"
#include "test_pictures.h"

#include "vcl/dialogs.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>

#include <unistd.h>

namespace {

using quibrel::Form1;
using quibrel::MessageStrings;
using quibrel::SelectInstrument;
using quibrel_sim::Instrument;

using sweeptest::FastClock;

class Country : public vcl::RegionSeam {
public:
    int code = 1;
    int CountryCode() const override { return code; }
};

Instrument instrument(uint32_t product, const char* name, uint32_t serial)
{
    Instrument in;
    in.productId = product;
    in.name = name;
    in.serial = serial;
    return in;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        quibrel_sim::Reset();
        vcl::SetClock(&clock_);
        vcl::SetDialogService(&dialogs_);
        vcl::SetRegion(&country_);
    }

    void TearDown() override
    {
        delete Form1;
        delete quibrel::AboutBox;
        delete quibrel::LineariteBox;
        delete SelectInstrument;
        quibrel::AboutBox = nullptr;
        quibrel::LineariteBox = nullptr;
        SelectInstrument = nullptr;
        guard_.reset();
        vcl::SetClock(nullptr);
        vcl::SetDialogService(nullptr);
        vcl::SetRegion(nullptr);
        quibrel::LangDefEnglish();
    }

    // The program block's order: library, then the forms.
    void create(const std::vector<Instrument>& instruments)
    {
        quibrel_sim::SetInstruments(instruments);
        guard_.emplace();
        Form1 = new quibrel::TForm1(vcl::Application);
        Form1->DoCreate();
        quibrel::AboutBox = new quibrel::TAboutBox(vcl::Application);
        quibrel::LineariteBox = new quibrel::TLineariteBox(vcl::Application);
        SelectInstrument = new quibrel::TSelectInstrument(vcl::Application);
    }

    void show()
    {
        Form1->Show();
        Form1->FormActivate(Form1);
    }

    // The darkest grey a control shows on screen.
    static int darkest(vcl::TWinControl* c)
    {
        const QImage shot = c->Handle()->grab().toImage();
        int dark = 255;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                dark = std::min(dark, qGray(shot.pixel(x, y)));
        return dark;
    }

    // Answers the next selection dialog: the lines it shows are kept, then the
    // line `choice` is chosen with OK (-1: Cancel).
    void answerSelection(int choice)
    {
        QTimer::singleShot(0, [this, choice] {
            vcl::TRadioGroup* group = SelectInstrument->RadioGroup1;
            shownLines.clear();
            for (int i = 0; i < group->Items()->Count(); ++i)
                shownLines.push_back(group->Items()->Strings(i));
            preselected = group->ItemIndex();
            okEnabled = SelectInstrument->OkBtn->Enabled();
            // Enabled, or its caption drawn about as dark as that of Cancel, which is enabled.
            okLooksEnabled = SelectInstrument->OkBtn->Handle()->isEnabled()
                || darkest(SelectInstrument->OkBtn) < darkest(SelectInstrument->CancelBtn) + 64;
            if (choice < 0) {
                SelectInstrument->CancelBtn->Click();
                return;
            }
            group->SetItemIndex(choice);
            SelectInstrument->RadioGroup1Click(group);
            SelectInstrument->OkBtn->Click();
        });
    }

    std::vector<std::string> messages() const { return dialogs_.MessageTexts(); }
    uint32_t openSerial() const { return morvak_hw_device_get_serial_number(Form1->Model.hScp); }

    Country country_;
    std::vector<std::string> shownLines;
    int preselected = -2;
    bool okEnabled = false;
    bool okLooksEnabled = false; // as the window shows it
    vcl::TTestDialogResponder dialogs_;

private:
    FastClock clock_;
    std::optional<quibrel::LibraryGuard> guard_;
};

TEST_F(Startup, OneInstrumentIsFoundAndOpened)
{
    create({instrument(13, "QJ2", 10001)});
    // The library started before the forms, which call nothing while created.
    EXPECT_EQ(quibrel_sim::CallLog(), std::vector<std::string> {"morvak_hw_init()"});
    show();
    const std::vector<std::string> expected {
        "morvak_hw_init()",
        "morvak_hw_network_set_auto_detect_enabled(true)",
        "morvak_hw_devicelist_update()",
        "morvak_hw_devicelist_get_count()",
        "morvak_hw_devicelist_get_item_by_index(0)",
        "morvak_hw_devicelistitem_get_product_id(1)",
        "morvak_hw_devicelistitem_get_name(1,null,0)",
        "morvak_hw_devicelistitem_get_name(1,buf,4)",
        "morvak_hw_devicelistitem_get_serial_number(1)",
        "morvak_hw_devicelistitem_can_open(1,2)",
        "morvak_hw_devicelistitem_can_open(1,1)",
        "morvak_hw_devicelistitem_has_server(1)",
        "morvak_hw_object_close(1)",
        "morvak_hw_devicelist_get_item_by_index(0)",
        "morvak_hw_devicelistitem_open_oscilloscope(2)",
        "morvak_hw_devicelistitem_open_generator(2)",
        "morvak_hw_object_close(2)",
        "morvak_hw_oscilloscope_channel_get_ranges(3,0,null,0)",
        "morvak_hw_oscilloscope_channel_get_ranges(3,0,buf,9)",
        "morvak_hw_device_get_name(3,null,0)",
        "morvak_hw_device_get_name(3,buf,4)",
        "morvak_hw_device_get_serial_number(3)",
    };
    EXPECT_EQ(quibrel_sim::CallLog(), expected);
    EXPECT_EQ(Form1->Caption(), "Automatic Bode diagram generator  QJ2 SN# 10001");
    EXPECT_FALSE(Form1->SearchInstrumentsButton->Visible());
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_EQ(Form1->Model.hScp, 3u);
    EXPECT_EQ(Form1->Model.hGen, 4u);
    EXPECT_EQ(Form1->nActiveInstrument, 0);
    EXPECT_EQ(Form1->Model.Sensitivities, (std::vector<double> {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(Startup, NoInstrumentThenOneAppears)
{
    create({});
    show();
    EXPECT_EQ(messages(), std::vector<std::string> {"Hardware not found"});
    EXPECT_TRUE(Form1->SearchInstrumentsButton->Visible());
    EXPECT_FALSE(Form1->StartBtn->Enabled());
    EXPECT_EQ(Form1->Model.hScp, 0u);

    quibrel_sim::AddInstrument(instrument(22, "QJ6", 20002));
    Form1->SearchInstrumentsButton->Click();
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(openSerial(), 20002u);
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->SearchInstrumentsButton->Visible());
}

TEST_F(Startup, UnsupportedProductsAreSkipped)
{
    create({instrument(15, "QJ9", 1), instrument(22, "QJ6", 2)});
    show();
    EXPECT_EQ(Form1->nActiveInstrument, 1);
    EXPECT_EQ(openSerial(), 2u);
}

TEST_F(Startup, TwoInstrumentsOkOpensTheChosenOne)
{
    create({instrument(15, "QJ9", 1), instrument(13, "QJ2", 10001), instrument(18, "QP2", 3),
            instrument(35, "QW6", 40004)});
    answerSelection(1);
    show();
    EXPECT_EQ(shownLines, (std::vector<std::string> {"QJ2( 10001 )", "QW6( 40004 )"}));
    EXPECT_EQ(preselected, -1);
    EXPECT_EQ(Form1->nActiveInstrument, 3);
    EXPECT_EQ(openSerial(), 40004u);
    EXPECT_TRUE(messages().empty());

    // Searching again lists the open one as open and preselects it; choosing it
    // does nothing.
    answerSelection(1);
    Form1->SelectInstrBtnClick(nullptr);
    EXPECT_EQ(shownLines, (std::vector<std::string> {"QJ2( 10001 )", "QW6( 40004 )"}));
    EXPECT_EQ(preselected, 1);
    EXPECT_TRUE(okEnabled);
    EXPECT_EQ(openSerial(), 40004u);

    // Choosing the other one closes the open instrument first, generator first.
    const std::string closeGen = "morvak_hw_object_close(" + std::to_string(Form1->Model.hGen) + ")";
    const std::string closeScp = "morvak_hw_object_close(" + std::to_string(Form1->Model.hScp) + ")";
    quibrel_sim::ClearCallLog();
    answerSelection(0);
    Form1->SelectInstrBtnClick(nullptr);
    EXPECT_EQ(openSerial(), 10001u);
    const auto log = quibrel_sim::CallLog();
    const auto gen = std::find(log.begin(), log.end(), closeGen);
    const auto scp = std::find(log.begin(), log.end(), closeScp);
    ASSERT_NE(gen, log.end());
    ASSERT_NE(scp, log.end());
    EXPECT_LT(gen, scp);
}

TEST_F(Startup, TwoInstrumentsCancelOpensNone)
{
    create({instrument(13, "QJ2", 10001), instrument(22, "QJ6", 20002)});
    answerSelection(-1);
    show();
    EXPECT_FALSE(okEnabled);
    EXPECT_FALSE(okLooksEnabled);
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(Form1->Model.hGen, 0u);
    EXPECT_EQ(Form1->nActiveInstrument, -1);
    EXPECT_EQ(messages(), std::vector<std::string> {"Hardware not found"});
    EXPECT_FALSE(Form1->StartBtn->Enabled());
}

TEST_F(Startup, OscilloscopeWithoutGeneratorIsClosedAgain)
{
    Instrument half = instrument(13, "QJ2", 10001);
    half.generatorOpenFails = true;
    create({half});
    show();
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(Form1->Model.hGen, 0u);
    EXPECT_EQ(Form1->nActiveInstrument, -1);
    EXPECT_EQ(messages(), std::vector<std::string> {"Hardware not found"});
    const auto log = quibrel_sim::CallLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "morvak_hw_object_close(3)"), log.end());
    // Nothing holds the oscilloscope any more.
    const uint32_t item = morvak_hw_devicelist_get_item_by_index(0);
    EXPECT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    morvak_hw_object_close(item);
}

TEST_F(Startup, NetworkInstrumentIsOpenedOnlyWhenPicked)
{
    Instrument remote = instrument(13, "QJ2", 10001);
    remote.serverAddress = "192.168.1.20";
    remote.serverPort = 5025;
    create({remote});
    answerSelection(-1);
    show();
    EXPECT_EQ(shownLines, std::vector<std::string> {"QJ2( 10001 ) @ 192.168.1.20:5025"});
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(messages(), std::vector<std::string> {"Hardware not found"});

    answerSelection(0);
    Form1->SearchInstrumentsButton->Click();
    EXPECT_EQ(openSerial(), 10001u);
}

TEST_F(Startup, ClosingClosesGeneratorThenOscilloscope)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    quibrel_sim::ClearCallLog();
    vcl::TCloseAction action = vcl::caNone;
    Form1->FormClose(Form1, action);
    EXPECT_EQ(action, vcl::caFree);
    EXPECT_TRUE(Form1->bTerminating);
    EXPECT_EQ(quibrel_sim::CallLog(),
              (std::vector<std::string> {"morvak_hw_object_close(4)", "morvak_hw_object_close(3)"}));
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(Form1->Model.hGen, 0u);
    EXPECT_EQ(Form1->nActiveInstrument, -1);
    // A terminating form searches no more.
    quibrel_sim::ClearCallLog();
    Form1->FormShow(Form1);
    EXPECT_TRUE(quibrel_sim::CallLog().empty());
}

TEST_F(Startup, AboutBoxNamesProgramInstrumentAndLibrary)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    std::vector<std::string> texts;
    QTimer::singleShot(0, [&] {
        const quibrel::TAboutBox* box = quibrel::AboutBox;
        texts = {box->TitleLabel->Caption(), box->VersionLabel->Caption(), box->BasedOnLabel1->Caption(),
                 box->BasedOnLabel2->Caption()};
        box->OKBtn->Click();
    });
    Form1->AboutBtn->Click();
    EXPECT_EQ(texts,
              (std::vector<std::string> {"Automatic Bode diagram generator", "version 1.7.2", "QJ2 ( 10001 )",
                                         "LibMorvak version: 1.0.0.7"}));
}

// The About box shows every text whole inside its window and a program
// icon, and Enter or Escape closes it as its OK button does.
TEST_F(Startup, AboutBoxShowsItsWholeTextAnIconAndClosesFromTheKeyboard)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        bool whole = false, icon = false;
        QTimer::singleShot(0, [&] {
            quibrel::TAboutBox* box = quibrel::AboutBox;
            whole = true;
            for (const vcl::TLabel* l :
                 {box->TitleLabel, box->VersionLabel, box->NoticeLabel, box->WebSiteLabel1,
                  box->WebsiteLabel2, box->BasedOnLabel1, box->BasedOnLabel2}) {
                QFontMetrics fm(l->Font()->ToQFont());
                const int right = l->Left() + fm.horizontalAdvance(QString::fromStdString(l->Caption()));
                if (right > box->ClientWidth()) {
                    ADD_FAILURE() << l->Caption() << " ends at " << right << " of " << box->ClientWidth();
                    whole = false;
                }
            }
            const vcl::TBitmap* picture = box->ProgramIcon->Picture()->Bitmap();
            icon = !picture->Empty() && picture->Width() >= 32;
            QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(box->Handle(), &e);
            // Not closed by the key: close it so that the test goes on.
            if (box->ModalResult() == vcl::mrNone)
                box->SetModalResult(vcl::mrAbort);
        });
        Form1->AboutBtn->Click();
        EXPECT_TRUE(whole);
        EXPECT_TRUE(icon);
        // Closed as by its OK button (whose handler closes the box), not by the test.
        EXPECT_NE(quibrel::AboutBox->ModalResult(), vcl::mrAbort) << key;
    }
}

// At the minimum width the button bar holds every control without overlap,
// in its order, and each speed button's caption fits inside it.
TEST_F(Startup, ButtonBarFitsTheMinimumWidth)
{
    for (const int country : {1, 31}) {
        SCOPED_TRACE(country);
        country_.code = country;
        create({instrument(13, "QJ2", 10001)});
        Form1->SetWidth(880);
        show();
        const std::vector<const vcl::TControl*> row {
            Form1->SetSweepSize,   Form1->SweepSizeUnit, Form1->StartBtn,         Form1->PauseBtn,
            Form1->StopBtn,        Form1->LinLogBtn,     Form1->InterpolationBtn, Form1->CursorsBtn,
            Form1->CursorsLockBtn, Form1->WinSetBtn,     Form1->CheckBoxGain,     Form1->Savebtn,
            Form1->AboutBtn};
        for (std::size_t i = 1; i < row.size(); ++i)
            EXPECT_LE(row[i - 1]->Left() + row[i - 1]->Width(), row[i]->Left()) << row[i]->Name();
        EXPECT_LE(Form1->AboutBtn->Left() + Form1->AboutBtn->Width(), Form1->ButtonBar->ClientWidth());
        for (const vcl::TSpeedButton* b :
             {Form1->StartBtn, Form1->PauseBtn, Form1->StopBtn, Form1->LinLogBtn, Form1->InterpolationBtn,
              Form1->CursorsBtn, Form1->CursorsLockBtn, Form1->WinSetBtn, Form1->Savebtn, Form1->AboutBtn}) {
            QFontMetrics fm(b->Font()->ToQFont());
            EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(b->Caption())) + 4, b->Width())
                << b->Caption();
        }
        TearDown();
        SetUp();
    }
}

struct LanguageCase {
    int country;
    std::vector<std::string> texts; // title, sweep size, unit, check box, readout, cancel, hint
};

class Language : public Startup, public ::testing::WithParamInterface<LanguageCase> { };

TEST_P(Language, TextsFollowTheCountry)
{
    country_.code = GetParam().country;
    create({});
    show();
    const std::vector<std::string> texts {vcl::Application->Title(),
                                          Form1->SweepSize->Caption(),
                                          Form1->SweepSizeUnit->Caption(),
                                          Form1->CheckBoxGain->Caption(),
                                          Form1->ReadoutBar->GetReadoutString(display::riMisc),
                                          SelectInstrument->CancelBtn->Caption(),
                                          Form1->SetFmin->Hint(),
                                          messages().at(0)};
    EXPECT_EQ(texts, GetParam().texts);
    EXPECT_EQ(Form1->SearchInstrumentsButton->Caption(), "Search Instruments");
}

// At the form's minimum width, with the cursor table taking its share, the six readouts with the
// longest texts a sweep writes stand apart from each other and inside the bar.
TEST_P(Language, ReadoutsFitAtTheMinimumWidth)
{
    country_.code = GetParam().country;
    create({instrument(13, "QJ2", 10001)});
    show();
    Form1->SetBounds(0, 0, 880, 704);
    ASSERT_EQ(Form1->Width(), 880);
    quibrel::TBode& bode = Form1->Model.Bode;
    bode.nIndiceDerniereMesure = 0;
    bode.dLogGain[0] = -100.123;
    bode.dRadPhase[0] = -12 * std::numbers::pi;
    Form1->Model.LastPoint.max1 = Form1->Model.LastPoint.max2 = 49.99995;
    Form1->Model.LastPoint.min1 = Form1->Model.LastPoint.min2 = -49.99995;
    Form1->UpdateReadouts(999999.0, 999999000.0, true);
    const display::TScopeReadoutBar* bar = Form1->ReadoutBar;
    const std::vector<const vcl::TLabel*> labels {bar->RecLen, bar->SampleFreq, bar->TrigSource,
                                                  bar->Math,   bar->Averaging,  bar->Misc};
    // Without the cursor table and with it, which narrows the bar to 628 pixels.
    for (bool cursors : {false, true}) {
        Form1->CursorsBtn->SetDown(cursors);
        Form1->CursorsBtn->Click();
        ASSERT_EQ(Form1->CursorReadoutPanel->Visible(), cursors);
        for (const vcl::TLabel* l : labels) {
            SCOPED_TRACE(l->Caption() + (cursors ? " with cursors" : ""));
            // The label as wide as its text.
            EXPECT_GE(
                l->Width(),
                QFontMetrics(l->Font()->ToQFont()).horizontalAdvance(QString::fromStdString(l->Caption())));
            EXPECT_GE(l->Left(), 0);
            EXPECT_LE(l->Left() + l->Width(), bar->Width());
            for (const vcl::TLabel* other : labels) {
                if (other == l)
                    continue;
                const bool apart = l->Left() + l->Width() <= other->Left()
                    || other->Left() + other->Width() <= l->Left() || l->Top() + l->Height() <= other->Top()
                    || other->Top() + other->Height() <= l->Top();
                EXPECT_TRUE(apart) << "runs into " << other->Caption();
            }
        }
    }
}

// Hovering the text of the sweep-size box shows hint 3 in the status bar, as its label does.
TEST_P(Language, HoveringTheSweepSizeBoxShowsItsHint)
{
    country_.code = GetParam().country;
    create({instrument(13, "QJ2", 10001)});
    show();
    const std::string hint = quibrel::HintStrings[3].substr(quibrel::HintStrings[3].find('|') + 1);
    QLineEdit* edit = static_cast<QComboBox*>(Form1->SetSweepSize->Handle())->lineEdit();
    ASSERT_NE(edit, nullptr);
    QMouseEvent move(QEvent::MouseMove, QPointF(4, 4), QPointF(edit->mapToGlobal(QPoint(4, 4))), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &move);
    EXPECT_EQ(Form1->StatusBar1->Panels()->Items(1)->Text(), hint);
}

// Saving over an earlier file: the dialog's title, its file type and the question come from the
// tables, and so do the texts Qt's own dialog shows.
TEST_P(Language, SaveAsksInTheLanguage)
{
    country_.code = GetParam().country;
    const bool dutch = country_.code == 31;
    create({instrument(13, "QJ2", 10001)});
    show();
    const std::filesystem::path earlier = std::filesystem::temp_directory_path()
        / ("quibrel-save-language-" + std::to_string(::getpid()) + ".csv");
    std::ofstream(earlier) << "earlier\n";
    dialogs_.fileAnswers.push_back(earlier.string());
    dialogs_.messageAnswers.push_back(vcl::IDNO);
    Form1->Savebtn->Click();
    std::filesystem::remove(earlier);
    ASSERT_EQ(dialogs_.shown.size(), 3u); // the dialog, the question, the dialog again (cancelled)
    EXPECT_EQ(dialogs_.shown[0].caption, dutch ? "Opslaan als" : "Save As");
    EXPECT_EQ(Form1->SaveDialog1->Filter(),
              dutch ? "Kommagescheiden waarden (*.csv)|*.csv" : "Comma Separated Values (*.csv)|*.csv");
    EXPECT_EQ(dialogs_.shown[1].text,
              earlier.string()
                  + (dutch ? " bestaat al.\nWilt u het vervangen?"
                           : " already exists.\nDo you want to replace it?"));
    EXPECT_EQ(dialogs_.shown[1].caption, dutch ? "Opslaan als bevestigen" : "Confirm Save As");
    // Qt's own texts of the dialog and of the buttons of the question.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "File &name:").toStdString(),
              dutch ? "Bestands&naam:" : "File &name:");
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Date Modified").toStdString(),
              dutch ? "Gewijzigd op" : "Date Modified");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(),
              dutch ? "Annuleren" : "Cancel");
    vcl::SetDialogTexts({});
}

INSTANTIATE_TEST_SUITE_P(
    Countries, Language,
    ::testing::Values(
        LanguageCase {31,
                      {"Automatische Bodediagram-generator", "Sweep-lengte", "punten", "Gain logarithmisch",
                       "Uuit: ", "Annuleren", "Minimum frequentie|Stel de minimum frequentie van de sweep in",
                       "Hardware niet gevonden"}},
        LanguageCase {1,
                      {"Automatic Bode diagram generator", "Sweep size", "points", "Gain logarithmic",
                       "Uout: ", "Cancel", "Minimum frequency|Set the minimum sweep frequency",
                       "Hardware not found"}}));

struct BadInput {
    const char* name;
    const char* fmin;
    const char* fmax;
    const char* amplitude;
    const char* sweepSize;
    std::vector<int> entries;
};

class InputChecks : public Startup, public ::testing::WithParamInterface<BadInput> { };

TEST_P(InputChecks, MessagesInOrderAndNoGeneratorCall)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    const BadInput& in = GetParam();
    Form1->SetFmin->SetText(in.fmin);
    Form1->SetFmax->SetText(in.fmax);
    Form1->SetAmpl->SetText(in.amplitude);
    Form1->SetSweepSize->SetText(in.sweepSize);
    quibrel_sim::ClearCallLog();
    EXPECT_FALSE(Form1->TesterSyntaxe());
    std::vector<std::string> expected;
    for (int entry : in.entries)
        expected.push_back(MessageStrings[static_cast<std::size_t>(entry)]);
    EXPECT_EQ(messages(), expected);
    for (const std::string& name : quibrel_sim::CallNames())
        EXPECT_EQ(name.find("morvak_hw_generator"), std::string::npos) << name;
    EXPECT_EQ(Form1->Model.dwSweepSize, 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputChecks,
    ::testing::Values(BadInput {"decimal_comma", "1000,5", "1000000", "5", "1000", {7}},
                      BadInput {"fmin_2MHz", "2e6", "3e6", "5", "1000", {11}},
                      BadInput {"fmax_30000001", "1000", "30000001", "5", "1000", {12}},
                      BadInput {"fmin_above_fmax", "5000", "4000", "5", "1000", {13}},
                      BadInput {"amplitude_12_01", "1000", "1000000", "12.01", "1000", {14}},
                      BadInput {"sweep_size_0", "1000", "1000000", "5", "0", {15}},
                      BadInput {"sweep_size_1", "1000", "1000000", "5", "1", {15}},
                      BadInput {"sweep_size_100000", "1000", "1000000", "5", "100000", {15}},
                      BadInput {"sweep_size_100001", "1000", "1000000", "5", "100001", {15}},
                      BadInput {"several", "x", "y", "13", "1", {7, 8, 14, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

// Equal ends pass the check also on a linear axis, and also where the
// generator makes them one frequency.
// The sweep size is read with a plain conversion of what the user typed: the
// box does not complete "1" to "100" or "50" to "500".
TEST_F(Startup, SweepSizeBoxKeepsWhatIsTyped)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    QLineEdit* edit = static_cast<QComboBox*>(Form1->SetSweepSize->Handle())->lineEdit();
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QCoreApplication::processEvents();
    for (const std::string typed : {"1", "50"}) {
        edit->clear();
        for (const char c : typed) {
            QKeyEvent e(QEvent::KeyPress, Qt::Key_0 + (c - '0'), Qt::NoModifier, QString(QChar(c)));
            QCoreApplication::sendEvent(edit, &e);
        }
        EXPECT_EQ(Form1->SetSweepSize->Text(), typed);
    }
}

TEST_F(Startup, LinearSweepWithEqualEndsPasses)
{
    Instrument coarse = instrument(13, "QJ2", 10001);
    coarse.frequencyStep = 1000;
    create({coarse});
    show();
    Form1->LinLogBtn->SetDown(false);
    for (const char* fmax : {"1000", "1300"}) {
        Form1->SetFmin->SetText("1000");
        Form1->SetFmax->SetText(fmax);
        EXPECT_TRUE(Form1->TesterSyntaxe()) << fmax;
    }
    EXPECT_TRUE(messages().empty());
}

} // namespace

namespace {

// Pixels of the form's picture inside a windowed control, its left `skip` columns left out,
// that pass `test`.
template <class Test>
int pixelsIn(const QImage& shot, const vcl::TWinControl* c, int skip, Test test)
{
    const QPoint origin = c->Handle()->mapTo(Form1->Handle(), QPoint(0, 0));
    int count = 0;
    for (int y = 0; y < c->Height(); ++y)
        for (int x = skip; x < c->Width(); ++x)
            count += test(shot.pixel(origin.x() + x, origin.y() + y)) ? 1 : 0;
    return count;
}

TEST_F(Startup, HintsReachTheStatusBarAndTheFormDrawsThemAndTheBodePanels)
{
    create({instrument(13, "QJ2", 10001)});
    show();
    vcl::Application->ProcessMessages();
    const QImage before = Form1->Handle()->grab().toImage();
    vcl::Application->SetHint("Set the minimum sweep frequency");
    EXPECT_EQ(Form1->StatusBar1->Panels()->Items(1)->Text(), "Set the minimum sweep frequency");
    EXPECT_EQ(Form1->StatusBar1->Panels()->Items(0)->Width(), 150);

    // Left in the build tree's artefact folder for people to look at.
    vcl::Application->ProcessMessages();
    const QImage shot = Form1->Handle()->grab().toImage();
    EXPECT_EQ(shot.width(), 1050);
    EXPECT_FALSE(test::SavePicture(shot, "quibrel_main").isEmpty());

    // The hint is written in the second panel of the status bar, past the first one's 150
    // pixels (the text is smoothed: count the dark pixels).
    const auto dark = [](QRgb p) { return qGray(p) < 100; };
    const vcl::TStatusBar* bar = Form1->StatusBar1;
    EXPECT_GT(pixelsIn(shot, bar, 152, dark), 40);
    EXPECT_EQ(pixelsIn(before, bar, 152, dark), 0) << "nothing in the second panel before the hint";
    // Each Bode panel is a black face with the grey dotted grid, and before any sweep its
    // first trace lies flat on the middle row in that trace's colour.
    for (const display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
        const display::TGraphDisplay* screen = d->Screen;
        const auto is = [](vcl::TColor colour) {
            return [colour](QRgb p) { return vcl::QColorToColor(QColor(p)) == colour; };
        };
        const int area = screen->Width() * screen->Height();
        EXPECT_GT(pixelsIn(shot, screen, 0, is(d->clBackColor())), area * 8 / 10);
        EXPECT_GT(pixelsIn(shot, screen, 0, is(d->clGridColor())), 100);
        EXPECT_EQ(d->clBackColor(), vcl::clBlack);

        const QPoint origin = screen->Handle()->mapTo(Form1->Handle(), QPoint(0, 0));
        const auto colourAt = [&](int x, int y) {
            return vcl::QColorToColor(QColor(shot.pixel(origin.x() + x, origin.y() + y)));
        };
        // The trace is drawn exclusive-or over the panel (so that it can be taken off again):
        // where it crosses a grid dot, the two colours mix that way.
        const vcl::TColor trace = d->clChColor(1);
        const int middle = screen->Height() / 2 - 1;
        int onTrace = 0;
        for (int x = 1; x <= screen->Width() - 3; ++x) { // the trace's columns
            const vcl::TColor c = colourAt(x, middle);
            onTrace += c == trace ? 1 : 0;
            EXPECT_TRUE(c == trace || c == (trace ^ d->clGridColor()))
                << "column " << x << std::hex << " " << c;
        }
        EXPECT_GT(onTrace, screen->Width() * 3 / 4);
        EXPECT_NE(colourAt(screen->Width() / 3, middle - 3), trace) << "one row only";
    }
}

// The first paint shows the layout with every control at its real size, at
// the default width and at the minimum width, in English and in Dutch: the
// zoom scroll bar 2 pixels below the lower Bode display and inside the Bode
// panel, the unit panels as high as the readout bar, and every input label
// whole beside its field.
TEST_F(Startup, FirstLayoutShowsTheScrollBarAndWholeLabels)
{
    struct Case {
        const char* name;
        int width;
        int country;
    };
    const Case cases[] = {{"default_english", 0, 1},
                          {"default_dutch", 0, 31},
                          {"minimum_dutch", 880, 31},
                          {"minimum_english", 880, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        country_.code = k.country;
        create({instrument(13, "QJ2", 10001)});
        if (k.width)
            Form1->SetWidth(k.width);
        show();
        vcl::Application->ProcessMessages();
        const QImage shot = Form1->Handle()->grab().toImage();
        test::SavePicture(shot, QString("quibrel_first_layout_") + k.name);
        EXPECT_EQ(Form1->ClientWidth(), k.width ? k.width : 1050);

        const vcl::TWinControl* panel = Form1->BodePanel;
        const display::TSizableScrollBar* bar = Form1->RecView;
        EXPECT_EQ(bar->Top(), Form1->BodeDisplay2->Top() + Form1->BodeDisplay2->Height() + 2);
        EXPECT_LE(bar->Top() + bar->Height(), panel->ClientHeight());
        EXPECT_EQ(Form1->BodeGainUnit1->Height(), Form1->ReadoutBar->Height());
        // The scroll bar is painted where it lies: its face, not the black panel.
        const auto notBlack = [](QRgb p) { return qGray(p) > 60; };
        EXPECT_GT(pixelsIn(shot, bar, 0, notBlack), bar->Width() * bar->Height() / 2);

        // Each label ends before the field beside it.
        const std::pair<const vcl::TControl*, const vcl::TControl*> pairs[]
            = {{Form1->Fmin, Form1->SetFmin},
               {Form1->Fmax, Form1->SetFmax},
               {Form1->Ampl, Form1->SetAmpl},
               {Form1->SweepSize, Form1->SetSweepSize}};
        for (const auto& [label, field] : pairs) {
            const auto* l = static_cast<const vcl::TLabel*>(label);
            QFontMetrics fm(l->Font()->ToQFont());
            EXPECT_LE(l->Left() + fm.horizontalAdvance(QString::fromStdString(l->Caption())), field->Left())
                << l->Caption();
        }
        TearDown();
        SetUp();
    }
}

} // namespace
