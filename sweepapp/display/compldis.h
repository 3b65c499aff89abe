// The complete oscilloscope-style display: up to four vertical axes at the sides, the
// horizontal axis in a strip at the bottom, the graph panel between them, four trigger
// symbols beside the panel, measurement cursors and a zoom box over the panel. It lays its
// children out on every resize (compldis_layout.*), hands its colours and popup menus to
// them and gathers their notices into its own events. The application reaches the children
// through the public pointers and configures them directly.
#pragma once

#include <array>

#include "cmemcomp.h"
#include "compldis_layout.h"
#include "cursors.h"
#include "graph.h"
#include "horaxis.h"
#include "trigsymbol.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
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
    // After every placing of the children (a resize, or a change of the axes that lays them out
    // again): what its owner places beside the graph panel follows from here. Sender: the display.
    vcl::TNotifyEvent OnLayOut;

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

    // The memo layer over the graph panel: off (invisible, disabled) while no memo exists.
    // MemoList's index 1 is painted first; the last memo is on top. CommentMemo is the
    // template for new memos, MouseBitmap the surface memos hit-test on.
    vcl::TPaintBox* Memos = nullptr;
    TCommentMemoComponent* MemoList = nullptr;
    TCommentMemo* CommentMemo = nullptr;
    vcl::TBitmap* MouseBitmap = nullptr;
    // Items: 0 text, 1 shape (rectangle, round rectangle, ellipse), 2 leader line, 3 end mark
    // (none, none, arrow, circle, square, triangle), 4 colours, 5 nothing, 6 delete. Its Tag is
    // the index of the memo it was opened for.
    vcl::TPopupMenu* MemoMenu = nullptr;
    // Supplied by the user of the display, not owned. TextDialog's caption carries the memo's
    // lines, each followed by "|"; ColorDialog's Tag the pen colour's index among the basic
    // colours in bits 4..7 and the brush colour's in bits 0..3. Both are read back on mrOk.
    vcl::TForm* ColorDialog = nullptr;
    vcl::TForm* TextDialog = nullptr;
    // The click handler of the memo menu's top-level items.
    void MemoMenuItemClick(vcl::TObject* Sender);

    // Paints the graph panel and repaints the cursors; with memos, switches the memo layer on.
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
    void CreateMemoLayer();
    void MemosPaint();
    void MemosMouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
    void MemosMouseMove(vcl::TShiftState Shift, int X, int Y);
    void MemosMouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
    void MemoMenuPopup();
    void ShapeItemClick(vcl::TObject* Sender);
    void EndMarkItemClick(vcl::TObject* Sender);
    // The memo under (X, Y), searched from the top; 0 when none. Sets the drag flags.
    int HitMemo(int X, int Y);
    void ReattachMemoLine(TCommentMemo* m);
    // The memo the menu was opened for, or nullptr when it has gone since.
    TCommentMemo* MenuMemo() const;
    // Shows a user-supplied dialog centred on the display's owner; true on mrOk.
    bool ShowMemoDialog(vcl::TForm* dialog);
    void SwitchMemoLayerOff();

    int wMemoIndex = 0;
    bool bLineDragAllowed = false;
    bool bMemoDragAllowed = false;
    bool bLeftPressed = false;
    vcl::TPoint Point {}; // frame position minus pointer position at the press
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
