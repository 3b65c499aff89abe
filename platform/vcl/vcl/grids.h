// A custom-painted string grid (no scrolling: the cells that fit are shown).
#pragma once

#include "vcl/controls.h"

#include <map>
#include <vector>

namespace vcl {

// Each flag has its own bit, so a TGridDrawState can carry several at once: a cell both selected
// and focused has 1 | 2 = 3. Test a state with & rather than ==.
enum TGridDrawFlag : unsigned { gdSelected = 1u << 0, gdFocused = 1u << 1, gdFixed = 1u << 2 };
using TGridDrawState = unsigned;
using TDrawCellEvent
    = std::function<void(TObject* Sender, int ACol, int ARow, TRect Rect, TGridDrawState State)>;

class TStringGrid : public TCustomControl {
public:
    explicit TStringGrid(TComponent* AOwner);
    int ColCount() const { return colCount_; }
    void SetColCount(int v);
    int RowCount() const { return rowCount_; }
    void SetRowCount(int v);
    int FixedCols() const { return fixedCols_; }
    void SetFixedCols(int v);
    int FixedRows() const { return fixedRows_; }
    void SetFixedRows(int v);
    int DefaultColWidth() const { return defaultColWidth_; }
    void SetDefaultColWidth(int v);
    int DefaultRowHeight() const { return defaultRowHeight_; }
    void SetDefaultRowHeight(int v);
    int ColWidths(int col) const;
    void SetColWidths(int col, int width);
    int RowHeights(int row) const;
    void SetRowHeights(int row, int height);
    int GridLineWidth() const { return gridLineWidth_; }
    void SetGridLineWidth(int v);
    bool DefaultDrawing() const { return defaultDrawing_; }
    // The field is stored before Invalidate, so a paint that follows already reads the new value.
    void SetDefaultDrawing(bool v)
    {
        defaultDrawing_ = v;
        Invalidate();
    }
    // Out-of-range cells read empty; writing them throws std::out_of_range.
    String Cells(int col, int row) const;
    void SetCells(int col, int row, const String& v);
    int Col() const { return col_; }
    void SetCol(int v);
    int Row() const { return row_; }
    void SetRow(int v);
    TRect CellRect(int col, int row) const;
    // An empty std::function throws std::bad_function_call when invoked, so it has to be tested
    // before it is fired.
    TDrawCellEvent OnDrawCell;

protected:
    void Paint() override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;

private:
    int colCount_ = 5, rowCount_ = 5, fixedCols_ = 1, fixedRows_ = 1;
    int defaultColWidth_ = 64, defaultRowHeight_ = 24, gridLineWidth_ = 1;
    bool defaultDrawing_ = true;
    // The starting position equals fixedCols_ and fixedRows_, which puts it on the first cell past
    // the fixed column and row. A change to those defaults has to be matched here.
    int col_ = 1, row_ = 1;
    std::map<int, int> colWidths_, rowHeights_;
    // Keyed by a pair of cell indices, so a large grid needs storage only for the cells entered
    // here.
    std::map<std::pair<int, int>, String> cells_;
};

} // namespace vcl
