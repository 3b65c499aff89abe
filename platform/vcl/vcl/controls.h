// The control tree: TControl, TWinControl (a Qt widget with a persistent
// back buffer), TGraphicControl (no widget: drawn on and hit-tested by its
// parent) and TCustomControl.
//
// Message flow: Qt events become window messages sent with Perform to the
// control's WndProc; the default WndProc calls the virtual hooks (MouseDown,
// MouseMove, MouseUp, Click, DblClick, MouseWheelHandler, KeyDown, KeyPress,
// KeyUp, Resize, Paint) which fire the On... events. Components override
// WndProc to see messages before or after the inherited handling.
//
// Bounds: SetBounds is synchronous. A windowed control stores the new bounds,
// then receives WM_WINDOWPOSCHANGED; the default handling of that sends WM_SIZE
// (when the size changed) and WM_MOVE (when it moved); the default WM_SIZE
// realigns the children and calls Resize (OnResize). A graphic control
// receives WM_WINDOWPOSCHANGED and then Resize, but no WM_SIZE, as on the
// classic toolkit. All of this runs whether the control is visible or not.
//
// Painting: Invalidate marks an area of the back buffer; the next paint (or
// Update/Repaint at once) erases it with Color, calls Paint, then sends
// WM_PAINT to each visible graphic child over that area, bottom to top. The
// widget only copies the buffer to the screen. Drawing on a Canvas outside
// Paint goes straight into the buffer and stays until that area is painted.
// A paint asks Qt for nothing that it shows itself: what it draws inside the
// area Qt is painting, and what Paint invalidates inside the area it paints
// (the graphic children are painted after it), need no second paint, so one
// update of the window is flushed once.
#pragma once

#include "vcl/classes.h"
#include "vcl/graphics.h"
#include "vcl/messages.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QWidget;
class QEvent;
class QMouseEvent;
class QWheelEvent;
class QKeyEvent;
class QRegion;

namespace vcl {

class TWinControl;
class TPopupMenu;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum TMouseButton { mbLeft, mbRight, mbMiddle };

enum TShiftFlag : unsigned {
    ssShift = 1u << 0,
    ssAlt = 1u << 1,
    ssCtrl = 1u << 2,
    ssLeft = 1u << 3,
    ssRight = 1u << 4,
    ssMiddle = 1u << 5,
    ssDouble = 1u << 6,
};
// Set of TShiftFlag bits: (Shift & ssLeft) != 0.
using TShiftState = unsigned;

using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crNone = -1;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crCross = -3;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crSizeNESW = -6;
inline constexpr TCursor crSizeNS = -7;
inline constexpr TCursor crSizeNWSE = -8;
inline constexpr TCursor crSizeWE = -9;
inline constexpr TCursor crUpArrow = -10;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crDrag = -12;
inline constexpr TCursor crNoDrop = -13;
inline constexpr TCursor crHSplit = -14;
inline constexpr TCursor crVSplit = -15;
inline constexpr TCursor crNo = -18;
inline constexpr TCursor crAppStart = -19;
inline constexpr TCursor crHelp = -20;
inline constexpr TCursor crHandPoint = -21;
inline constexpr TCursor crSizeAll = -22;

enum TControlStyleFlag : unsigned {
    csAcceptsControls = 1u << 0,
    csCaptureMouse = 1u << 1,
    csClickEvents = 1u << 2,
    csOpaque = 1u << 3,
    csDoubleClicks = 1u << 4,
};
enum TControlStateFlag : unsigned {
    csLButtonDown = 1u << 0,
    csClicked = 1u << 1,
    csPainting = 1u << 2,
    csCreating = 1u << 3,
    csAligning = 1u << 4,
};

using TMouseEvent
    = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;
using TMouseWheelEvent
    = std::function<void(TObject* Sender, TShiftState Shift, int WheelDelta, TPoint MousePos, bool& Handled)>;
using TKeyEvent = std::function<void(TObject* Sender, Word& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    // ---- bounds, relative to the parent's client area
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
    void SetTop(int v) { SetBounds(left_, v, width_, height_); }
    void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
    void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
    virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
    void SetBoundsRect(const TRect& r) { SetBounds(r.Left, r.Top, r.Width(), r.Height()); }
    virtual TRect ClientRect() const { return TRect {0, 0, width_, height_}; }
    int ClientWidth() const { return ClientRect().Width(); }
    int ClientHeight() const { return ClientRect().Height(); }
    virtual void SetClientWidth(int v) { SetWidth(width_ - ClientWidth() + v); }
    virtual void SetClientHeight(int v) { SetHeight(height_ - ClientHeight() + v); }
    TPoint ClientOrigin() const;
    TPoint ClientToScreen(TPoint p) const;
    TPoint ScreenToClient(TPoint p) const;

    TAlign Align() const { return align_; }
    void SetAlign(TAlign v);
    bool Visible() const { return visible_; }
    void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible and every parent visible.
    virtual bool Showing() const;
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool v);
    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* AParent);

    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor v);
    String Hint() const { return hint_; }
    void SetHint(const String& v) { hint_ = v; }
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool v)
    {
        showHint_ = v;
        parentShowHint_ = false;
    }
    bool ParentShowHint() const { return parentShowHint_; }
    void SetParentShowHint(bool v);
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* menu);

    TFont* Font() const { return font_.get(); }
    void SetFont(const TFont* f) { font_->Assign(f); }
    bool ParentFont() const { return parentFont_; }
    void SetParentFont(bool v);
    TColor Color() const { return color_; }
    void SetColor(TColor v);
    bool ParentColor() const { return parentColor_; }
    void SetParentColor(bool v);
    String Caption() const { return text_; }
    void SetCaption(const String& v);
    String Text() const { return text_; }
    void SetText(const String& v) { SetCaption(v); }

    unsigned ControlStyle() const { return controlStyle_; }
    void SetControlStyle(unsigned v) { controlStyle_ = v; }
    unsigned ControlState() const { return controlState_; }
    void SetControlState(unsigned v) { controlState_ = v; }

    bool MouseCapture() const;
    void SetMouseCapture(bool v);

    // ---- messages
    LRESULT Perform(unsigned Msg, WPARAM WParam = 0, LPARAM LParam = 0);
    virtual void WndProc(TMessage& Message);
    // What a message does when no override handled it.
    virtual void DefaultHandler(TMessage& Message);

    // ---- painting
    virtual void Invalidate();
    virtual void Update();
    void Repaint();
    void Refresh() { Repaint(); }
    void BringToFront();
    void SendToBack();

    // The wheel message as a whole; the default asks DoMouseWheel, then the parent.
    virtual void MouseWheelHandler(TMessage& Message);

    // ---- events
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TNotifyEvent OnResize;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TMouseWheelEvent OnMouseWheel;

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void Click();
    virtual void DblClick();
    virtual bool DoMouseWheel(TShiftState Shift, int WheelDelta, TPoint MousePos);
    virtual void Resize();
    // Called after the bounds fields changed (windowed controls move their widget).
    virtual void BoundsChanged(bool moved, bool sized);
    virtual void VisibleChanged();
    virtual void EnabledChanged();
    void RequestAlign();
    bool Destroying() const { return (state_ & csDestroying) != 0; }

    unsigned controlStyle_ = csCaptureMouse | csClickEvents | csDoubleClicks;
    unsigned controlState_ = 0;

private:
    friend class TWinControl;
    void mouseMessage(TMessage& m);
    void parentFontChanged();
    void parentColorChanged();

    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    TAlign align_ = alNone;
    bool visible_ = true;
    bool enabled_ = true;
    TWinControl* parent_ = nullptr;
    TCursor cursor_ = crDefault;
    String hint_;
    bool showHint_ = false;
    bool parentShowHint_ = true;
    TPopupMenu* popupMenu_ = nullptr;
    TComponent* popupComp_ = nullptr;
    std::unique_ptr<TFont> font_;
    bool parentFont_ = true;
    TColor color_ = clWindow;
    bool parentColor_ = false;
    String text_;
};

class TGraphicControl : public TControl {
public:
    explicit TGraphicControl(TComponent* AOwner);
    ~TGraphicControl() override;
    // Draws on the parent's back buffer in this control's coordinates,
    // clipped to its bounds. Without a parent nothing is drawn.
    TCanvas* Canvas() const;
    void DefaultHandler(TMessage& Message) override;

protected:
    virtual void Paint() { }

private:
    friend class TWinControl;
    std::unique_ptr<TCanvas> canvas_;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    // The Qt widget behind the control.
    QWidget* Handle() const { return widget_.data(); }
    bool HandleAllocated() const { return !widget_.isNull(); }

    int ControlCount() const { return static_cast<int>(graphic_.size() + windowed_.size()); }
    // Graphic children first, then windowed children, each bottom to top.
    TControl* Controls(int index) const;
    // Perform the message on every child in Controls order; stops at the
    // first non-zero Result.
    void Broadcast(TMessage& Message);
    // The topmost visible (and, unless allowDisabled, enabled) graphic child
    // at the client point, or nullptr.
    TControl* ControlAtPos(TPoint p, bool allowDisabled = false) const;

    // Area of the back buffer to paint on the next paint.
    void InvalidateRect(const TRect& r);
    void Invalidate() override;
    void Update() override;
    void Realign();
    virtual void AlignControls(TControl* AControl, TRect& Rect);
    virtual void AdjustClientRect(TRect& /*Rect*/) const { }

    bool Focused() const;
    virtual bool CanFocus() const;
    virtual void SetFocus();
    bool TabStop() const { return tabStop_; }
    void SetTabStop(bool v) { tabStop_ = v; }
    int TabOrder() const { return tabOrder_; }
    void SetTabOrder(int v) { tabOrder_ = v; }
    bool Showing() const override;

    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

    void DefaultHandler(TMessage& Message) override;

    // Entry points of the Qt widget (public for the widget classes only).
    void QtMouse(QMouseEvent* e, unsigned kind);
    void QtWheel(QWheelEvent* e);
    // 0: not for this control, 1: delivered, 2: delivered and swallowed (Key set to 0).
    int QtKey(QKeyEvent* e, bool down);
    void QtEnterLeave(bool enter);
    // region: the area Qt paints and shows (the widget's coordinates).
    void QtPaint(QWidget* w, const QRegion& region);
    void QtResized(int w, int h);
    void QtTooltip(QEvent* e);
    // The back buffer (tests and screenshots read it).
    const QImage& BackBuffer() const { return buffer_; }

protected:
    // For controls that bring their own Qt widget; the layer owns it.
    TWinControl(TComponent* AOwner, QWidget* widget);
    virtual void KeyDown(Word& Key, TShiftState Shift);
    virtual void KeyUp(Word& Key, TShiftState Shift);
    virtual void KeyPress(char& Key);
    // Paints the window's own content into the buffer (erase done already).
    virtual void PaintWindow() { }
    // Erases the area about to be painted; default fills with Color.
    virtual void EraseBackground();
    TCanvas* BufferCanvas() const { return canvas_.get(); }
    void BoundsChanged(bool moved, bool sized) override;
    void VisibleChanged() override;
    void EnabledChanged() override;
    // Whether this control's widget is a top-level window (forms).
    virtual bool IsTopLevel() const { return false; }
    void updateWidgetVisibility();
    void applyCursor(TCursor c);
    bool customPainted_ = true;
    // Forms set it: key messages reach the form before the focused control.
    bool keyPreview_ = false;

private:
    friend class TControl;
    friend class TGraphicControl;
    void insertControl(TControl* c);
    void removeControl(TControl* c);
    void paintNow();
    void setHover(TControl* c);
    TControl* mouseTarget(TPoint clientPos) const;
    void init(QWidget* widget);
    // Asks Qt to show what the canvas drew into the buffer.
    void markDrawn(const TRect& r);
    // Inside the area the Qt paint in progress shows.
    bool shownByQtPaint(const TRect& r) const;

    QPointer<QWidget> widget_;
    QImage buffer_;
    std::unique_ptr<TCanvas> canvas_;
    std::vector<TControl*> graphic_;
    std::vector<TWinControl*> windowed_;
    TRect dirty_;
    TRect drawnPending_; // band of rows drawn since the last paint, already asked for
    TRect paintClip_;
    // Set while Paint (PaintWindow) runs, before the graphic children are painted.
    bool paintingWindow_ = false;
    // The region of the Qt paint in progress (QtPaint), else null.
    const QRegion* qtPaintRegion_ = nullptr;
    TControl* hover_ = nullptr;
    bool tabStop_ = false;
    int tabOrder_ = 0;
};

class TCustomControl : public TWinControl {
public:
    explicit TCustomControl(TComponent* AOwner);
    TCanvas* Canvas() const { return BufferCanvas(); }

protected:
    TCustomControl(TComponent* AOwner, QWidget* widget) : TWinControl(AOwner, widget) { }
    virtual void Paint() { }
    void PaintWindow() override { Paint(); }
};

// The control that holds the mouse capture, or nullptr.
TControl* GetCaptureControl();
void SetCaptureControl(TControl* control);

// Hooks that the application object installs; every event entry point of the
// layer catches exceptions and hands them to the exception hook.
namespace detail {
void HandleEventException(TObject* sender) noexcept;
void SetExceptionHook(std::function<void(TObject* sender)> hook);
void SetHoverHook(std::function<void(TControl* control)> hook);
void SetPopupHook(std::function<void(TControl* control, TPopupMenu* menu, TPoint screenPos)> hook);
// Depth of event handling on the GUI thread; objects released with
// TForm::Release are deleted only when it is back at zero.
int& EventDepth();
// Runs f and routes any exception to the hook.
template <class F>
void Guarded(TObject* sender, F&& f) noexcept
{
    ++EventDepth();
    try {
        f();
    } catch (...) {
        HandleEventException(sender);
    }
    --EventDepth();
}
} // namespace detail

// Long part of a hint "short|long" (the whole hint when it has no bar).
String GetLongHint(const String& hint);
String GetShortHint(const String& hint);

} // namespace vcl
