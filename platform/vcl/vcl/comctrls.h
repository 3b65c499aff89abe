// The status bar with panels.
#pragma once

#include "vcl/controls.h"
#include "vcl/stdctrls.h"

#include <memory>
#include <vector>

namespace vcl {

// Keeps the contents of a status bar in a chain of ownership: the bar owns the panel list, and the
// list owns the panels. Plain back pointers lead from panel and list to the bar. Drawing enters
// through Paint, which TCustomControl calls when the back buffer is painted.
class TStatusBar;

class TStatusPanel : public TObject {
public:
    String Text() const { return text_; }
    void SetText(const String& v);
    int Width() const { return width_; }
    void SetWidth(int v);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment v);

private:
    friend class TStatusPanels;
    // Not owned; null in a new panel.
    TStatusBar* bar_ = nullptr;
    String text_;
    int width_ = 50;
    TAlignment alignment_ = taLeftJustify;
};

class TStatusPanels : public TObject {
public:
    int Count() const { return static_cast<int>(panels_.size()); }
    // The caller borrows the panel. Index -1 casts to a huge size_t, so at() throws
    // std::out_of_range, as it does for Count().
    TStatusPanel* Items(int index) const { return panels_.at(static_cast<std::size_t>(index)).get(); }
    TStatusPanel* operator[](int index) const { return Items(index); }
    TStatusPanel* Add();
    void Delete(int index);
    void Clear();

private:
    friend class TStatusBar;
    TStatusBar* bar_ = nullptr;
    // Panels live on the heap, so their addresses survive growth of the vector, but not their own
    // removal.
    std::vector<std::unique_ptr<TStatusPanel>> panels_;
};

// Aligned to the bottom of its parent. The last panel reaches the right edge.
class TStatusBar : public TCustomControl {
public:
    explicit TStatusBar(TComponent* AOwner);
    TStatusPanels* Panels() const { return panels_.get(); }
    bool SimplePanel() const { return simplePanel_; }
    void SetSimplePanel(bool v);
    String SimpleText() const { return simpleText_; }
    void SetSimpleText(const String& v);
    // The panel rectangles as painted, in client coordinates.
    TRect PanelRect(int index) const;

protected:
    void Paint() override;

private:
    std::unique_ptr<TStatusPanels> panels_;
    bool simplePanel_ = false;
    String simpleText_;
};

} // namespace vcl
