/*
 * Builds the main form and its three dialogs in code and handles choosing, opening and closing the
 * instrument. The TForm1 constructor creates and wires the controls, FormCreate fills the model
 * and styles the displays, and FormShow sets the texts and starts the first search. A search runs
 * from DetectSuitableInstruments through OpensWithoutAsking or the selection dialog to
 * OpenInstrument, and afterChoice brings the caption and buttons in line. Model.hScp, Model.hGen
 * and nActiveInstrument together describe the held instrument and must change together.
 */
#include "forms.h"

#include "binding.h"
#include "langdef.h"

#include "global.h"

#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <algorithm>
#include <string>

namespace quibrel {

// Each form's destructor sets its pointer back to null, and the handlers below test the pointers
// before they use another form.
TForm1* Form1 = nullptr;
TAboutBox* AboutBox = nullptr;
TLineariteBox* LineariteBox = nullptr;
TSelectInstrument* SelectInstrument = nullptr;

namespace {

// The parent is also passed as owner, so by the VCL's rule it frees the control and callers keep
// plain pointers. SetBounds comes after SetParent because the coordinates refer to the parent's
// client area.
template <class T>
T* make(vcl::TWinControl* parent, const char* name, int left, int top, int width, int height)
{
    auto* c = new T(parent);
    c->SetName(name);
    c->SetParent(parent);
    c->SetBounds(left, top, width, height);
    return c;
}

vcl::TLabel* label(vcl::TWinControl* parent, const char* name, const char* caption, int left, int top,
                   int width = 60)
{
    auto* l = make<vcl::TLabel>(parent, name, left, top, width, 14);
    l->SetCaption(caption);
    return l;
}

// The width a text takes in a font.
int textWidth(const vcl::TFont* font, const std::string& text)
{
    // A canvas of its own takes over the font, so a text can be measured before its control has
    // been painted.
    vcl::TCanvas canvas;
    canvas.Font()->Assign(font);
    return canvas.TextWidth(text);
}

vcl::TSpeedButton* speedButton(vcl::TWinControl* parent, const char* name, const char* caption, int left,
                               int group, bool down)
{
    // A group number above 0 makes a toggle that a second click can release, because all buttons
    // of the group may be up. createControls gives each toggle a number of its own, so pressing
    // one does not release another; group 0 is a plain push button and ignores down.
    auto* b = make<vcl::TSpeedButton>(parent, name, left, 2, 44, 44);
    // As wide as its caption needs (with a margin for the sunk frame), so
    // that the bar fits the form's minimum width.
    b->SetWidth(std::max(32, textWidth(b->Font(), caption) + 8));
    b->SetCaption(caption);
    if (group) {
        b->SetGroupIndex(group);
        b->SetAllowAllUp(true);
        b->SetDown(down);
    }
    return b;
}

vcl::TPanel* plainPanel(vcl::TWinControl* parent, const char* name, int left, int top, int width, int height)
{
    auto* p = make<vcl::TPanel>(parent, name, left, top, width, height);
    p->SetCaption("");
    return p;
}

// A check box as wide as its box and caption.
void fitCheckBox(vcl::TCheckBox* box)
{
    box->SetWidth(textWidth(box->Font(), box->Caption()) + 24);
}

// A small picture of what the program does: a Bode plot, gain falling past
// its corner and phase turning down with it, in the curves' colours.
void drawProgramIcon(vcl::TImage* image)
{
    vcl::TBitmap* b = image->Picture()->Bitmap();
    b->SetSize(48, 48);
    vcl::TCanvas* c = b->Canvas();
    c->Brush()->SetColor(vcl::clBlack);
    c->Brush()->SetStyle(vcl::bsSolid);
    c->FillRect(vcl::TRect {0, 0, 48, 48});
    c->Pen()->SetColor(0xC0C0C0);
    c->Pen()->SetWidth(1);
    for (int x = 4; x < 48; x += 10) {
        c->MoveTo(x, 2);
        c->LineTo(x, 46);
    }
    c->Pen()->SetWidth(2);
    // Each curve drops with the square of t, which runs from 0 at x = 2 to 1 at x = 46. The gain
    // line starts at 10, is at 17 halfway (10 + 28 * 0.25) and ends at 38.
    auto curve = [c](vcl::TColor colour, int y0, int drop) {
        c->Pen()->SetColor(colour);
        c->MoveTo(2, y0);
        for (int x = 2; x <= 46; x += 2) {
            const double t = (x - 2) / 44.0;
            c->LineTo(x, y0 + static_cast<int>(drop * t * t));
        }
    };
    curve(kGainColour, 10, 28);
    curve(kPhaseColour, 22, 18);
    image->SetWidth(48);
    image->SetHeight(48);
}

} // namespace

// ---- selection dialog

TSelectInstrument::TSelectInstrument(vcl::TComponent* AOwner) : vcl::TForm(AOwner)
{
    SetName("SelectInstrument");
    SetCaption("Select instrument");
    SetPosition(vcl::poMainFormCenter);
    SetBorderStyle(vcl::bsDialog);
    SetBounds(0, 0, 320, 120);
    RadioGroup1 = make<vcl::TRadioGroup>(this, "RadioGroup1", 8, 8, 304, 33);
    RadioGroup1->SetCaption("Available instruments");
    OkBtn = make<vcl::TButton>(this, "OkBtn", 150, 50, 75, 25);
    OkBtn->SetCaption("OK");
    CancelBtn = make<vcl::TButton>(this, "CancelBtn", 235, 50, 75, 25);
    CancelBtn->SetCaption("Cancel");
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
    RadioGroup1->OnClick = [this](vcl::TObject* s) { RadioGroup1Click(s); };
    OkBtn->OnClick = [this](vcl::TObject* s) { OkBtnClick(s); };
    CancelBtn->OnClick = [this](vcl::TObject* s) { CancelBtnClick(s); };
}

TSelectInstrument::~TSelectInstrument()
{
    // Only the instance the global names may clear it; destroying another one leaves it alone.
    if (SelectInstrument == this)
        SelectInstrument = nullptr;
}

void TSelectInstrument::FormShow(vcl::TObject*)
{
    // The dialog is reused with a new list each time, so the button's state is worked out again at
    // every showing. ItemIndex is -1 while nothing is chosen.
    OkBtn->SetEnabled(RadioGroup1->ItemIndex() != -1);
}

void TSelectInstrument::RadioGroup1Click(vcl::TObject*)
{
    OkBtn->SetEnabled(RadioGroup1->ItemIndex() != -1);
}

void TSelectInstrument::OkBtnClick(vcl::TObject*)
{
    SetModalResult(vcl::mrOk);
}

void TSelectInstrument::CancelBtnClick(vcl::TObject*)
{
    SetModalResult(vcl::mrCancel);
}

// ---- About box

TAboutBox::TAboutBox(vcl::TComponent* AOwner) : vcl::TForm(AOwner)
{
    SetName("AboutBox");
    SetPosition(vcl::poMainFormCenter);
    SetBorderStyle(vcl::bsDialog);
    SetBounds(0, 0, 420, 260);
    ProgramIcon = make<vcl::TImage>(this, "ProgramIcon", 8, 8, 64, 64);
    // The labels are made empty and on one spot; FormShow gives them their texts and only then can
    // place them by their real height and width.
    TitleLabel = label(this, "TitleLabel", "", 88, 8);
    VersionLabel = label(this, "VersionLabel", "", 88, 8);
    NoticeLabel = label(this, "NoticeLabel", "", 88, 8);
    WebSiteLabel1 = label(this, "WebSiteLabel1", "", 88, 8);
    WebsiteLabel2 = label(this, "WebsiteLabel2", "", 88, 8);
    BasedOnLabel1 = label(this, "BasedOnLabel1", "", 88, 8);
    BasedOnLabel2 = label(this, "BasedOnLabel2", "", 88, 8);
    BasedOnLabel3 = label(this, "BasedOnLabel3", "", 88, 8);
    Bevel1 = make<vcl::TBevel>(this, "Bevel1", 8, 8, 404, 2);
    Bevel1->SetShape(vcl::bsTopLine);
    OKBtn = make<vcl::TButton>(this, "OKBtn", 170, 220, 75, 25);
    OKBtn->SetCaption("OK");
    OKBtn->SetModalResult(vcl::mrOk);
    // The one button of the box answers Enter and Escape.
    OKBtn->SetDefault(true);
    OKBtn->SetCancel(true);
    drawProgramIcon(ProgramIcon);
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
    OKBtn->OnClick = [this](vcl::TObject* s) { OKButtonClick(s); };
}

TAboutBox::~TAboutBox()
{
    if (AboutBox == this)
        AboutBox = nullptr;
}

void TAboutBox::FormShow(vcl::TObject*)
{
    // The texts are fetched at each showing rather than in the constructor, so they follow the
    // language set by TForm1::SetStrings and the instrument held at that moment.
    SetCaption(MessageStrings[msgTitle]);
    TitleLabel->SetCaption(MessageStrings[msgTitle]);
    VersionLabel->SetCaption(MessageStrings[msgVersion] + kProgramVersion);
    // Without an instrument there is nothing to name.
    std::string instrument;
    // hScp is handed over by AboutBtnClick just before the box is shown; 0 leaves the instrument
    // line empty.
    if (hScp) {
        instrument = DeviceName(hScp);
        instrument += " ( " + std::to_string(morvak_hw_device_get_serial_number(hScp)) + " )";
    }
    BasedOnLabel1->SetCaption(instrument);
    // If the library gives no version record, the line ends after the colon.
    std::string version = "LibMorvak version: ";
    if (const morvak_hw_version* v = morvak_hw_get_version())
        version += std::to_string(v->major) + "." + std::to_string(v->minor) + "."
            + std::to_string(v->release) + "." + std::to_string(v->build);
    BasedOnLabel2->SetCaption(version);
    NoticeLabel->SetCaption(MessageStrings[msgNotice]);
    WebSiteLabel1->SetCaption(MessageStrings[msgWebsiteLabel]);
    WebsiteLabel2->SetCaption(MessageStrings[msgWebsite]);
    // The labels one below the other, right of the icon.
    int top = ProgramIcon->Top();
    // WebSiteLabel1 and WebsiteLabel2 are left out here because they share one row, placed below
    // from the final value of top.
    for (vcl::TLabel* l :
         {TitleLabel, VersionLabel, NoticeLabel, BasedOnLabel1, BasedOnLabel2, BasedOnLabel3}) {
        l->SetTop(top);
        top += l->Height() + 6;
    }
    WebSiteLabel1->SetTop(top);
    WebsiteLabel2->SetBounds(WebSiteLabel1->Left() + WebSiteLabel1->Width() + 4, top, WebsiteLabel2->Width(),
                             WebsiteLabel2->Height());
    top += WebSiteLabel1->Height() + 10;
    // As wide as the widest text needs.
    int right = 0;
    for (vcl::TLabel* l : {TitleLabel, VersionLabel, NoticeLabel, BasedOnLabel1, BasedOnLabel2, BasedOnLabel3,
                           WebSiteLabel1, WebsiteLabel2})
        right = std::max(right, l->Left() + l->Width());
    // The client width has to be set before the bevel and the button are placed, since both are
    // computed from it. A widest text ending at 500 gives 512; anything up to 408 keeps 420.
    SetClientWidth(std::max(420, right + 12));
    Bevel1->SetBounds(8, top, ClientWidth() - 16, Bevel1->Height());
    OKBtn->SetBounds((ClientWidth() - OKBtn->Width()) / 2, top + 10, OKBtn->Width(), OKBtn->Height());
    // The lower end of icon and button decides, so short labels cannot cut off the picture.
    SetClientHeight(std::max(ProgramIcon->Top() + ProgramIcon->Height(), OKBtn->Top() + OKBtn->Height()) + 8);
}

void TAboutBox::OKButtonClick(vcl::TObject*)
{
    SetModalResult(vcl::mrOk);
    Close();
}

// ---- non-linearity dialog

TLineariteBox::TLineariteBox(vcl::TComponent* AOwner) : vcl::TForm(AOwner)
{
    SetName("LineariteBox");
    SetPosition(vcl::poMainFormCenter);
    SetBorderStyle(vcl::bsDialog);
    SetBounds(0, 0, 380, 170);
    Label1 = label(this, "Label1", "", 8, 8);
    rbRestart = make<vcl::TRadioButton>(this, "rbRestart", 8, 36, 360, 20);
    rbAbort = make<vcl::TRadioButton>(this, "rbAbort", 8, 60, 360, 20);
    rbContinue = make<vcl::TRadioButton>(this, "rbContinue", 8, 84, 360, 20);
    Button1 = make<vcl::TButton>(this, "Button1", 150, 130, 75, 25);
    Button1->SetCaption("OK");
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
    Button1->OnClick = [this](vcl::TObject* s) { Button1Click(s); };
}

TLineariteBox::~TLineariteBox()
{
    if (LineariteBox == this)
        LineariteBox = nullptr;
}

void TLineariteBox::FormShow(vcl::TObject*)
{
    SetCaption("Measurement problem");
    Label1->SetCaption("A non linearity has occured on one of the channels..");
    rbRestart->SetCaption("Continue this measurement.");
    rbAbort->SetCaption("Stop the sweep.");
    rbContinue->SetCaption("Continue the sweep without looking for non linearities.");
}

void TLineariteBox::Button1Click(vcl::TObject*)
{
    // The box goes away before the form acts, so it is not left on screen while the chosen
    // reaction runs.
    Hide();
    if (!Form1)
        return;
    // Mind the captions: the user reads rbRestart as "Continue this measurement." and rbContinue
    // as going on without the check.
    if (rbRestart->Checked())
        Form1->LinearityRestart();
    else if (rbContinue->Checked())
        Form1->LinearityContinue();
    else if (rbAbort->Checked())
        Form1->LinearityAbort();
}

// ---- main form

TForm1::TForm1(vcl::TComponent* AOwner) : vcl::TForm(AOwner)
{
    SetName("Form1");
    // Before any control is made: the display components write their first
    // labels with these settings.
    vcl::FormatSettings.DecimalSeparator = '.';
    createControls();
    OnCreate = [this](vcl::TObject* s) { FormCreate(s); };
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
    OnActivate = [this](vcl::TObject* s) { FormActivate(s); };
    OnClose = [this](vcl::TObject* s, vcl::TCloseAction& a) { FormClose(s, a); };
}

TForm1::~TForm1()
{
    // OnHint was set in FormCreate to a handler that captures this form, so the application must
    // drop it before the form is gone.
    if (vcl::Application)
        vcl::Application->OnHint = nullptr;
    if (Form1 == this)
        Form1 = nullptr;
}

// Makes the controls panel by panel, gives them their starting states and connects the events
// last. The order matters in three ways: a control needs its parent first, later siblings lie on
// top of earlier ones, and a starting state set before its handler is connected cannot run that
// handler while other controls are still missing.
void TForm1::createControls()
{
    SetCaption(kNoInstrumentCaption);
    Font()->SetName("Verdana");
    Font()->SetHeight(-11);
    SetKeyPreview(true);
    SetShowHint(true);
    SetPosition(vcl::poOwnerFormCenter);
    SetBounds(0, 0, 1050, 670);

    ButtonBar = plainPanel(this, "ButtonBar", 0, 0, 1050, 56);
    ButtonBar->SetAlign(vcl::alTop);
    // Places and sizes the resize recomputes; these are the sizes it keeps.
    Fmin = label(ButtonBar, "Fmin", "Fmin", 2, 5, 34);
    SetFmin = make<vcl::TEdit>(ButtonBar, "SetFmin", 40, 2, 60, 21);
    // The starting texts 1000, 1000000 and 5 and the sweep size 1000 are repeated as numbers in
    // FormCreate (Model.Generator and dwSweepSize); change both together.
    SetFmin->SetText("1000");
    FminUnit = label(ButtonBar, "FminUnit", "Hz", 114, 5, 40);
    Fmax = label(ButtonBar, "Fmax", "Fmax", 2, 28, 34);
    SetFmax = make<vcl::TEdit>(ButtonBar, "SetFmax", 40, 25, 60, 21);
    SetFmax->SetText("1000000");
    FmaxUnit = label(ButtonBar, "FmaxUnit", "Hz", 114, 28, 40);
    Ampl = label(ButtonBar, "Ampl", "Amplitude", 166, 5, 72);
    SetAmpl = make<vcl::TEdit>(ButtonBar, "SetAmpl", 242, 2, 64, 21);
    SetAmpl->SetText("5");
    AmplUnit = label(ButtonBar, "AmplUnit", "V", 316, 5, 40);
    SweepSize = label(ButtonBar, "SweepSize", "Sweep size", 166, 28, 72);
    SetSweepSize = make<vcl::TComboBox>(ButtonBar, "SetSweepSize", 242, 25, 64, 21);
    for (const char* item : {"100", "200", "500", "1000", "2000", "5000", "10000"})
        SetSweepSize->Items()->Add(item);
    SetSweepSize->SetText("1000");
    // The size is read as typed: no completion from the items.
    SetSweepSize->SetAutoComplete(false);
    SweepSizeUnit = label(ButtonBar, "SweepSizeUnit", "points", 316, 28, 40);

    StartBtn = speedButton(ButtonBar, "StartBtn", "Start", 364, 1, false);
    PauseBtn = speedButton(ButtonBar, "PauseBtn", "Pause", 408, 2, false);
    PauseBtn->SetEnabled(false);
    StopBtn = speedButton(ButtonBar, "StopBtn", "Stop", 452, 3, false);
    StopBtn->SetEnabled(false);
    LinLogBtn = speedButton(ButtonBar, "LinLogBtn", "Log", 504, 4, true);
    InterpolationBtn = speedButton(ButtonBar, "InterpolationBtn", "Interp", 548, 5, false);
    CursorsBtn = speedButton(ButtonBar, "CursorsBtn", "Cursors", 592, 6, false);
    // Lock starts pressed but disabled, in step with bLockedCursors = true and bCursors = false in
    // FormCreate.
    CursorsLockBtn = speedButton(ButtonBar, "CursorsLockBtn", "Lock", 636, 7, true);
    CursorsLockBtn->SetEnabled(false);
    WinSetBtn = speedButton(ButtonBar, "WinSetBtn", "Windows", 680, 0, false);
    Savebtn = speedButton(ButtonBar, "Savebtn", "Save", 872, 0, false);
    AboutBtn = speedButton(ButtonBar, "AboutBtn", "About", 1004, 0, false);
    CheckBoxGain = make<vcl::TCheckBox>(ButtonBar, "CheckBoxGain", 732, 4, 132, 18);
    CheckBoxGain->SetCaption("Gain logarithmic");
    CheckBoxGain->SetChecked(true);
    CheckBoxPhase = make<vcl::TCheckBox>(ButtonBar, "CheckBoxPhase", 732, 26, 132, 18);
    CheckBoxPhase->SetCaption("Phase in rad");
    CheckBoxPhase->SetChecked(true);
    fitCheckBox(CheckBoxGain);
    fitCheckBox(CheckBoxPhase);
    SelectInstrBtn = make<vcl::TButton>(ButtonBar, "SelectInstrBtn", 892, 6, 150, 22);
    SelectInstrBtn->SetCaption("Select instrument");
    SelectInstrBtn->SetVisible(false);
    SearchInstrumentsButton = make<vcl::TButton>(ButtonBar, "SearchInstrumentsButton", 932, 2, 120, 44);
    SearchInstrumentsButton->SetCaption("Search Instruments");

    BodePanel = plainPanel(this, "BodePanel", 0, 48, 1050, 394);
    ReadoutBar = make<display::TScopeReadoutBar>(BodePanel, "ReadoutBar", 1, 1, 1048, 36);
    ReadoutBar->SetnDisplayWidth(235);
    ReadoutBar->SettkTriggerKind(display::tkRising);
    RecView = make<display::TSizableScrollBar>(BodePanel, "RecView", 40, 376, 970, 16);
    RecView->SetnMax(1000);
    RecView->SetnPosition(0);
    RecView->SetrGain(1.0);
    BodeDisplay1 = make<display::TCompleteDisplay>(BodePanel, "BodeDisplay1", 2, 39, 1042, 166);
    BodeDisplay2 = make<display::TCompleteDisplay>(BodePanel, "BodeDisplay2", 2, 205, 1042, 166);
    // The unit panels lie over the readout bar's margins: made after it, they are on top.
    BodeGainUnit1 = plainPanel(BodePanel, "BodeGainUnit1", 0, 1, 40, 16);
    BodePhaseUnit1 = plainPanel(BodePanel, "BodePhaseUnit1", 1010, 1, 40, 16);
    BodeGainUnit2 = plainPanel(BodePanel, "BodeGainUnit2", 1010, 100, 40, 16);
    BodePhaseUnit2 = plainPanel(BodePanel, "BodePhaseUnit2", 1010, 260, 40, 16);

    ScopePanel = plainPanel(this, "ScopePanel", 0, 450, 1050, kScopePanelHeight);
    Scope = make<display::TCompleteDisplay>(ScopePanel, "Scope", 2, 2, 690, kScopePanelHeight - 4);
    ZoomScope = make<display::TCompleteDisplay>(ScopePanel, "ZoomScope", 708, 2, 330, kScopePanelHeight - 4);
    DividerPanel = plainPanel(ScopePanel, "DividerPanel", 694, 0, 8, kScopePanelHeight);

    CursorReadoutPanel = plainPanel(this, "CursorReadoutPanel", 800, 48, 250, 394);
    CursorGrid = make<vcl::TStringGrid>(CursorReadoutPanel, "CursorGrid", 0, 0, 250, 394);
    CursorGrid->SetAlign(vcl::alClient);
    CursorGrid->SetColCount(3);
    CursorGrid->SetRowCount(17);
    CursorGrid->SetFixedRows(0);
    CursorGrid->SetFixedCols(0);
    CursorGrid->SetDefaultColWidth(63);
    CursorGrid->SetDefaultRowHeight(16);

    StatusBar1 = make<vcl::TStatusBar>(this, "StatusBar1", 0, 650, 1050, 20);
    // Panel 0 takes the instrument's status text and panel 1 the hints; OpenInstrument and
    // DisplayHint address them by these numbers.
    StatusBar1->Panels()->Add();
    StatusBar1->Panels()->Add();
    SaveDialog1 = new vcl::TSaveDialog(this);
    SaveDialog1->SetName("SaveDialog1");

    StartBtn->OnClick = [this](vcl::TObject* s) { StartBtnClick(s); };
    PauseBtn->OnClick = [this](vcl::TObject* s) { PauseBtnClick(s); };
    StopBtn->OnClick = [this](vcl::TObject* s) { StopBtnClick(s); };
    Savebtn->OnClick = [this](vcl::TObject* s) { SaveBtnClick(s); };
    AboutBtn->OnClick = [this](vcl::TObject* s) { AboutBtnClick(s); };
    SearchInstrumentsButton->OnClick = [this](vcl::TObject* s) { SearchInstrumentsButtonClick(s); };
    SelectInstrBtn->OnClick = [this](vcl::TObject* s) { SelectInstrBtnClick(s); };
    LinLogBtn->OnClick = [this](vcl::TObject* s) { LinLogBtnClick(s); };
    InterpolationBtn->OnClick = [this](vcl::TObject* s) { InterpolationBtnClick(s); };
    CursorsBtn->OnClick = [this](vcl::TObject* s) { CursorsBtnClick(s); };
    CursorsLockBtn->OnClick = [this](vcl::TObject* s) { CursorsLockBtnClick(s); };
    WinSetBtn->OnClick = [this](vcl::TObject* s) { WinSetBtnClick(s); };
    CheckBoxGain->OnClick = [this](vcl::TObject* s) { CheckBoxGainClick(s); };
    CheckBoxPhase->OnClick = [this](vcl::TObject* s) { CheckBoxPhaseClick(s); };
    RecView->OnChange = [this](vcl::TObject* s) { RecViewChange(s); };
    BodeDisplay1->OnCursorsChange = [this](vcl::TObject* s) { BodeDisplay1CursorsChange(s); };
    BodeDisplay2->OnCursorsChange = [this](vcl::TObject* s) { BodeDisplay2CursorsChange(s); };
    BodeDisplay1->OnLayOut = [this](vcl::TObject*) { placeBesideBodePanels(); };
    rememberCursorReadings();
    CursorGrid->OnDrawCell = [this](vcl::TObject* s, int c, int r, vcl::TRect rect, vcl::TGridDrawState st) {
        CursorGridDrawCell(s, c, r, rect, st);
    };
    OnResize = [this](vcl::TObject* s) { FormResize(s); };
}

// Sets the state that later steps read, so the order counts: sweep size before the values derived
// from it, display set-up before the axis ranges, and ApplyScreenLayout after ScreenLayout has its
// value.
void TForm1::FormCreate(vcl::TObject*)
{
    // -1 means no instrument; 0 is a valid index in the library's list.
    nActiveInstrument = -1;
    bShowRefs = false;
    bTerminating = false;
    ScreenLayout = 2;
    bCursors = false;
    bLockedCursors = true;
    vcl::Application->OnHint = [this](vcl::TObject* s) { DisplayHint(s); };
    Model.bFirstTime = true;
    Model.dwSweepSize = 1000;
    Model.lHorAxisLength = 100000;
    Model.Bode.dSens = {20.0, 20.0};
    // The index counts from 0, so 1000 points end at 999; TesterSyntaxe recomputes it whenever the
    // size is read again.
    Model.Bode.nIndiceFinal = static_cast<int>(Model.dwSweepSize) - 1;
    // Before any sweep the last point is index 0 of the preliminary plan (its
    // results 0): a save then writes that one line.
    Model.Bode.nIndiceDerniereMesure = 0;
    // The inputs' initial texts, so that a first check of a bad text reports
    // that text only, not the range of an empty request as well.
    Model.Generator = {1000.0, 1000000.0, 5.0};

    vcl::FormatSettings.DecimalSeparator = '.';

    display::TLed* led = ReadoutBar->TrigLed;
    led->SetBorderColor(vcl::clBtnFace);
    led->SetBorderShadowColor(vcl::clWhite);
    led->SetLedBlinkColor(vcl::clWhite);
    led->SetDisabledColor(vcl::clBtnFace);
    led->SetEnabledColor(0x0000FF);
    led->SetbLedOn(false);
    ReadoutBar->TrigSym->SetVisible(false);
    ReadoutBar->Bevel4->SetVisible(false);
    ReadoutBar->Font()->SetSize(8);
    // Its own face colour, so that its texts show over the black Bode panel.
    ReadoutBar->SetParentColor(false);
    ReadoutBar->SetColor(vcl::clBtnFace);

    for (vcl::TPanel* p : {BodePanel, ScopePanel}) {
        p->SetColor(vcl::clBlack);
        p->SetBevelOuter(vcl::bvNone);
    }
    DividerPanel->SetParentBackground(false);
    DividerPanel->SetColor(vcl::clBtnFace);
    DividerPanel->SetBevelOuter(vcl::bvNone);

    // The lambda also moves each panel to the top edge; the two gain units go to the left edge
    // below, while the phase units keep the left position from createControls.
    auto unitPanel = [](vcl::TPanel* p, vcl::TColor colour, const std::string& caption) {
        p->SetColor(vcl::clBlack);
        p->SetBevelOuter(vcl::bvNone);
        p->SetBorderStyle(vcl::bsNone);
        p->Font()->SetColor(colour);
        p->SetCaption(caption);
        p->SetTop(0);
    };
    unitPanel(BodeGainUnit1, kGainColour, MessageStrings[msgUnitDB]);
    unitPanel(BodeGainUnit2, kGainColour, MessageStrings[msgUnitDB]);
    BodeGainUnit1->SetLeft(0);
    BodeGainUnit2->SetLeft(0);
    unitPanel(BodePhaseUnit1, kPhaseColour, MessageStrings[msgUnitPiRad]);
    unitPanel(BodePhaseUnit2, kPhaseColour, MessageStrings[msgUnitPiRad]);

    setUpDisplays();
    CursorReadoutPanel->SetVisible(false);

    // A preliminary plan with even spacing: for 1000 points the step is 999 Hz, from 1000 Hz at
    // index 0 to 999001 Hz at index 999, so the end frequency itself is not reached. The fixed
    // loop bound matches the starting dwSweepSize.
    for (uint32_t i = 0; i < 1000; ++i)
        Model.Sweep.dFrequency[i] = 999000.0 / Model.dwSweepSize * i + 1000;
    Model.Sweep.bInitialised = false;
    Model.Sweep.bLinErrorNotShown = true;
    Model.Sweep.bModeReglage = false;
    Model.Sweep.bStop = false;
    Model.Sweep.dwCurrentIndex = 0;

    // Screen and axis must get the same kind of scale, or the curve and its frequency labels would
    // disagree. The starting state comes from the button, which createControls leaves pressed
    // (logarithmic).
    const bool log = LinLogBtn->Down();
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        d->Screen->SetHorAxisType(log ? display::atLog : display::atLin);
        d->HorAxis->SetatAxisType(log ? display::atLogarithmic : display::atLinear);
    }

    bLogGain = CheckBoxGain->Checked();
    bPhaseRad = CheckBoxPhase->Checked();

    BodeDisplay1->HorAxis->SetrLoFreq(1000);
    BodeDisplay1->HorAxis->SetrHiFreq(1000000);
    BodeDisplay1->Screen->SetrLoFreq(1000);
    BodeDisplay1->Screen->SetrHiFreq(1000000);
    copyFrequencyAxis();

    ApplyScreenLayout();
    SetConstraints({880, 704, 0, 0});
    StatusBar1->Panels()->Items(0)->SetWidth(kStatusPanelWidth);
}

void TForm1::setUpDisplays()
{
    // bode and displays run in parallel: entry n of one describes entry n of the other. In the
    // Bode displays channel 1 carries the gain and channel 2 the phase, hence their colours; the
    // scope displays get two others.
    const bool bode[4] = {true, true, false, false};
    display::TCompleteDisplay* displays[4] = {BodeDisplay1, BodeDisplay2, Scope, ZoomScope};
    for (int n = 0; n < 4; ++n) {
        display::TCompleteDisplay* d = displays[n];
        d->Screen->bNewBackgroundColor = true;
        d->SetclBackColor(vcl::clBlack);
        d->SetclGridColor(0xC0C0C0);
        d->SetclChColor(1, bode[n] ? kGainColour : 0x00FF00);
        d->SetclChColor(2, bode[n] ? kPhaseColour : 0xFFFF00);
        d->SetclHorColor(0x00FFFF);
        for (int i = 1; i <= 4; ++i)
            d->TrigSymbol(i)->SetVisible(false);
        d->Screen->SetbShowRiseTime(false);
        d->VerticalAxis(1)->SetEnabled(false);
        d->VerticalAxis(2)->SetEnabled(false);
        d->VerticalAxis(3)->SetVisible(false);
        d->VerticalAxis(4)->SetVisible(false);
        d->ZoomBox->SetEnabled(false);
        // The axes shown have changed: place them again.
        d->Resize();
    }
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        d->Cursors->Cursors().SetBackgroundColor(vcl::clBlack);
        d->SetclCursorColor(vcl::clWhite);
    }
}

void TForm1::SetStrings()
{
    // Must come first: it settles the language of the tables that the rest of this method reads.
    LangDefForRegion();
    vcl::Application->SetTitle(MessageStrings[msgTitle]);
    // Qt's save dialog and the message boxes' buttons speak the same language.
    vcl::SetDialogTexts(DialogTexts());
    // Gives one hint to a label, its input and its unit, so it appears over the whole group. n is
    // a position in HintStrings, so the calls below depend on that table's order; position 9 has
    // no control here.
    auto hint = [](int n, std::initializer_list<vcl::TControl*> controls) {
        for (vcl::TControl* c : controls)
            c->SetHint(HintStrings[static_cast<std::size_t>(n)]);
    };
    hint(0, {Fmin, SetFmin, FminUnit});
    hint(1, {Fmax, SetFmax, FmaxUnit});
    hint(2, {Ampl, SetAmpl, AmplUnit});
    hint(3, {SweepSize, SetSweepSize, SweepSizeUnit});
    hint(4, {LinLogBtn});
    hint(5, {InterpolationBtn});
    hint(6, {StartBtn});
    hint(7, {PauseBtn});
    hint(8, {StopBtn});
    hint(10, {CursorsBtn});
    hint(11, {CursorsLockBtn});
    hint(12, {WinSetBtn});
    hint(13, {Savebtn});
    Fmin->SetCaption(MessageStrings[msgCaptionFmin]);
    Fmax->SetCaption(MessageStrings[msgCaptionFmax]);
    Ampl->SetCaption(MessageStrings[msgCaptionAmplitude]);
    SweepSize->SetCaption(MessageStrings[msgCaptionSweepSize]);
    FminUnit->SetCaption(MessageStrings[msgUnitHz]);
    FmaxUnit->SetCaption(MessageStrings[msgUnitHz]);
    AmplUnit->SetCaption(MessageStrings[msgUnitV]);
    SweepSizeUnit->SetCaption(MessageStrings[msgUnitPoints]);
    // The readout bar's fields are named for other quantities and are relabelled here: the
    // record-length field shows the generator, the trigger-source field the gain, the math field
    // the phase, and averaging and misc show Uin and Uout.
    ReadoutBar->SetReadoutString(display::riRecLen, MessageStrings[msgReadoutGenerator]);
    ReadoutBar->SetReadoutString(display::riSampleFreq, MessageStrings[msgReadoutSampling]);
    ReadoutBar->SetReadoutString(display::riTrigSource, MessageStrings[msgReadoutGain]);
    ReadoutBar->SetReadoutString(display::riMath, MessageStrings[msgReadoutPhase]);
    ReadoutBar->SetReadoutString(display::riAveraging, MessageStrings[msgReadoutUin]);
    ReadoutBar->SetReadoutString(display::riMisc, MessageStrings[msgReadoutUout]);
    CheckBoxGain->SetCaption(MessageStrings[msgGainLogarithmic]);
    CheckBoxPhase->SetCaption(MessageStrings[msgPhaseInRad]);
    fitCheckBox(CheckBoxGain);
    fitCheckBox(CheckBoxPhase);
    if (SelectInstrument) {
        SelectInstrument->SetCaption(MessageStrings[msgSelectCaption]);
        SelectInstrument->RadioGroup1->SetCaption(MessageStrings[msgAvailableInstruments]);
        SelectInstrument->OkBtn->SetCaption(MessageStrings[msgOk]);
        SelectInstrument->CancelBtn->SetCaption(MessageStrings[msgCancel]);
    }
}

void TForm1::FormShow(vcl::TObject*)
{
    // Set by FormClose; a form on its way out must not start a new search and open an instrument
    // again.
    if (bTerminating)
        return;
    SetStrings();
    // The labels have taken the language's captions (and their widths): the
    // first paint shows them laid out.
    FormResize(this);
    // The search comes last because it may show a dialog or a message, whose texts SetStrings has
    // to have set.
    chooseInstrument(false);
}

void TForm1::FormActivate(vcl::TObject*)
{
    Model.bFirstTime = true;
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        d->VerticalAxis(3)->SetVisible(false);
        d->VerticalAxis(4)->SetVisible(false);
    }
    for (vcl::TPanel* p :
         {BodeGainUnit1, BodePhaseUnit1, BodeGainUnit2, BodePhaseUnit2, BodePanel, ScopePanel})
        p->SetParentBackground(false);
    ReadoutBar->SetParentBackground(false);
    if (Model.hScp == 0 && Model.hGen == 0)
        StartBtn->SetEnabled(false);
}

// Closing can take two passes: while HoldBackClose returns true the close is refused, and only a
// later one reaches the part that lets go of the instrument and frees the form.
void TForm1::FormClose(vcl::TObject*, vcl::TCloseAction& Action)
{
    // The loop stops first; the window closes once it has unwound.
    if (Model.HoldBackClose()) {
        Action = vcl::caNone;
        return;
    }
    bTerminating = true;
    // CloseInstrument clears only this local copy, so the model's handles have to be zeroed
    // separately; a stale value would look like an open instrument.
    OpenHandles handles {Model.hScp, Model.hGen};
    CloseInstrument(handles);
    Model.hScp = Model.hGen = 0;
    nActiveInstrument = -1;
    Action = vcl::caFree;
}

void TForm1::message(int entry)
{
    // at() throws for an entry outside the table instead of reading past it.
    vcl::DialogService().MessageBox(MessageStrings.at(static_cast<std::size_t>(entry)),
                                    vcl::Application->Title(), vcl::MB_OK);
}

// Checks the four inputs together and shows one message per failed entry. nIndiceFinal is brought
// in line with dwSweepSize right after the check, before any message opens: 500 points give 499.
bool TForm1::TesterSyntaxe()
{
    const InputTexts texts {SetFmin->Text(), SetFmax->Text(), SetAmpl->Text(), SetSweepSize->Text()};
    const std::vector<int> failed = CheckInputs(texts, Model.Generator, Model.dwSweepSize);
    Model.Bode.nIndiceFinal = static_cast<int>(Model.dwSweepSize) - 1;
    for (int entry : failed)
        message(entry);
    return failed.empty();
}

// A silent check of the amplitude alone. Text that is not a number, such as "-", is left standing,
// so half-typed input survives; a number outside 0 to 12 is erased. "12" passes, "12.5" clears the
// field.
bool TForm1::TesterSyntaxeSansMessage()
{
    double v = 0;
    // A local copy with the point as separator, so the result does not hang on the global
    // settings.
    vcl::TFormatSettings fs = vcl::FormatSettings;
    fs.DecimalSeparator = '.';
    if (SetAmpl->Text().empty() || !vcl::TryStrToFloat(SetAmpl->Text(), v, fs))
        return false;
    if (v < 0 || v > 12) {
        SetAmpl->SetText("");
        return false;
    }
    return true;
}

void TForm1::DisplayHint(vcl::TObject*)
{
    if (StatusBar1->Panels()->Count() > 1)
        StatusBar1->Panels()->Items(1)->SetText(vcl::Application->Hint());
}

void TForm1::AboutBtnClick(vcl::TObject*)
{
    if (!AboutBox)
        return;
    // Handed over at each click, because the instrument may have changed since the last one.
    AboutBox->hScp = Model.hScp;
    AboutBox->ShowModal();
}

void TForm1::DetectSuitableInstruments()
{
    // The quibrel:: prefix reaches the free function; the bare name would find this method
    // instead. The held handles go along so that the open instrument is listed too, and each call
    // waits 2 seconds before the list is updated.
    SuitableInstruments = quibrel::DetectSuitableInstruments({Model.hScp, Model.hGen},
                                                             [] { display::Delay(kFirstListWaitMs); });
}

// Fills the dialog so that line i stands for SuitableInstruments[i]. The callers use ItemIndex as
// an index into that vector, so it must not be rebuilt between this call and the reading of the
// choice.
void TForm1::FillInstrumentSelector()
{
    if (!SelectInstrument)
        return;
    vcl::TRadioGroup* group = SelectInstrument->RadioGroup1;
    group->Items()->Clear();
    int selected = -1;
    for (std::size_t i = 0; i < SuitableInstruments.size(); ++i) {
        group->Items()->Add(InstrumentLine(SuitableInstruments[i]));
        if (SuitableInstruments[i].bOpen)
            selected = static_cast<int>(i);
    }
    // The held instrument is preselected; without one the index is -1 and the dialog's FormShow
    // keeps OK disabled.
    group->SetItemIndex(selected);
    // The group grows by 16 pixels per line. With three lines it is 65 high, the client area is 65
    // + 25 + 24 = 114 and the buttons start at 8 + 65 + 8 = 81, which leaves 8 pixels under them.
    group->SetHeight(16 * group->Items()->Count() + 17);
    SelectInstrument->SetClientHeight(group->Height() + SelectInstrument->OkBtn->Height() + 24);
    SelectInstrument->OkBtn->SetTop(group->Top() + group->Height() + 8);
    SelectInstrument->CancelBtn->SetTop(SelectInstrument->OkBtn->Top());
}

// index is the position in the library's device list (nIndex), not the line in the selector. The
// model's handles are overwritten without being closed, so CloseActiveInstrument has to run first.
// A failed opening leaves both handles 0 and nActiveInstrument at -1, and the former Sensitivities
// stay.
void TForm1::OpenInstrument(int index)
{
    const OpenedInstrument opened = quibrel::OpenInstrument(index);
    Model.hScp = opened.handles.hScp;
    Model.hGen = opened.handles.hGen;
    if (!opened.handles.Open()) {
        nActiveInstrument = -1;
        return;
    }
    nActiveInstrument = index;
    Model.Sensitivities = opened.ranges;
    // An instrument is bound: the removal of the one before is history.
    vcl::TStatusPanel* status = StatusBar1->Panels()->Items(0);
    if (status->Text() == MessageStrings[msgInstrumentRemoved])
        status->SetText("");
}

void TForm1::CloseActiveInstrument()
{
    // Does nothing without an instrument, so callers need not ask first.
    if (nActiveInstrument <= -1)
        return;
    OpenHandles handles {Model.hScp, Model.hGen};
    CloseInstrument(handles);
    Model.hScp = Model.hGen = 0;
    nActiveInstrument = -1;
}

void TForm1::TsjekLastStatus()
{
    if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS) {
        const char* text = morvak_hw_get_last_status_str();
        vcl::DialogService().MessageBox(text ? text : "", vcl::Application->Title(), vcl::MB_OK);
    }
}

// Three ways through: a single local instrument is opened without a question, a longer list or a
// network entry goes to the dialog, and an empty list falls straight through. They all end in
// afterChoice, which judges by the handles in the model, so a cancelled dialog keeps the
// instrument held before.
void TForm1::chooseInstrument(bool fromSearchButton)
{
    DetectSuitableInstruments();
    if (OpensWithoutAsking(SuitableInstruments)) {
        if (!SuitableInstruments.front().bOpen) {
            CloseActiveInstrument();
            OpenInstrument(SuitableInstruments.front().nIndex);
        }
    } else if (!SuitableInstruments.empty() && SelectInstrument) {
        FillInstrumentSelector();
        if (SelectInstrument->ShowModal() == vcl::mrOk) {
            const int k = SelectInstrument->RadioGroup1->ItemIndex();
            // ItemIndex can be -1, and choosing the instrument already held changes nothing.
            if (k >= 0 && k < static_cast<int>(SuitableInstruments.size())
                && !SuitableInstruments[static_cast<std::size_t>(k)].bOpen) {
                // Opening another instrument lets go of the one held now.
                CloseActiveInstrument();
                OpenInstrument(SuitableInstruments[static_cast<std::size_t>(k)].nIndex);
            }
        }
    }
    afterChoice(fromSearchButton);
}

void TForm1::afterChoice(bool fromSearchButton)
{
    if (Model.hScp && Model.hGen) {
        std::string caption = (MessageStrings[msgTitle] + "  ").substr(0, 36);
        caption += DeviceName(Model.hScp);
        caption += " SN# " + std::to_string(morvak_hw_device_get_serial_number(Model.hScp));
        SetCaption(caption);
        SearchInstrumentsButton->SetVisible(false);
        // FormActivate switches Start off when there is no instrument, so a successful search has
        // to switch it on again; the first showing leaves it as createControls made it.
        if (fromSearchButton)
            StartBtn->SetEnabled(true);
    } else {
        message(msgHardwareNotFound);
        SearchInstrumentsButton->SetVisible(true);
    }
}

void TForm1::SearchInstrumentsButtonClick(vcl::TObject*)
{
    chooseInstrument(true);
}

void TForm1::SelectInstrBtnClick(vcl::TObject*)
{
    // The search blocks the form during its wait, so the hourglass stands until the list is ready;
    // the cursor is set back before the dialog opens and needs it.
    vcl::Screen->SetCursor(vcl::crHourGlass);
    DetectSuitableInstruments();
    FillInstrumentSelector();
    vcl::Screen->SetCursor(vcl::crDefault);
    if (!SelectInstrument || SelectInstrument->ShowModal() != vcl::mrOk)
        return;
    const int k = SelectInstrument->RadioGroup1->ItemIndex();
    if (k < 0 || k >= static_cast<int>(SuitableInstruments.size())
        || SuitableInstruments[static_cast<std::size_t>(k)].bOpen)
        return;
    // The held instrument is closed only once the choice is certain, so a cancelled dialog leaves
    // it open.
    CloseActiveInstrument();
    OpenInstrument(SuitableInstruments[static_cast<std::size_t>(k)].nIndex);
}

} // namespace quibrel
