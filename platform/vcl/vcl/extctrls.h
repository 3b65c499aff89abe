// Panels, paint boxes, shapes, bevels, images, radio groups and timers.
#pragma once

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

#include <vector>

// The controls keep their look in private fields and draw it in an overridden Paint. Shapes,
// bevels, images and paint boxes are graphic controls, which draw on their parent's buffer, while
// panels and radio groups are custom controls. Pens, brushes, pictures and item lists belong to
// their control through unique_ptr; the getters lend the raw pointer, so callers must neither
// delete it nor use it after the control is gone. The timer draws nothing and pairs an on/off flag
// and an interval with a QTimer.
class QTimer;
class QRadioButton;

namespace vcl {

// Draws a 3D frame of the given width inside r and shrinks r by it.
void Frame3D(TCanvas* canvas, TRect& r, TColor topColor, TColor bottomColor, int width);

enum TPanelBevel { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public TCustomControl {
public:
    explicit TPanel(TComponent* AOwner);
    TPanelBevel BevelInner() const { return bevelInner_; }
    void SetBevelInner(TPanelBevel v);
    TPanelBevel BevelOuter() const { return bevelOuter_; }
    void SetBevelOuter(TPanelBevel v);
    int BevelWidth() const { return bevelWidth_; }
    void SetBevelWidth(int v);
    int BorderWidth() const { return borderWidth_; }
    void SetBorderWidth(int v);
    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle v);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment v);
    bool ParentBackground() const { return parentBackground_; }
    // Only stores the flag; no repaint is requested here.
    void SetParentBackground(bool v) { parentBackground_ = v; }
    void AdjustClientRect(TRect& Rect) const override;

protected:
    void Paint() override;

private:
    void changed();
    TPanelBevel bevelInner_ = bvNone;
    TPanelBevel bevelOuter_ = bvRaised;
    int bevelWidth_ = 1;
    int borderWidth_ = 0;
    // TBorderStyle is the forms' enum under another name, so the compiler also accepts form-only
    // values such as bsSizeable.
    TBorderStyle borderStyle_ = bsNone;
    TAlignment alignment_ = taCenter;
    bool parentBackground_ = true;
};

class TPaintBox : public TGraphicControl {
public:
    explicit TPaintBox(TComponent* AOwner);
    // The class adds no state beyond this handler, so whatever has to be drawn again must be kept
    // by the code that sets it.
    TNotifyEvent OnPaint;

protected:
    void Paint() override;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

class TShape : public TGraphicControl {
public:
    explicit TShape(TComponent* AOwner);
    ~TShape() override;
    TShapeType Shape() const { return shape_; }
    void SetShape(TShapeType v);
    TPen* Pen() const { return pen_.get(); }
    // Copies the settings into the shape's own pen, so a pointer obtained from Pen() stays valid
    // and the caller keeps p.
    void SetPen(const TPen* p) { pen_->Assign(p); }
    TBrush* Brush() const { return brush_.get(); }
    void SetBrush(const TBrush* b) { brush_->Assign(b); }

protected:
    void Paint() override;

private:
    TShapeType shape_ = stRectangle;
    std::unique_ptr<TPen> pen_;
    std::unique_ptr<TBrush> brush_;
};

// These unscoped names share the namespace with the bs values of form borders and brush styles, so
// a new one must differ from bsNone, bsSingle, bsClear and the rest.
enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

class TBevel : public TGraphicControl {
public:
    explicit TBevel(TComponent* AOwner);
    TBevelShape Shape() const { return shape_; }
    void SetShape(TBevelShape v);
    TBevelStyle Style() const { return style_; }
    void SetStyle(TBevelStyle v);

protected:
    void Paint() override;

private:
    TBevelShape shape_ = bsBox;
    TBevelStyle style_ = bsLowered;
};

class TPicture : public TObject {
public:
    TPicture();
    TBitmap* Bitmap() const { return bitmap_.get(); }
    bool LoadFromFile(const String& fileName);
    void Assign(const TPicture* source);
    // Reads through bitmap_ without a check, so the bitmap must exist for the picture's whole
    // life. An empty bitmap gives 0, the width of a null QImage.
    int Width() const { return bitmap_->Width(); }
    int Height() const { return bitmap_->Height(); }
    TNotifyEvent OnChange;

private:
    std::unique_ptr<TBitmap> bitmap_;
};

class TImage : public TGraphicControl {
public:
    explicit TImage(TComponent* AOwner);
    TPicture* Picture() const { return picture_.get(); }
    // The picture's canvas, as drawing on an image draws into its picture.
    TCanvas* Canvas() const;
    bool Stretch() const { return stretch_; }
    void SetStretch(bool v)
    {
        stretch_ = v;
        // Runs even when v equals the old value.
        Invalidate();
    }
    bool Center() const { return center_; }
    void SetCenter(bool v)
    {
        center_ = v;
        Invalidate();
    }
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool v);

protected:
    void Paint() override;

private:
    void pictureChanged();
    std::unique_ptr<TPicture> picture_;
    bool stretch_ = false, center_ = false, autoSize_ = false;
};

class TRadioGroup : public TCustomControl {
public:
    explicit TRadioGroup(TComponent* AOwner);
    ~TRadioGroup() override;
    TStringList* Items() const { return items_.get(); }
    // -1: none selected.
    int ItemIndex() const { return itemIndex_; }
    void SetItemIndex(int v);
    int Columns() const { return columns_; }
    void SetColumns(int v);
    void DefaultHandler(TMessage& Message) override;

protected:
    void Paint() override;

private:
    void rebuild();
    void arrange();
    std::unique_ptr<TStringList> items_;
    // Plain pointers: clearing the vector deletes no button, and an entry must go when its button
    // does.
    std::vector<QRadioButton*> buttons_;
    int itemIndex_ = -1;
    int columns_ = 1;
};

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);
    Cardinal Interval() const { return interval_; }
    void SetInterval(Cardinal v);
    // A plain field, so setting or clearing the handler does not run update().
    TNotifyEvent OnTimer;

private:
    void update();
    QTimer* timer_ = nullptr;
    bool enabled_ = true;
    Cardinal interval_ = 1000;
};

} // namespace vcl
