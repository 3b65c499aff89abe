// The complete oscilloscope-style display: up to four vertical axes at the sides, the
// horizontal axis in a strip at the bottom, the graph panel between them, four trigger
// symbols beside the panel, measurement cursors and a zoom box over the panel. It lays its
// children out on every resize (compldis_layout.*), hands its colours and popup menus to
// them and gathers their notices into its own events. The application reaches the children
// through the public pointers and configures them directly.
#pragma once

#include <array>

#include "compldis_layout.h"
#include "cursors.h"
#include "graph.h"
#include "horaxis.h"
#include "trigsymbol.h"
#include "vcl/extctrls.h"
#include "vcl/menus.h"
#include "vertaxis.h"
#include "zoombox.h"

namespace display {

class TCompleteDisplay : public vcl::TPanel {
public:
    explicit TCompleteDisplay(vcl::TComponent* AOwner);
    ~TCompleteDisplay() override;

    // Colours handed to the children.
    vcl::TColor clBackColor() const { return FBackColor; }
    void SetclBackColor(vcl::TColor v);
    vcl::TColor clGridColor() const { return FGridColor; }
    void SetclGridColor(vcl::TColor v);
    vcl::TColor clMathColor() const { return FMathColor; }
    void SetclMathColor(vcl::TColor v);
    vcl::TColor clTrigColor() const { return FTrigColor; }
    void SetclTrigColor(vcl::TColor v);
    vcl::TColor clHorColor() const { return FHorColor; }
    void SetclHorColor(vcl::TColor v);
    vcl::TColor clCursorColor() const { return FCursorColor; }
    void SetclCursorColor(vcl::TColor v);
    vcl::TColor clZoomboxColor() const { return FZoomboxColor; }
    void SetclZoomboxColor(vcl::TColor v);
    // Channel colours 1..4 (axis text and graph slot) and reference colours 5..8 (graph slot);
    // other indices throw std::out_of_range.
    vcl::TColor clChColor(int i) const;
    void SetclChColor(int i, vcl::TColor v);
    vcl::TColor clRefColor(int i) const;
    void SetclRefColor(int i, vcl::TColor v);

    // Popup menus handed to the children (not owned).
    vcl::TPopupMenu* VertPopupMenu(int i) const; // axis 1..4
    void SetVertPopupMenu(int i, vcl::TPopupMenu* m);
    vcl::TPopupMenu* HorPopupMenu() const { return FHorPopupMenu; }
    void SetHorPopupMenu(vcl::TPopupMenu* m);
    vcl::TPopupMenu* TrigPopupMenu(int i) const; // symbol 1..4
    void SetTrigPopupMenu(int i, vcl::TPopupMenu* m);
    vcl::TPopupMenu* CursorPopupMenu() const { return FCursorPopupMenu; }
    void SetCursorPopupMenu(vcl::TPopupMenu* m); // the cursors' and the graph panel's

    vcl::String hDblClickHint() const { return FhDblClickHint; }
    void SethDblClickHint(const vcl::String& v) { FhDblClickHint = v; }
    vcl::String hMemosHint;

    // Events. OnVertAxis1Change, OnVertAxis2Change, OnTrig1Change and OnTrig2Change are kept
    // for users that assign them; the display raises the general ones.
    vcl::TNotifyEvent OnVertAxis1Change, OnVertAxis2Change, OnVertAxisChange;
    vcl::TNotifyEvent OnTrig1Change, OnTrig2Change, OnTrigChange;
    vcl::TNotifyEvent OnCursorsChange;
    vcl::TNotifyEvent OnStartAdjust, OnStopAdjust; // sender: the display
    vcl::TNotifyEvent OnStartZoom, OnStopZoom;     // sender: the display

    // Children, created with the display and living as long as it does.
    vcl::TPanel* HorAsPanel = nullptr; // the strip at the bottom that holds HorAxis
    TVerticalAxis* VerticalAxis1 = nullptr;
    TVerticalAxis* VerticalAxis2 = nullptr;
    TVerticalAxis* VerticalAxis3 = nullptr;
    TVerticalAxis* VerticalAxis4 = nullptr;
    TTrigSymbol* Trigsymbol1 = nullptr;
    TTrigSymbol* Trigsymbol2 = nullptr;
    TTrigSymbol* Trigsymbol3 = nullptr;
    TTrigSymbol* TrigSymbol4 = nullptr;
    THorizontalAxis* HorAxis = nullptr;
    TGraphDisplay* Screen = nullptr; // the graph panel
    TZoomBox* ZoomBox = nullptr;
    TVoltSampleCursors* Cursors = nullptr;
    // Axis and symbol i = 1..4; others throw std::out_of_range.
    TVerticalAxis* VerticalAxis(int i) const;
    TTrigSymbol* TrigSymbol(int i) const;

    int nNrChannels = 0; // channels shown; the layout reads it
    int DoubleClicked = 0;

    // Paints the graph panel and repaints the cursors.
    void RePaintGraphComponents();

    // Lays the children out again (also run by every size change).
    void Resize() override;
    void WndProc(vcl::TMessage& Message) override;

    // How many layouts ran (for tests that check a resize re-lays out once).
    int LayoutCount() const { return FLayoutCount; }

protected:
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;

private:
    void LayOut();
    TCompleteLayoutInput LayoutInput() const;

    bool bResizing = false;
    int FLayoutCount = 0;
    vcl::TColor FBackColor = vcl::clBlack;
    vcl::TColor FGridColor = vcl::clGray;
    std::array<vcl::TColor, 8> FChRefColor; // channels 1..4 then references 5..8
    vcl::TColor FMathColor = vcl::clFuchsia;
    vcl::TColor FHorColor = vcl::clYellow;
    vcl::TColor FTrigColor = vcl::clWhite;
    vcl::TColor FCursorColor = vcl::clBlack;
    vcl::TColor FZoomboxColor = vcl::clWhite;
    vcl::String FhDblClickHint;
    std::array<vcl::TPopupMenu*, 4> FVertPopupMenu {};
    vcl::TPopupMenu* FHorPopupMenu = nullptr;
    std::array<vcl::TPopupMenu*, 4> FTrigPopupMenu {};
    vcl::TPopupMenu* FCursorPopupMenu = nullptr;
    std::array<TVerticalAxis*, 4> FAxes {};
    std::array<TTrigSymbol*, 4> FTrigs {};
};

} // namespace display
