/*
 * Implements a status bar made of panels and a grid of text cells, both painted by their own
 * Paint. Setters store a value and invalidate; the drawing happens later, when
 * TWinControl::paintNow calls for it. Panels reach their bar through a back pointer, bar_, to have
 * it repainted. The grid keeps its cells and its individual column widths and row heights in maps,
 * where a missing entry stands for empty text or the default size, and CellRect and Paint derive
 * positions from the same sums.
 */
#include "vcl/comctrls.h"
#include "vcl/extctrls.h"
#include "vcl/grids.h"

#include <algorithm>
#include <stdexcept>

namespace vcl {

// ---------------------------------------------------------------- status bar

void TStatusPanel::SetText(const String& v)
{
    if (v == text_)
        return;
    text_ = v;
    if (bar_)
        bar_->Invalidate();
}

void TStatusPanel::SetWidth(int v)
{
    if (v == width_)
        return;
    width_ = v;
    if (bar_)
        bar_->Invalidate();
}

void TStatusPanel::SetAlignment(TAlignment v)
{
    if (v == alignment_)
        return;
    alignment_ = v;
    if (bar_)
        bar_->Invalidate();
}

TStatusPanel* TStatusPanels::Add()
{
    panels_.push_back(std::make_unique<TStatusPanel>());
    // A panel without bar_ can still be changed; it just has nothing to repaint.
    panels_.back()->bar_ = bar_;
    if (bar_)
        bar_->Invalidate();
    // The pointer stays good while more panels are added, because the list holds the panels
    // through unique_ptr. Delete and Clear end its life.
    return panels_.back().get();
}

void TStatusPanels::Delete(int index)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("Status panel index out of bounds");
    panels_.erase(panels_.begin() + index);
    if (bar_)
        bar_->Invalidate();
}

void TStatusPanels::Clear()
{
    panels_.clear();
    if (bar_)
        bar_->Invalidate();
}

TStatusBar::TStatusBar(TComponent* AOwner)
    : TCustomControl(AOwner), panels_(std::make_unique<TStatusPanels>())
{
    // The list is built before the bar can hand out its address; until this line its changes would
    // repaint nothing.
    panels_->bar_ = this;
    SetColor(clBtnFace);
    SetBounds(0, 0, 200, 19);
    SetAlign(alBottom);
}

void TStatusBar::SetSimplePanel(bool v)
{
    if (v == simplePanel_)
        return;
    simplePanel_ = v;
    Invalidate();
}

void TStatusBar::SetSimpleText(const String& v)
{
    if (v == simpleText_)
        return;
    simpleText_ = v;
    Invalidate();
}

// The last panel stretches to the right edge whatever its own width. In a bar 200 wide with panels
// of 50, 60 and 40, they span 0 to 48, 50 to 108 and 110 to 198. The index must be that of an
// existing panel.
TRect TStatusBar::PanelRect(int index) const
{
    int x = 0;
    for (int i = 0; i < index; ++i)
        x += panels_->Items(i)->Width();
    const bool last = index == panels_->Count() - 1;
    const int right = last ? Width() : x + panels_->Items(index)->Width();
    // The maximum keeps a panel narrower than the gap of 2 from getting its right edge left of its
    // left edge.
    return TRect {x, 2, std::max(x, right - 2), Height()};
}

void TStatusBar::Paint()
{
    TCanvas* c = Canvas();
    c->SetFont(Font());
    auto panel = [&](TRect r, const String& text, TAlignment a) {
        Frame3D(c, r, clBtnShadow, clBtnHighlight, 1);
        // The background is already filled by EraseBackground, so the text is drawn without one.
        c->Brush()->SetStyle(bsClear);
        const TPoint ext = c->TextExtent(text);
        int x = r.Left + 2;
        if (a == taCenter)
            x = (r.Left + r.Right - ext.X) / 2;
        if (a == taRightJustify)
            x = r.Right - 2 - ext.X;
        c->TextRect(r, x, (r.Top + r.Bottom - ext.Y) / 2, text);
    };
    // In simple mode the panels are not drawn, but they keep their texts and widths for when it is
    // switched off.
    if (simplePanel_) {
        panel(TRect {0, 2, Width(), Height()}, simpleText_, taLeftJustify);
        return;
    }
    for (int i = 0; i < panels_->Count(); ++i) {
        const TStatusPanel* p = panels_->Items(i);
        panel(PanelRect(i), p->Text(), p->Alignment());
    }
}

// ---------------------------------------------------------------- string grid

TStringGrid::TStringGrid(TComponent* AOwner) : TCustomControl(AOwner)
{
    SetColor(clWindow);
    SetBounds(0, 0, 320, 120);
    SetTabStop(true);
}

void TStringGrid::SetColCount(int v)
{
    // At least one column remains, which keeps the upper bound that SetFixedCols derives from the
    // count from going below 0.
    v = std::max(v, 1);
    if (v != colCount_) {
        colCount_ = v;
        Invalidate();
    }
}
void TStringGrid::SetRowCount(int v)
{
    v = std::max(v, 1);
    if (v != rowCount_) {
        rowCount_ = v;
        Invalidate();
    }
}
void TStringGrid::SetFixedCols(int v)
{
    // One column at least stays unfixed, so that there is one for the selection.
    v = std::clamp(v, 0, colCount_ - 1);
    if (v != fixedCols_) {
        fixedCols_ = v;
        Invalidate();
    }
}
void TStringGrid::SetFixedRows(int v)
{
    v = std::clamp(v, 0, rowCount_ - 1);
    if (v != fixedRows_) {
        fixedRows_ = v;
        Invalidate();
    }
}
void TStringGrid::SetDefaultColWidth(int v)
{
    defaultColWidth_ = std::max(v, 0);
    // A new default wins over widths set one by one before it; those set afterwards apply again.
    colWidths_.clear();
    Invalidate();
}
void TStringGrid::SetDefaultRowHeight(int v)
{
    defaultRowHeight_ = std::max(v, 0);
    rowHeights_.clear();
    Invalidate();
}
void TStringGrid::SetGridLineWidth(int v)
{
    gridLineWidth_ = std::max(v, 0);
    Invalidate();
}

int TStringGrid::ColWidths(int col) const
{
    // There is no range check here: a column without an entry of its own, even one outside the
    // grid, reads as the default width.
    auto it = colWidths_.find(col);
    return it == colWidths_.end() ? defaultColWidth_ : it->second;
}

void TStringGrid::SetColWidths(int col, int width)
{
    if (col < 0 || col >= colCount_)
        throw std::out_of_range("Grid column out of bounds");
    // A width of 0 is allowed and leaves the column no room.
    colWidths_[col] = std::max(width, 0);
    Invalidate();
}

int TStringGrid::RowHeights(int row) const
{
    auto it = rowHeights_.find(row);
    return it == rowHeights_.end() ? defaultRowHeight_ : it->second;
}

void TStringGrid::SetRowHeights(int row, int height)
{
    if (row < 0 || row >= rowCount_)
        throw std::out_of_range("Grid row out of bounds");
    rowHeights_[row] = std::max(height, 0);
    Invalidate();
}

String TStringGrid::Cells(int col, int row) const
{
    auto it = cells_.find({col, row});
    // The map holds what was set, so a cell nobody wrote reads as empty text.
    return it == cells_.end() ? String() : it->second;
}

void TStringGrid::SetCells(int col, int row, const String& v)
{
    if (col < 0 || col >= colCount_ || row < 0 || row >= rowCount_)
        throw std::out_of_range("Grid cell out of bounds");
    cells_[{col, row}] = v;
    Invalidate();
}

void TStringGrid::SetCol(int v)
{
    // A column outside the range moves to the nearest unfixed one: with 5 columns, 1 of them
    // fixed, 0 gives 1 and 9 gives 4.
    col_ = std::clamp(v, fixedCols_, colCount_ - 1);
    Invalidate();
}
void TStringGrid::SetRow(int v)
{
    row_ = std::clamp(v, fixedRows_, rowCount_ - 1);
    Invalidate();
}

// The rectangle leaves out the grid line after the cell. With columns 64 wide and lines of 1,
// column 2 starts at 2 * 65 = 130 and ends at 194.
TRect TStringGrid::CellRect(int col, int row) const
{
    int x = 0, y = 0;
    for (int c = 0; c < col; ++c)
        x += ColWidths(c) + gridLineWidth_;
    for (int r = 0; r < row; ++r)
        y += RowHeights(r) + gridLineWidth_;
    return TRect {x, y, x + ColWidths(col), y + RowHeights(row)};
}

void TStringGrid::Paint()
{
    TCanvas* c = Canvas();
    // Grid lines show through the gaps between the cells.
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(clSilver);
    c->FillRect(ClientRect());
    int y = 0;
    // Rows and columns that start beyond the control are left out; one that starts inside is drawn
    // in full and left to the clip.
    for (int r = 0; r < rowCount_ && y < Height(); ++r) {
        int x = 0;
        for (int col = 0; col < colCount_ && x < Width(); ++col) {
            const TRect rc {x, y, x + ColWidths(col), y + RowHeights(r)};
            TGridDrawState state = 0;
            const bool fixed = col < fixedCols_ || r < fixedRows_;
            if (fixed)
                state |= gdFixed;
            if (!fixed && col == col_ && r == row_)
                state |= gdSelected | (Focused() ? gdFocused : 0u);
            if (defaultDrawing_) {
                // Set again for each cell, because a selected cell changes the font's colour on
                // the canvas.
                c->SetFont(Font());
                c->Brush()->SetStyle(bsSolid);
                c->Brush()->SetColor(fixed ? clBtnFace : (state & gdSelected) ? clHighlight : Color());
                if (state & gdSelected)
                    c->Font()->SetColor(clHighlightText);
                c->TextRect(rc, rc.Left + 2, rc.Top + 2, Cells(col, r));
            }
            // Called after the default drawing, so a handler can paint over it. With
            // defaultDrawing_ off the handler finds the silver ground.
            if (OnDrawCell)
                OnDrawCell(this, col, r, rc, state);
            x += ColWidths(col) + gridLineWidth_;
        }
        y += RowHeights(r) + gridLineWidth_;
    }
}

void TStringGrid::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    if (Button == mbLeft) {
        // The search starts after the fixed cells, so a press on one of them or on a grid line
        // leaves the selection alone.
        for (int r = fixedRows_; r < rowCount_; ++r)
            for (int col = fixedCols_; col < colCount_; ++col)
                if (CellRect(col, r).Contains(TPoint {X, Y})) {
                    col_ = col;
                    row_ = r;
                    Invalidate();
                }
    }
    // The base comes last, so an OnMouseDown handler sees the new selection.
    TCustomControl::MouseDown(Button, Shift, X, Y);
}

} // namespace vcl
