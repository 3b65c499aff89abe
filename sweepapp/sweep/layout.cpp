// The main form's five screen layouts and the placing of its controls: which
// Bode display shows gain and which phase, whether the scope views show, and
// where everything goes after every resize.
#include "forms.h"

#include "langdef.h"

#include <algorithm>

namespace quibrel {

void TForm1::ApplyScreenLayout()
{
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2})
        for (std::size_t i = 1; i <= 5; ++i)
            d->Screen->bNeedToDraw[i] = false;
    if (oneBodeDisplay()) {
        GainDisplay = PhaseDisplay = BodeDisplay1;
        GainAxis = BodeDisplay1->VerticalAxis(1);
        PhaseAxis = BodeDisplay1->VerticalAxis(2);
        PhaseAxis->SetVisible(true);
        BodeDisplay2->SetVisible(false);
        byGainChannel = 1;
        byPhaseChannel = 2;
        byRefGainChannel = 3;
        byRefPhaseChannel = 4;
        BodeGainUnit2->SetVisible(false);
        BodePhaseUnit2->SetVisible(false);
        BodeGainUnit1->SetCaption(BodeGainUnit2->Caption());
        BodePhaseUnit1->SetCaption(BodePhaseUnit2->Caption());
    } else {
        GainDisplay = BodeDisplay1;
        PhaseDisplay = BodeDisplay2;
        GainAxis = BodeDisplay1->VerticalAxis(1);
        PhaseAxis = BodeDisplay2->VerticalAxis(1);
        BodeDisplay1->VerticalAxis(2)->SetVisible(false);
        BodeDisplay2->VerticalAxis(2)->SetVisible(false);
        byGainChannel = 1;
        byPhaseChannel = 1;
        byRefGainChannel = 2;
        byRefPhaseChannel = 2;
        BodeDisplay2->SetVisible(true);
        BodeGainUnit2->SetVisible(true);
        BodePhaseUnit2->SetVisible(true);
        BodeGainUnit1->SetCaption("");
        BodePhaseUnit1->SetCaption("");
    }
    // Each curve keeps its colour wherever the layout puts it.
    GainDisplay->SetclChColor(byGainChannel, kGainColour);
    PhaseDisplay->SetclChColor(byPhaseChannel, kPhaseColour);
    GainDisplay->SetclChColor(byRefGainChannel, kRefGainColour);
    PhaseDisplay->SetclChColor(byRefPhaseChannel, kRefPhaseColour);
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {ScopePanel, Scope})
        c->SetVisible(showsScope());
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {ZoomScope, DividerPanel})
        c->SetVisible(showsZoomScope());
    // The second axis comes or goes: the displays place their axes again.
    BodeDisplay1->Resize();
    BodeDisplay2->Resize();
    GainDisplay->Screen->bNeedToDraw[byGainChannel] = true;
    PhaseDisplay->Screen->bNeedToDraw[byPhaseChannel] = true;
    GainAxis->SetrSensitivity(40);
    GainAxis->SetrOffset(0);
    GainAxis->SetrUnitsOffset(-20);
    PhaseAxis->SetrSensitivity(1);
    PhaseAxis->SetrOffset(0);
}

void TForm1::WinSetBtnClick(vcl::TObject*)
{
    ScreenLayout = ScreenLayout % 5 + 1;
    ApplyScreenLayout();
    FormResize(this);
    if (oneBodeDisplay()) {
        CursorsLockBtn->SetEnabled(false);
        bLockedCursors = true;
    } else {
        CursorsLockBtn->SetEnabled(bCursors);
        bLockedCursors = CursorsLockBtn->Down();
    }
    UpdateCursorGrid();
    if (oneBodeDisplay()) {
        // One display shows both curves: the phase is read at its horizontal
        // lines too, from here on as when the user moves them.
        const display::VoltSampleCursors& from = BodeDisplay1->Cursors->Cursors();
        display::VoltSampleCursors& to = BodeDisplay2->Cursors->Cursors();
        to.SetLeftCursorPosVert(from.LeftCursorPosVert());
        to.SetRightCursorPosVert(from.RightCursorPosVert());
    }
}

void TForm1::placeButtonBar()
{
    auto right = [](const vcl::TControl* c) { return c->Left() + c->Width(); };
    auto below = [](const vcl::TControl* c) { return c->Top() + c->Height(); };
    auto place
        = [](vcl::TControl* c, int left, int top) { c->SetBounds(left, top, c->Width(), c->Height()); };
    ButtonBar->SetHeight(48);
    place(Fmin, 2, 5);
    place(SetFmin, right(Fmin) + 4, 2);
    place(FminUnit, right(SetFmin) + 4, Fmin->Top());
    place(Fmax, Fmin->Left(), below(SetFmin) + 5);
    place(SetFmax, right(Fmax) + 4, below(SetFmin) + 2);
    place(FmaxUnit, right(SetFmax) + 4, Fmax->Top());
    Ampl->SetBounds(right(FminUnit) + 12, Fmin->Top(), SweepSize->Width(), Ampl->Height());
    SetAmpl->SetBounds(right(Ampl) + 4, SetFmin->Top(), SetSweepSize->Width(), SetAmpl->Height());
    place(AmplUnit, right(SetAmpl) + 4, Ampl->Top());
    place(SweepSize, Ampl->Left(), Fmax->Top());
    place(SetSweepSize, SetAmpl->Left(), SetFmax->Top());
    place(SweepSizeUnit, right(SetSweepSize) + 4, SweepSize->Top());

    place(StartBtn, right(SweepSizeUnit) + 8, StartBtn->Top());
    place(PauseBtn, right(StartBtn), PauseBtn->Top());
    place(StopBtn, right(PauseBtn), StopBtn->Top());
    place(LinLogBtn, right(StopBtn) + 8, LinLogBtn->Top());
    place(InterpolationBtn, right(LinLogBtn), InterpolationBtn->Top());
    place(CursorsBtn, right(InterpolationBtn), CursorsBtn->Top());
    place(CursorsLockBtn, right(CursorsBtn), CursorsLockBtn->Top());
    place(WinSetBtn, right(CursorsLockBtn), WinSetBtn->Top());
    place(CheckBoxGain, right(WinSetBtn) + 8, CheckBoxGain->Top());
    place(CheckBoxPhase, CheckBoxGain->Left(), CheckBoxPhase->Top());
    place(Savebtn, right(CheckBoxGain) + 8, Savebtn->Top());
    SearchInstrumentsButton->SetBounds(right(Savebtn) + 16, Savebtn->Top(), SearchInstrumentsButton->Width(),
                                       Savebtn->Height());
    place(AboutBtn, ButtonBar->ClientWidth() - AboutBtn->Width() - 2, AboutBtn->Top());
}

void TForm1::FormResize(vcl::TObject*)
{
    if (bTerminating)
        return;
    auto right = [](const vcl::TControl* c) { return c->Left() + c->Width(); };
    auto below = [](const vcl::TControl* c) { return c->Top() + c->Height(); };
    placeButtonBar();

    const int top = below(ButtonBar);
    const int width = ClientWidth();
    // The scope views take a strip of the full width above the status bar.
    ScopePanel->SetBounds(0, ClientHeight() - StatusBar1->Height() - kScopePanelHeight, width,
                          kScopePanelHeight);
    if (showsZoomScope()) {
        ZoomScope->SetBounds(ScopePanel->Width() - 342, 2, 330, ZoomScope->Height());
        Scope->SetBounds(2, ZoomScope->Top(), ZoomScope->Left() - 16, ZoomScope->Height());
        DividerPanel->SetBounds(right(Scope) + 2, 0, 8, ScopePanel->Height());
    } else if (showsScope()) {
        Scope->SetBounds(2, ZoomScope->Top(), ScopePanel->Width() - 8, Scope->Height());
    }
    const int bodeHeight
        = showsScope() ? ScopePanel->Top() - top - 8 : ClientHeight() - StatusBar1->Height() - top - 8;
    const int bodeWidth = bCursors ? width - 250 : width;
    if (bCursors)
        CursorReadoutPanel->SetBounds(width - 250, top, 250, bodeHeight);
    // The displays lay themselves out as they are placed; what stands beside their panels is
    // placed once below, when both are where they go.
    bPlacingBodeDisplays = true;
    BodePanel->SetBounds(0, top, bodeWidth, bodeHeight);

    ReadoutBar->SetBounds(1, 1, BodePanel->Width() - 2, ReadoutBar->Height());
    // The unit panels take the readout bar's height below; the displays are
    // sized from that height, so it is given before it is read (a panel not yet
    // laid out still has the height it was made with).
    BodeGainUnit1->SetHeight(ReadoutBar->Height());

    const int u = BodeGainUnit1->Height();
    const int r = RecView->Height();
    const int displayWidth = BodePanel->Width() - 8;
    if (oneBodeDisplay()) {
        const int h = BodePanel->Height() - u - r - 6;
        BodeDisplay1->SetBounds(2, below(ReadoutBar) + 2, displayWidth, h);
        BodeDisplay2->SetBounds(2, below(ReadoutBar) + 2, displayWidth, h);
    } else {
        const int h = (BodePanel->Height() - u - r - 6) / 2;
        BodeDisplay1->SetBounds(2, below(ReadoutBar) + 2, displayWidth, h);
        BodeDisplay2->SetBounds(2, below(BodeDisplay1), displayWidth, h);
    }
    bPlacingBodeDisplays = false;
    placeBesideBodePanels();

    ShowChannels();
    ShowZoomedChannels();
    PlotBodeGraph();
}

// The unit panels, the scroll bar and the readout bar's measure follow the Bode panels, which
// their displays lay out by the widths of their axes' labels: run after every such layout (a
// new frequency range relabels the axes), not only when the window changes size.
void TForm1::placeBesideBodePanels()
{
    if (bTerminating || bPlacingBodeDisplays)
        return;
    auto below = [](const vcl::TControl* c) { return c->Top() + c->Height(); };
    const int r = RecView->Height();
    BodeGainUnit1->SetBounds(0, 1, (BodePanel->Width() - BodeDisplay1->Screen->Width()) / 2,
                             ReadoutBar->Height());
    BodePhaseUnit1->SetBounds(BodePanel->Width() - BodeGainUnit1->Width(), 1, BodeGainUnit1->Width(),
                              BodeGainUnit1->Height());
    if (!oneBodeDisplay()) {
        const int barHeight = ReadoutBar->Height();
        BodeGainUnit2->SetBounds(BodePhaseUnit1->Left(),
                                 BodeDisplay1->Top() + (BodeDisplay1->Height() - barHeight) / 2,
                                 BodeGainUnit1->Width(), barHeight);
        BodePhaseUnit2->SetBounds(BodeGainUnit2->Left(),
                                  BodeDisplay2->Top() + (BodeDisplay2->Height() - barHeight) / 2,
                                  BodeGainUnit1->Width(), barHeight);
    }
    display::TCompleteDisplay* lower = oneBodeDisplay() ? BodeDisplay1 : BodeDisplay2;
    const int recWidth = BodeDisplay1->Screen->Width() + 2 * r;
    RecView->SetBounds((BodePanel->Width() - recWidth) / 2 - 1, below(lower) + 2, recWidth, r);

    showUnitCaptions();
    ReadoutBar->SetnDisplayWidth(BodeDisplay1->Screen->Width());
}

} // namespace quibrel
