// Quibrel's forms: the main form, the About box, the instrument selection
// dialog and the non-linearity dialog.
#pragma once

#include "detection.h"
#include "inputcheck.h"
#include "sweepmodel.h"

#include "compldis.h"
#include "readout.h"
#include "scrollbar.h"

#include "vcl/buttons.h"
#include "vcl/comctrls.h"
#include "vcl/dialogs.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/grids.h"
#include "vcl/stdctrls.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace quibrel {

class TSelectInstrument : public vcl::TForm {
public:
    explicit TSelectInstrument(vcl::TComponent* AOwner);
    ~TSelectInstrument() override;
    vcl::TRadioGroup* RadioGroup1;
    vcl::TButton* OkBtn;
    vcl::TButton* CancelBtn;

    void FormShow(vcl::TObject* Sender);
    void RadioGroup1Click(vcl::TObject* Sender);
    void OkBtnClick(vcl::TObject* Sender);
    void CancelBtnClick(vcl::TObject* Sender);
};

class TAboutBox : public vcl::TForm {
public:
    explicit TAboutBox(vcl::TComponent* AOwner);
    ~TAboutBox() override;
    vcl::TImage* ProgramIcon;
    vcl::TLabel* TitleLabel;
    vcl::TLabel* VersionLabel;
    vcl::TLabel* NoticeLabel;
    vcl::TLabel* WebSiteLabel1;
    vcl::TLabel* WebsiteLabel2;
    vcl::TLabel* BasedOnLabel1;
    vcl::TLabel* BasedOnLabel2;
    vcl::TLabel* BasedOnLabel3;
    vcl::TBevel* Bevel1;
    vcl::TButton* OKBtn;
    // The oscilloscope handle of the open instrument (0: none).
    uint32_t hScp = 0;

    void FormShow(vcl::TObject* Sender);
    void OKButtonClick(vcl::TObject* Sender);
};

inline constexpr const char* kProgramVersion = "1.7.2";

// The main form's caption while it holds no instrument.
inline constexpr const char* kNoInstrumentCaption = "frequency response";

// Height of the strip at the bottom of the main form that holds the scope views.
inline constexpr int kScopePanelHeight = 200;

// Width of the status bar's first panel (wider while its text needs it).
inline constexpr int kStatusPanelWidth = 150;

// The colours of the Bode curves and their units (TColor: blue in the high byte).
inline constexpr vcl::TColor kGainColour = 0xFF00FF, kPhaseColour = 0x0080FF, kRefGainColour = 0x800080,
                             kRefPhaseColour = 0x004080;

// Created at start, never shown: the sweep offers its choices through it.
class TLineariteBox : public vcl::TForm {
public:
    explicit TLineariteBox(vcl::TComponent* AOwner);
    ~TLineariteBox() override;
    vcl::TLabel* Label1;
    vcl::TRadioButton* rbRestart;
    vcl::TRadioButton* rbAbort;
    vcl::TRadioButton* rbContinue;
    vcl::TButton* Button1;

    void FormShow(vcl::TObject* Sender);
    void Button1Click(vcl::TObject* Sender);
};

// Where the cursors of a Bode display stand: sample numbers and volts.
struct CursorReading {
    int left = 0, right = 0;
    double leftVolts = 0, rightVolts = 0;
};
// What changed between two readings: the sample numbers, the volts.
struct CursorMoves {
    bool columns, rows;
};

// The main form: its controls, the views of the sweep and the buttons that
// drive it; the sweep itself is Model.
class TForm1 : public vcl::TForm, private SweepViews {
public:
    explicit TForm1(vcl::TComponent* AOwner);
    ~TForm1() override;

    // ---- controls
    vcl::TPanel* ButtonBar;
    vcl::TLabel *Fmin, *Fmax, *Ampl, *SweepSize;
    vcl::TEdit *SetFmin, *SetFmax, *SetAmpl;
    vcl::TLabel *FminUnit, *FmaxUnit, *AmplUnit, *SweepSizeUnit;
    vcl::TComboBox* SetSweepSize;
    vcl::TSpeedButton *StartBtn, *PauseBtn, *StopBtn, *LinLogBtn, *InterpolationBtn, *CursorsBtn,
        *CursorsLockBtn, *WinSetBtn, *Savebtn, *AboutBtn;
    vcl::TCheckBox *CheckBoxGain, *CheckBoxPhase;
    vcl::TButton *SelectInstrBtn, *SearchInstrumentsButton;
    vcl::TPanel* BodePanel;
    display::TSizableScrollBar* RecView;
    display::TCompleteDisplay *BodeDisplay1, *BodeDisplay2;
    display::TScopeReadoutBar* ReadoutBar;
    vcl::TPanel *BodeGainUnit1, *BodePhaseUnit1, *BodeGainUnit2, *BodePhaseUnit2;
    vcl::TPanel* ScopePanel;
    display::TCompleteDisplay *Scope, *ZoomScope;
    vcl::TPanel* DividerPanel;
    vcl::TPanel* CursorReadoutPanel;
    vcl::TStringGrid* CursorGrid;
    vcl::TStatusBar* StatusBar1;
    vcl::TSaveDialog* SaveDialog1;

    // ---- state
    // The sweep: its records, the open instrument and the engine.
    SweepModel Model {*this};
    bool bTerminating = false;
    int ScreenLayout = 2;
    bool bLogGain = true, bPhaseRad = true, bCursors = false, bLockedCursors = true, bShowRefs = false;
    int nActiveInstrument = -1;
    std::vector<TSuitableInstrument> SuitableInstruments;
    // Where gain and phase are drawn: chosen by the screen layout.
    display::TCompleteDisplay *GainDisplay = nullptr, *PhaseDisplay = nullptr;
    display::TVerticalAxis *GainAxis = nullptr, *PhaseAxis = nullptr;
    uint8_t byGainChannel = 1, byPhaseChannel = 1, byRefGainChannel = 2, byRefPhaseChannel = 2;

    // ---- handlers
    void FormCreate(vcl::TObject* Sender);
    void FormShow(vcl::TObject* Sender);
    void FormActivate(vcl::TObject* Sender);
    void FormClose(vcl::TObject* Sender, vcl::TCloseAction& Action);
    void AboutBtnClick(vcl::TObject* Sender);
    void StartBtnClick(vcl::TObject* Sender);
    void PauseBtnClick(vcl::TObject* Sender);
    void StopBtnClick(vcl::TObject* Sender);
    void SaveBtnClick(vcl::TObject* Sender);
    void CopyRefBtnClick(vcl::TObject* Sender);
    // The three answers of the non-linearity dialog.
    void LinearityRestart();
    void LinearityContinue();
    void LinearityAbort();
    void SearchInstrumentsButtonClick(vcl::TObject* Sender);
    void SelectInstrBtnClick(vcl::TObject* Sender);
    void DisplayHint(vcl::TObject* Sender);
    void FormResize(vcl::TObject* Sender);
    void WinSetBtnClick(vcl::TObject* Sender);
    void RecViewChange(vcl::TObject* Sender);
    void LinLogBtnClick(vcl::TObject* Sender);
    void InterpolationBtnClick(vcl::TObject* Sender);
    void CheckBoxGainClick(vcl::TObject* Sender);
    void CheckBoxPhaseClick(vcl::TObject* Sender);
    void CursorsBtnClick(vcl::TObject* Sender);
    void CursorsLockBtnClick(vcl::TObject* Sender);
    void BodeDisplay1CursorsChange(vcl::TObject* Sender);
    void BodeDisplay2CursorsChange(vcl::TObject* Sender);
    void CursorGridDrawCell(vcl::TObject* Sender, int ACol, int ARow, vcl::TRect Rect,
                            vcl::TGridDrawState State);

    // ---- operations
    void SetStrings();
    // Every check of the inputs; each failure shows its message. True when all pass.
    bool TesterSyntaxe();
    bool TesterSyntaxeSansMessage();
    void DetectSuitableInstruments();
    void FillInstrumentSelector();
    void OpenInstrument(int index);
    void CloseActiveInstrument();
    void TsjekLastStatus();

    // ---- views the sweep feeds after every point
    // During a run the views of a point are drawn at most once per this many
    // milliseconds (a screen shows no more); the last point of a sweep, the
    // point of a pause and the end of a sweep are drawn at once. 0: every point.
    vcl::DWORD nPointViewIntervalMs = 33;
    void ShowChannels();
    void ShowZoomedChannels();
    void PlotBodeGraph();
    void UpdateCursorGrid();
    void UpdateReadouts(double f, double fs, bool valid);
    // Applies ScreenLayout: which display shows gain and phase, which views show.
    void ApplyScreenLayout();

private:
    // The views of a point not drawn yet (the frame was not due): what they
    // read of it, kept until the next point or the end of the sweep draws.
    struct OwedPointViews {
        double f = 0, fs = 0;
        bool valid = false, linError = false;
        uint32_t index = 0;
        std::array<double, 2> sens {};
        PointResult last;
        std::vector<float> ch1, ch2;
    };
    std::optional<OwedPointViews> owedPointViews;
    vcl::DWORD lastPointViews = 0;
    // Set while owed views are drawn: the sample rate of that point.
    std::optional<double> pointSampleRate;
    void drawPointViews(double f, double fs, bool valid);
    void drawOwedPointViews();
    double viewSampleRate() const;
    // What the sweep shows while it runs.
    void RecordsTaken() override;
    void PointTimedOut() override;
    void PointStored(double f, double fs, bool valid) override;
    void SweepEnded(SweepEnd how) override;
    void CloseHeldBack() override;
    // The status panel's text (the first panel), widened to hold it.
    void showStatus(const std::string& text);

    // What the screen layout shows: one Bode display for both curves (layouts
    // 1 and 5), the scope view (1 to 3), the zoom view beside it (1 and 2).
    bool oneBodeDisplay() const { return ScreenLayout == 1 || ScreenLayout == 5; }
    bool showsScope() const { return ScreenLayout >= 1 && ScreenLayout <= 3; }
    bool showsZoomScope() const { return ScreenLayout == 1 || ScreenLayout == 2; }

    void createControls();
    void setUpDisplays();
    void setUpFrequencyAxes();
    // BodeDisplay2's frequency axis takes BodeDisplay1's range, zoom and scale.
    void copyFrequencyAxis();
    void placeButtonBar();
    void placeBesideBodePanels();
    bool bPlacingBodeDisplays = false; // FormResize places the Bode displays
    void showUnitCaptions();
    // The five curve plotters of the Bode plot.
    void PlotGainDecibel(bool interpolate);
    void PlotGainLinear(bool interpolate);
    void PlotRefGainLinear(bool interpolate);
    void PlotPhaseRadian(bool interpolate);
    void PlotPhaseDegree(bool interpolate);
    void plotCurve(display::TCompleteDisplay* d, uint8_t slot, const double* curve, int columns, double k,
                   double y0, bool interpolate);
    void plotRecords(display::TCompleteDisplay* d, int samples, bool interpolate);
    bool bInCursorGrid = false;
    // The horizontal cursor lines are placed on their displays' ranges once, when first shown.
    bool bCursorLinesPlaced = false;
    void placeHorizontalCursorLines();
    // Lines whose values the scale now puts off their panel go back to where they started.
    void keepHorizontalCursorLinesInside();
    // What each Bode display's cursors stood on at its last change notice.
    std::array<CursorReading, 2> lastCursorReadings {};
    void rememberCursorReadings();
    // What changed since the display's (0: BodeDisplay1) last notice; remembers the new values.
    CursorMoves cursorsMoved(int index);
    void chooseInstrument(bool fromSearchButton);
    void afterChoice(bool fromSearchButton);
    void message(int entry);
};

// The program's forms; each clears its pointer when it goes.
extern TForm1* Form1;
extern TAboutBox* AboutBox;
extern TLineariteBox* LineariteBox;
extern TSelectInstrument* SelectInstrument;

} // namespace quibrel
