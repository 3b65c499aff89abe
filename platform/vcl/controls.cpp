/*
 * Maps a tree of message-driven controls onto Qt widgets. Windowed controls own a widget and an
 * image buffer, graphic ones draw into their parent's buffer. Qt events enter through the Qt...
 * methods of TWinControl, become Windows-style messages, and pass through Perform and WndProc to
 * virtual methods and event handlers. Changes gather in dirty_; paintNow draws that area into the
 * buffer, the window first and then its graphic children, and QtPaint copies the buffer to the
 * screen. The mouse capture, the hooks and the key shift state are shared by all controls.
 */
#include "vcl/controls.h"
#include "hostwidget_p.h"

#include <QApplication>
#include <QCursor>
#include <QHelpEvent>
#include <QPainter>
#include <QRegion>
#include <QToolTip>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vcl {

// ---------------------------------------------------------------- hooks

namespace detail {
namespace {
// The static lives inside the function so that it is constructed at first use, even if a hook is
// set while other statics are still being initialised. The two hooks below do the same.
std::function<void(TObject*)>& exceptionHook()
{
    static std::function<void(TObject*)> h;
    return h;
}
std::function<void(TControl*)>& hoverHook()
{
    static std::function<void(TControl*)> h;
    return h;
}
std::function<void(TControl*, TPopupMenu*, TPoint)>& popupHook()
{
    static std::function<void(TControl*, TPopupMenu*, TPoint)> h;
    return h;
}
} // namespace

// Must be called from inside a catch block: without a hook, the bare throw below rethrows the
// exception being handled so that its text can be printed. With none in flight, that throw would
// end the program. An exception thrown by the hook itself lands in the same catch clauses.
void HandleEventException(TObject* sender) noexcept
{
    try {
        if (exceptionHook()) {
            exceptionHook()(sender);
            return;
        }
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown exception in an event handler\n");
    }
}
int& EventDepth()
{
    static int depth = 0;
    return depth;
}
void SetExceptionHook(std::function<void(TObject*)> hook)
{
    exceptionHook() = std::move(hook);
}
void SetHoverHook(std::function<void(TControl*)> hook)
{
    hoverHook() = std::move(hook);
}
void SetPopupHook(std::function<void(TControl*, TPopupMenu*, TPoint)> hook)
{
    popupHook() = std::move(hook);
}

HostLink* LinkOf(QWidget* w)
{
    // A cast across to a second base class, which works for widgets that inherit HostLink as well;
    // others give null. The host may be null too, as ~TWinControl clears it before the widget
    // goes.
    return dynamic_cast<HostLink*>(w);
}
TWinControl* HostOf(QWidget* w)
{
    HostLink* l = LinkOf(w);
    return l ? l->host : nullptr;
}
} // namespace detail

// A hint may hold two texts parted by a bar: "Open|Opens a file" gives "Open" here and "Opens a
// file" from GetLongHint. Without a bar both return the whole text, and "|Opens a file" has an
// empty short hint.
String GetShortHint(const String& hint)
{
    const auto bar = hint.find('|');
    return bar == String::npos ? hint : hint.substr(0, bar);
}

String GetLongHint(const String& hint)
{
    const auto bar = hint.find('|');
    return bar == String::npos ? hint : hint.substr(bar + 1);
}

namespace {

// The control that gets the mouse wherever the pointer is, or null. It is not owned: ~TControl
// clears it, so that no later mouse event goes to a dead control.
TControl* captureControl = nullptr;

// An empty rectangle adds nothing. Without these tests, joining {0, 0, 0, 0} with {10, 10, 20, 20}
// would stretch the result to the origin.
TRect unite(const TRect& a, const TRect& b)
{
    if (a.IsEmpty())
        return b;
    if (b.IsEmpty())
        return a;
    return TRect {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
                  std::max(a.Bottom, b.Bottom)};
}

// crDefault does not get here from applyCursor, which gives the widget back its inherited cursor
// instead; other values without a case become the arrow.
Qt::CursorShape qtCursor(TCursor c)
{
    switch (c) {
    case crNone:
        return Qt::BlankCursor;
    case crCross:
        return Qt::CrossCursor;
    case crIBeam:
        return Qt::IBeamCursor;
    case crSizeNESW:
        return Qt::SizeBDiagCursor;
    case crSizeNS:
        return Qt::SizeVerCursor;
    case crSizeNWSE:
        return Qt::SizeFDiagCursor;
    case crSizeWE:
        return Qt::SizeHorCursor;
    case crUpArrow:
        return Qt::UpArrowCursor;
    case crHourGlass:
        return Qt::WaitCursor;
    case crDrag:
        return Qt::DragCopyCursor;
    case crNoDrop:
    case crNo:
        return Qt::ForbiddenCursor;
    case crHSplit:
        return Qt::SplitHCursor;
    case crVSplit:
        return Qt::SplitVCursor;
    case crAppStart:
        return Qt::BusyCursor;
    case crHelp:
        return Qt::WhatsThisCursor;
    case crHandPoint:
        return Qt::PointingHandCursor;
    case crSizeAll:
        return Qt::SizeAllCursor;
    default:
        return Qt::ArrowCursor;
    }
}

// Undoes the packing of qtKeys: QtMouse puts buttons and modifiers into WParam, mouseMessage takes
// them out again here. ssDouble has no bit in WParam; mouseMessage adds it from the kind of
// message.
TShiftState keysToShift(WPARAM keys)
{
    TShiftState s = 0;
    if (keys & MK_SHIFT)
        s |= ssShift;
    if (keys & MK_CONTROL)
        s |= ssCtrl;
    if (keys & MK_ALT)
        s |= ssAlt;
    if (keys & MK_LBUTTON)
        s |= ssLeft;
    if (keys & MK_RBUTTON)
        s |= ssRight;
    if (keys & MK_MBUTTON)
        s |= ssMiddle;
    return s;
}

WPARAM qtKeys(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    WPARAM k = 0;
    if (buttons & Qt::LeftButton)
        k |= MK_LBUTTON;
    if (buttons & Qt::RightButton)
        k |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton)
        k |= MK_MBUTTON;
    if (mods & Qt::ShiftModifier)
        k |= MK_SHIFT;
    if (mods & Qt::ControlModifier)
        k |= MK_CONTROL;
    if (mods & Qt::AltModifier)
        k |= MK_ALT;
    return k;
}

TShiftState modsToShift(Qt::KeyboardModifiers mods)
{
    TShiftState s = 0;
    if (mods & Qt::ShiftModifier)
        s |= ssShift;
    if (mods & Qt::ControlModifier)
        s |= ssCtrl;
    if (mods & Qt::AltModifier)
        s |= ssAlt;
    return s;
}

// Returns 0 for a key without a code here; QtKey then sends no key message, but may still send the
// character it types.
Word qtKeyToVk(int key)
{
    switch (key) {
    case Qt::Key_Backspace:
        return VK_BACK;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Shift:
        return VK_SHIFT;
    case Qt::Key_Control:
        return VK_CONTROL;
    case Qt::Key_Alt:
        return VK_MENU;
    case Qt::Key_Escape:
        return VK_ESCAPE;
    case Qt::Key_Space:
        return VK_SPACE;
    case Qt::Key_PageUp:
        return VK_PRIOR;
    case Qt::Key_PageDown:
        return VK_NEXT;
    case Qt::Key_End:
        return VK_END;
    case Qt::Key_Home:
        return VK_HOME;
    case Qt::Key_Left:
        return VK_LEFT;
    case Qt::Key_Up:
        return VK_UP;
    case Qt::Key_Right:
        return VK_RIGHT;
    case Qt::Key_Down:
        return VK_DOWN;
    case Qt::Key_Insert:
        return VK_INSERT;
    case Qt::Key_Delete:
        return VK_DELETE;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return static_cast<Word>(VK_F1 + (key - Qt::Key_F1));
    // For digits and the letters A to Z, Qt's key codes equal the Windows ones, both being the
    // ASCII codes of the capitals, so no table is needed.
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        return static_cast<Word>(key);
    return 0;
}

// Shift state of the key message being handled (key messages do not carry it).
TShiftState currentKeyShift = 0;

} // namespace

TControl* GetCaptureControl()
{
    return captureControl;
}
void SetCaptureControl(TControl* control)
{
    captureControl = control;
}

// ---------------------------------------------------------------- TControl

TControl::TControl(TComponent* AOwner) : TComponent(AOwner), font_(std::make_unique<TFont>())
{
    // A change made directly on the font ends the following of the parent's font.
    // parentFontChanged takes this handler off while it copies the parent's font, as the copy must
    // not count as such a change.
    font_->OnChange = [this](TObject*) {
        parentFont_ = false;
        Perform(CM_FONTCHANGED);
    };
}

// The font handler goes first, so that the dying font sends no more messages. For a windowed
// control ~TWinControl has already left the parent and cleared parent_, so the removal here serves
// the graphic controls.
TControl::~TControl()
{
    state_ |= csDestroying;
    font_->OnChange = nullptr;
    if (captureControl == this)
        captureControl = nullptr;
    if (parent_)
        parent_->removeControl(this);
    parent_ = nullptr;
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    AWidth = std::max(AWidth, 0);
    AHeight = std::max(AHeight, 0);
    // This also ends the recursion of layouts: a control that Realign puts where it already is
    // sends no messages and asks for no further layout.
    if (ALeft == left_ && ATop == top_ && AWidth == width_ && AHeight == height_)
        return;
    const bool moved = ALeft != left_ || ATop != top_;
    const bool sized = AWidth != width_ || AHeight != height_;
    const bool graphic = dynamic_cast<TWinControl*>(this) == nullptr;
    // A graphic control has no widget that Qt would move, so the parent must repaint the place it
    // leaves, here, and the place it takes, below.
    if (graphic && parent_ && visible_)
        parent_->InvalidateRect(BoundsRect());
    left_ = ALeft;
    top_ = ATop;
    width_ = AWidth;
    height_ = AHeight;
    BoundsChanged(moved, sized);
    // Bit 1 says moved and bit 2 sized, so a change of both sends 3. TWinControl::DefaultHandler
    // splits this into WM_SIZE and WM_MOVE.
    Perform(WM_WINDOWPOSCHANGED, (moved ? 1u : 0u) | (sized ? 2u : 0u), 0);
    RequestAlign();
    if (graphic) {
        if (parent_ && visible_)
            parent_->InvalidateRect(BoundsRect());
        // Graphic controls only: for a windowed one the handling of WM_SIZE calls Resize, and a
        // call here would report the change twice.
        Resize();
    }
}

void TControl::BoundsChanged(bool, bool) { }

// The position on the screen of the control's own point (0, 0). A windowed control asks Qt; a
// graphic one adds its offset to that of its parent, so one at (10, 5) in a parent at (300, 200)
// gives (310, 205).
TPoint TControl::ClientOrigin() const
{
    if (auto* self = dynamic_cast<const TWinControl*>(this); self && self->Handle()) {
        const QPoint g = self->Handle()->mapToGlobal(QPoint(0, 0));
        return TPoint {g.x(), g.y()};
    }
    if (parent_) {
        const TPoint o = parent_->ClientOrigin();
        return TPoint {o.X + left_, o.Y + top_};
    }
    return TPoint {left_, top_};
}

TPoint TControl::ClientToScreen(TPoint p) const
{
    const TPoint o = ClientOrigin();
    return TPoint {p.X + o.X, p.Y + o.Y};
}

TPoint TControl::ScreenToClient(TPoint p) const
{
    const TPoint o = ClientOrigin();
    return TPoint {p.X - o.X, p.Y - o.Y};
}

void TControl::RequestAlign()
{
    if (parent_ && align_ != alNone)
        parent_->Realign();
}

void TControl::SetAlign(TAlign v)
{
    if (v == align_)
        return;
    const TAlign old = align_;
    align_ = v;
    // RequestAlign would not do here: it skips a control whose align_ is now alNone, yet its
    // former neighbours must take up the room it frees.
    if (parent_ && (old != alNone || v != alNone))
        parent_->Realign();
}

void TControl::SetVisible(bool v)
{
    if (v == visible_)
        return;
    visible_ = v;
    VisibleChanged();
    Perform(CM_VISIBLECHANGED, v ? 1 : 0);
    // Comes after visible_ has changed, because AlignControls gives room to visible controls only.
    RequestAlign();
}

void TControl::VisibleChanged()
{
    // Goes to the parent directly, since Invalidate does nothing for a control that has just been
    // hidden and its old area would stay on the screen.
    if (parent_)
        parent_->InvalidateRect(BoundsRect());
}

bool TControl::Showing() const
{
    return visible_ && parent_ && parent_->Showing();
}

void TControl::SetEnabled(bool v)
{
    if (v == enabled_)
        return;
    enabled_ = v;
    EnabledChanged();
    Perform(CM_ENABLEDCHANGED);
}

void TControl::EnabledChanged()
{
    Invalidate();
}

void TControl::SetParent(TWinControl* AParent)
{
    if (AParent == parent_)
        return;
    // The whole chain above the new parent is searched before anything changes, so a refused call
    // leaves the control where it was. A loop in the chain would make the walks up to the form
    // endless.
    for (TWinControl* p = AParent; p; p = p->parent_)
        if (p == this)
            throw std::invalid_argument("A control cannot have itself as its parent");
    if (parent_)
        parent_->removeControl(this);
    parent_ = AParent;
    if (parent_) {
        // The control is in the parent's list before it takes over font and colour, so the
        // repaints these cause already reach the new parent.
        parent_->insertControl(this);
        if (parentFont_)
            parentFontChanged();
        if (parentColor_)
            parentColorChanged();
    }
}

void TControl::SetCursor(TCursor v)
{
    if (v == cursor_)
        return;
    cursor_ = v;
    // A widget shows the cursor of the graphic child under the pointer, if there is one. So a
    // windowed control applies its own cursor when no child is hovered, and a graphic one goes
    // through its parent's widget, and only while it is the hovered child.
    if (auto* w = dynamic_cast<TWinControl*>(this)) {
        if (!w->hover_)
            w->applyCursor(v);
    } else if (parent_ && parent_->hover_ == this) {
        parent_->applyCursor(v);
    }
    Perform(CM_CURSORCHANGED);
}

void TControl::SetParentShowHint(bool v)
{
    parentShowHint_ = v;
}

void TControl::SetParentFont(bool v)
{
    parentFont_ = v;
    if (v && parent_)
        parentFontChanged();
}

void TControl::parentFontChanged()
{
    if (!parent_)
        return;
    font_->OnChange = nullptr;
    // Copied with the handler off: it would clear parentFont_ and send a message of its own. One
    // CM_FONTCHANGED follows below, and in a windowed control it carries the font on to the
    // children that follow it.
    font_->Assign(parent_->Font());
    font_->OnChange = [this](TObject*) {
        parentFont_ = false;
        Perform(CM_FONTCHANGED);
    };
    parentFont_ = true;
    Perform(CM_FONTCHANGED);
}

void TControl::SetColor(TColor v)
{
    // Setting the colour the control already has changes nothing, so a control that follows its
    // parent's colour goes on following it.
    if (v == color_)
        return;
    color_ = v;
    parentColor_ = false;
    Perform(CM_COLORCHANGED);
}

void TControl::SetParentColor(bool v)
{
    parentColor_ = v;
    if (v && parent_)
        parentColorChanged();
}

void TControl::parentColorChanged()
{
    if (!parent_)
        return;
    if (color_ != parent_->Color()) {
        // Written directly rather than through SetColor, which would clear parentColor_.
        color_ = parent_->Color();
        Perform(CM_COLORCHANGED);
    }
    parentColor_ = true;
}

void TControl::SetCaption(const String& v)
{
    if (v == text_)
        return;
    text_ = v;
    Perform(CM_TEXTCHANGED);
}

bool TControl::MouseCapture() const
{
    return captureControl == this;
}

void TControl::SetMouseCapture(bool v)
{
    if (v)
        captureControl = this;
    else if (captureControl == this)
        captureControl = nullptr;
}

// Runs the message at once, on the caller's stack, and returns what the handler left in Result;
// nothing is queued.
LRESULT TControl::Perform(unsigned Msg, WPARAM WParam, LPARAM LParam)
{
    TMessage m {Msg, WParam, LParam, 0};
    WndProc(m);
    return m.Result;
}

void TControl::WndProc(TMessage& Message)
{
    switch (Message.Msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        mouseMessage(Message);
        return;
    case WM_MOUSEWHEEL:
        MouseWheelHandler(Message);
        return;
    default:
        // Everything but mouse and wheel ends in DefaultHandler, where derived classes add their
        // messages and pass the rest on to their base.
        DefaultHandler(Message);
    }
}

void TControl::DefaultHandler(TMessage& Message)
{
    switch (Message.Msg) {
    case CM_MOUSEENTER:
        if (OnMouseEnter)
            OnMouseEnter(this);
        break;
    case CM_MOUSELEAVE:
        if (OnMouseLeave)
            OnMouseLeave(this);
        break;
    case CM_FONTCHANGED:
    case CM_COLORCHANGED:
    case CM_TEXTCHANGED:
        Invalidate();
        break;
    default:
        break;
    }
}

// Turns mouse messages, whose coordinates are relative to this control, into events. Where
// csClickEvents is set, a left press sets csClicked, and the release makes a Click of it if the
// pointer is still inside.
void TControl::mouseMessage(TMessage& m)
{
    const int x = GET_X_LPARAM(m.LParam);
    const int y = GET_Y_LPARAM(m.LParam);
    const TShiftState shift = keysToShift(m.WParam);
    const bool clicks = (controlStyle_ & csClickEvents) != 0;
    switch (m.Msg) {
    case WM_MOUSEMOVE:
        MouseMove(shift, x, y);
        break;
    case WM_LBUTTONDOWN:
        controlState_ |= csLButtonDown;
        if (clicks)
            controlState_ |= csClicked;
        MouseDown(mbLeft, shift, x, y);
        break;
    case WM_LBUTTONDBLCLK:
        controlState_ |= csLButtonDown;
        // A double click fires on the second press and does not set csClicked, so the release
        // after it brings no second Click. The order is MouseDown, Click, MouseUp, DblClick,
        // MouseDown with ssDouble, MouseUp. Without csDoubleClicks the second press counts as an
        // ordinary one.
        if (controlStyle_ & csDoubleClicks) {
            if (clicks)
                DblClick();
            MouseDown(mbLeft, shift | ssDouble, x, y);
        } else {
            if (clicks)
                controlState_ |= csClicked;
            MouseDown(mbLeft, shift, x, y);
        }
        break;
    case WM_LBUTTONUP: {
        // The capture ends before the click runs: a handler that pumps messages
        // (a nested loop) must not keep every later mouse event to itself.
        if ((controlStyle_ & csCaptureMouse) && captureControl == this)
            captureControl = nullptr;
        const bool clicked = (controlState_ & csClicked) != 0;
        // Cleared before Click, so that a nested message loop in its handler does not find the
        // button still marked as down.
        controlState_ &= ~(csLButtonDown | csClicked);
        // Click runs before MouseUp, so an OnMouseUp handler sees what the click has done.
        if (clicked && ClientRect().Contains(TPoint {x, y}))
            Click();
        MouseUp(mbLeft, shift, x, y);
        break;
    }
    case WM_RBUTTONDOWN:
        MouseDown(mbRight, shift, x, y);
        break;
    case WM_RBUTTONDBLCLK:
        MouseDown(mbRight, shift | ssDouble, x, y);
        break;
    case WM_RBUTTONUP:
        MouseUp(mbRight, shift, x, y);
        break;
    case WM_MBUTTONDOWN:
        MouseDown(mbMiddle, shift, x, y);
        break;
    case WM_MBUTTONDBLCLK:
        MouseDown(mbMiddle, shift | ssDouble, x, y);
        break;
    case WM_MBUTTONUP:
        MouseUp(mbMiddle, shift, x, y);
        break;
    default:
        break;
    }
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, X, Y);
}
void TControl::MouseMove(TShiftState Shift, int X, int Y)
{
    if (OnMouseMove)
        OnMouseMove(this, Shift, X, Y);
}
void TControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    if (OnMouseUp)
        OnMouseUp(this, Button, Shift, X, Y);
}
void TControl::Click()
{
    if (OnClick)
        OnClick(this);
}
void TControl::DblClick()
{
    if (OnDblClick)
        OnDblClick(this);
}
void TControl::Resize()
{
    if (OnResize)
        OnResize(this);
}

bool TControl::DoMouseWheel(TShiftState Shift, int WheelDelta, TPoint MousePos)
{
    bool handled = false;
    if (OnMouseWheel)
        OnMouseWheel(this, Shift, WheelDelta, MousePos, handled);
    return handled;
}

// Offers the wheel to this control and then up the parent chain until a handler takes it. The
// position is in screen coordinates, so the same message serves at each level without conversion.
void TControl::MouseWheelHandler(TMessage& Message)
{
    const TShiftState shift = keysToShift(Message.WParam & 0xFFFF);
    const TPoint pos {GET_X_LPARAM(Message.LParam), GET_Y_LPARAM(Message.LParam)};
    if (DoMouseWheel(shift, GET_WHEEL_DELTA_WPARAM(Message.WParam), pos)) {
        Message.Result = 1;
        return;
    }
    if (parent_)
        parent_->MouseWheelHandler(Message);
}

void TControl::Invalidate()
{
    if (parent_ && visible_)
        parent_->InvalidateRect(BoundsRect());
}

void TControl::Update()
{
    if (parent_)
        parent_->Update();
}

void TControl::Repaint()
{
    // Marks the area and has the parent paint it into its buffer before returning, where
    // Invalidate alone waits for the next paint.
    Invalidate();
    Update();
}

// The order in the lists is the stacking order: paintNow draws graphic_ from the front of the
// list, so its last entry ends up on top, and ControlAtPos searches from the back to match.
// Windowed controls are widgets of their own and lie above the parent's graphic ones; for them
// Qt's order is changed as well.
void TControl::BringToFront()
{
    if (!parent_)
        return;
    if (auto* w = dynamic_cast<TWinControl*>(this)) {
        auto& v = parent_->windowed_;
        v.erase(std::remove(v.begin(), v.end(), w), v.end());
        v.push_back(w);
        if (w->Handle())
            w->Handle()->raise();
    } else {
        auto& v = parent_->graphic_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        v.push_back(this);
        Invalidate();
    }
}

void TControl::SendToBack()
{
    if (!parent_)
        return;
    if (auto* w = dynamic_cast<TWinControl*>(this)) {
        auto& v = parent_->windowed_;
        v.erase(std::remove(v.begin(), v.end(), w), v.end());
        v.insert(v.begin(), w);
        if (w->Handle())
            w->Handle()->lower();
    } else {
        auto& v = parent_->graphic_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        v.insert(v.begin(), this);
        Invalidate();
    }
}

void TControl::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    // Without this, popupMenu_ would go on pointing at a menu that has been deleted. The
    // comparison uses the pointer kept as a TComponent.
    if (Operation == opRemove && AComponent && AComponent == popupComp_) {
        popupMenu_ = nullptr;
        popupComp_ = nullptr;
    }
}

// ---------------------------------------------------------------- TGraphicControl

TGraphicControl::TGraphicControl(TComponent* AOwner) : TControl(AOwner), canvas_(std::make_unique<TCanvas>())
{
}

TGraphicControl::~TGraphicControl() = default;

// Attached anew at each call, as the control may have moved or the parent's buffer changed size
// since. The origin is the control's corner, so a point (0, 0) drawn by Paint falls on (Left, Top)
// of the parent's buffer.
TCanvas* TGraphicControl::Canvas() const
{
    TWinControl* p = Parent();
    if (!p || p->buffer_.isNull()) {
        canvas_->Detach();
        canvas_->OnDrawn = nullptr;
        return canvas_.get();
    }
    TRect clip = BoundsRect();
    // While the parent paints, the clip shrinks to the area being repainted, so that a child
    // reaching beyond it leaves the rest of the buffer as it was.
    if (p->controlState_ & csPainting)
        clip = Intersection(clip, p->paintClip_);
    canvas_->Attach(&p->buffer_, TPoint {Left(), Top()}, clip.IsEmpty() ? TRect {} : clip);
    canvas_->OnDrawn = [p](const TRect& r) { p->markDrawn(r); };
    return canvas_.get();
}

void TGraphicControl::DefaultHandler(TMessage& Message)
{
    if (Message.Msg == WM_PAINT) {
        // Called for its effect: it sets origin and clip before Paint draws.
        Canvas();
        Paint();
        return;
    }
    TControl::DefaultHandler(Message);
}

// ---------------------------------------------------------------- TWinControl

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner)
{
    init(new detail::CustomWidget(this, true));
}

TWinControl::TWinControl(TComponent* AOwner, QWidget* widget) : TControl(AOwner)
{
    init(widget);
}

void TWinControl::init(QWidget* widget)
{
    widget_ = widget;
    canvas_ = std::make_unique<TCanvas>();
    if (auto* link = detail::LinkOf(widget))
        customPainted_ = link->custom;
    // Without a parent a visible widget would be a window of its own; updateWidgetVisibility shows
    // it once it has a place.
    widget_->hide();
    canvas_->Attach(&buffer_, TPoint {}, TRect {});
    canvas_->OnDrawn = [this](const TRect& r) { markDrawn(r); };
    // Written directly, so that setting up the control sends no message and leaves parentColor_
    // alone.
    color_ = clBtnFace;
}

// Children are deleted before the widget they live in. Each takes itself out of the list through
// removeControl, which is what makes these loops end.
TWinControl::~TWinControl()
{
    state_ |= csDestroying;
    while (!windowed_.empty())
        delete windowed_.back();
    while (!graphic_.empty())
        delete graphic_.back();
    hover_ = nullptr;
    if (widget_) {
        if (auto* link = detail::LinkOf(widget_))
            link->host = nullptr;
        delete widget_.data();
    }
    if (Parent()) {
        Parent()->removeControl(this);
        parent_ = nullptr;
    }
}

TControl* TWinControl::Controls(int index) const
{
    const auto n = static_cast<int>(graphic_.size());
    if (index < 0 || index >= ControlCount())
        throw std::out_of_range("Control index out of bounds");
    // Graphic controls come first, then the windowed ones: with 2 graphic and 3 windowed controls,
    // index 2 is windowed_[0].
    if (index < n)
        return graphic_[static_cast<std::size_t>(index)];
    return windowed_[static_cast<std::size_t>(index - n)];
}

void TWinControl::Broadcast(TMessage& Message)
{
    // A copy: a handler may add or remove controls.
    std::vector<TControl*> all(graphic_.begin(), graphic_.end());
    all.insert(all.end(), windowed_.begin(), windowed_.end());
    for (TControl* c : all) {
        c->WndProc(Message);
        // The first control that sets a result ends the round, so the order of the lists decides
        // who gets a dialog key.
        if (Message.Result != 0)
            return;
    }
}

// Searches backwards, so the topmost of overlapping controls wins. Windowed children are not
// searched, as Qt delivers their events to their own widgets. A disabled control is passed over
// unless asked for, and what lies beneath it is found instead.
TControl* TWinControl::ControlAtPos(TPoint p, bool allowDisabled) const
{
    for (auto it = graphic_.rbegin(); it != graphic_.rend(); ++it) {
        TControl* c = *it;
        if (!c->visible_ || (!allowDisabled && !c->enabled_))
            continue;
        if (c->BoundsRect().Contains(p))
            return c;
    }
    return nullptr;
}

void TWinControl::insertControl(TControl* c)
{
    if (auto* w = dynamic_cast<TWinControl*>(c)) {
        windowed_.push_back(w);
        if (w->widget_ && widget_) {
            // Qt hides a widget when it gets a new parent, so position and visibility must be set
            // after this.
            w->widget_->setParent(widget_);
            w->widget_->setGeometry(w->Left(), w->Top(), w->Width(), w->Height());
            w->updateWidgetVisibility();
        }
    } else {
        graphic_.push_back(c);
        if (c->visible_)
            InvalidateRect(c->BoundsRect());
    }
    if (c->align_ != alNone)
        Realign();
}

void TWinControl::removeControl(TControl* c)
{
    // No CM_MOUSELEAVE is sent, as c may be leaving from its destructor.
    if (hover_ == c)
        hover_ = nullptr;
    // By address, not by type: a control leaving from its destructor has
    // lost its dynamic type already.
    auto wit = std::find_if(windowed_.begin(), windowed_.end(),
                            [c](TWinControl* w) { return static_cast<TControl*>(w) == c; });
    if (wit != windowed_.end()) {
        TWinControl* w = *wit;
        windowed_.erase(wit);
        if (w->widget_) {
            // Hidden first, because a widget without a parent is a top-level window and would
            // otherwise show up on the desktop.
            w->widget_->hide();
            w->widget_->setParent(nullptr);
        }
    } else {
        graphic_.erase(std::remove(graphic_.begin(), graphic_.end(), c), graphic_.end());
        if (c->visible_)
            InvalidateRect(c->BoundsRect());
    }
    if (c->align_ != alNone && !Destroying())
        Realign();
}

void TWinControl::BoundsChanged(bool moved, bool sized)
{
    if (widget_) {
        // A top-level window gets size and position separately: a resize that comes from Qt
        // changes the size alone, and must not push the window back to the Left and Top recorded
        // here.
        if (IsTopLevel()) {
            if (sized)
                widget_->resize(Width(), Height());
            if (moved)
                widget_->move(Left(), Top());
        } else {
            widget_->setGeometry(Left(), Top(), Width(), Height());
        }
    }
    if (sized) {
        ResizeImage(buffer_, Width(), Height(), Color());
        // The canvas must be given the bounds of the resized buffer, or drawing would stay clipped
        // to the old size.
        canvas_->Attach(&buffer_, TPoint {}, TRect {0, 0, buffer_.width(), buffer_.height()});
        Invalidate();
    }
}

void TWinControl::VisibleChanged()
{
    updateWidgetVisibility();
}

void TWinControl::EnabledChanged()
{
    if (widget_)
        widget_->setEnabled(Enabled());
    Invalidate();
}

void TWinControl::updateWidgetVisibility()
{
    if (!widget_)
        return;
    // A control with neither a parent nor top-level status stays hidden even when Visible, since
    // Qt would show it as a separate window.
    const bool show = Visible() && (Parent() != nullptr || IsTopLevel());
    widget_->setVisible(show);
}

// Goes up to the top-level window and asks Qt there, so a visible control on a form that is not
// shown yet does not count as showing.
bool TWinControl::Showing() const
{
    if (IsTopLevel())
        return Visible() && widget_ && widget_->isVisible();
    return Visible() && Parent() && Parent()->Showing();
}

void TWinControl::applyCursor(TCursor c)
{
    if (!widget_)
        return;
    if (c == crDefault)
        widget_->unsetCursor();
    else
        widget_->setCursor(QCursor(qtCursor(c)));
}

void TWinControl::InvalidateRect(const TRect& r)
{
    const TRect clipped = Intersection(r, TRect {0, 0, Width(), Height()});
    if (clipped.IsEmpty())
        return;
    // Paint changed a child inside the area being painted: the children are
    // painted after it, this one as it now is.
    if (paintingWindow_ && Intersection(clipped, paintClip_) == clipped)
        return;
    // One rectangle is kept, not a list: {0, 0, 10, 10} and {50, 50, 60, 60} together make {0, 0,
    // 60, 60}, and the next paint redraws the space between them too.
    dirty_ = unite(dirty_, clipped);
    // Qt is asked for the whole rectangle the next paint repaints, so that
    // all of it is shown by that one paint.
    if (widget_ && customPainted_)
        widget_->update(QRect(dirty_.Left, dirty_.Top, dirty_.Width(), dirty_.Height()));
}

void TWinControl::Invalidate()
{
    InvalidateRect(TRect {0, 0, Width(), Height()});
}

void TWinControl::Update()
{
    // Draws into the buffer at once; the screen follows when Qt handles the update that paintNow
    // asks for.
    paintNow();
}

void TWinControl::EraseBackground()
{
    // Limited to the buffer, since the loop writes its pixels directly as 32-bit values, without
    // any clipping by Qt.
    const TRect r = Intersection(paintClip_, TRect {0, 0, buffer_.width(), buffer_.height()});
    if (r.IsEmpty())
        return;
    const std::uint32_t pix = ColorToPixel(Color());
    for (int y = r.Top; y < r.Bottom; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(buffer_.scanLine(y));
        std::fill(row + r.Left, row + r.Right, pix);
    }
}

void TWinControl::paintNow()
{
    // csPainting turns away a nested call, as when a paint handler calls Update or Repaint. What
    // it invalidated stays in dirty_ for a later paint.
    if (dirty_.IsEmpty() || buffer_.isNull() || !customPainted_ || (controlState_ & csPainting))
        return;
    const TRect clip = Intersection(dirty_, TRect {0, 0, buffer_.width(), buffer_.height()});
    // Emptied before the drawing starts, so that areas invalidated while painting are kept and not
    // wiped at the end.
    dirty_ = TRect {};
    if (clip.IsEmpty())
        return;
    paintClip_ = clip;
    controlState_ |= csPainting;
    canvas_->SetClipInImage(clip);
    detail::Guarded(this, [&] {
        EraseBackground();
        paintingWindow_ = true;
        PaintWindow();
    });
    paintingWindow_ = false;
    const std::vector<TControl*> children = graphic_;
    for (TControl* c : children) {
        // An earlier child's handler may have removed or deleted this one; looking for its address
        // does not touch the object.
        if (std::find(graphic_.begin(), graphic_.end(), c) == graphic_.end())
            continue;
        if (!c->visible_ || Intersection(c->BoundsRect(), clip).IsEmpty())
            continue;
        detail::Guarded(c, [&] { c->Perform(WM_PAINT); });
    }
    canvas_->SetClipInImage(TRect {0, 0, buffer_.width(), buffer_.height()});
    paintClip_ = TRect {};
    controlState_ &= ~csPainting;
    // When Qt is in the middle of a paint that covers this area, QtPaint copies the buffer right
    // afterwards, and another update would cause a needless second paint.
    if (widget_ && !shownByQtPaint(clip))
        widget_->update(QRect(clip.Left, clip.Top, clip.Width(), clip.Height()));
}

// True when the Qt paint under way will bring r to the screen. qtPaintRegion_ is set only while
// QtPaint runs paintNow, so at other times the answer is no.
bool TWinControl::shownByQtPaint(const TRect& r) const
{
    if (!qtPaintRegion_)
        return false;
    const QRegion rest = QRegion(r.Left, r.Top, r.Width(), r.Height()) - *qtPaintRegion_;
    // Qt leaves out of a paint what widgets above this one cover: nothing
    // drawn there can show.
    return rest.isEmpty() || (widget_ && (rest & widget_->visibleRegion()).isEmpty());
}

void TWinControl::Realign()
{
    // csAligning turns away the calls that come back from SetBounds while AlignControls is still
    // placing controls.
    if (Destroying() || (controlState_ & csAligning))
        return;
    TRect r = ClientRect();
    AdjustClientRect(r);
    AlignControls(nullptr, r);
}

// Places top, bottom, left, right and then the client controls, each in what the ones before left
// over. In an area of 200 by 100 with a top control 20 high, a bottom one 19 high and a left one
// 50 wide, the left one gets rows 20 to 81 and the client control starts at (50, 20), 150 wide and
// 61 high.
void TWinControl::AlignControls(TControl*, TRect& r)
{
    controlState_ |= csAligning;
    std::vector<TControl*> all(graphic_.begin(), graphic_.end());
    all.insert(all.end(), windowed_.begin(), windowed_.end());
    // Each edge takes its controls in order from that edge inwards and gives up their depth.
    struct Edge {
        TAlign align;
        bool byTop;   // ordered by Top (else by Left)
        bool fromFar; // counted from the far edge (bottom or right)
    };
    for (const Edge e : {Edge {alTop, true, false}, Edge {alBottom, true, true}, Edge {alLeft, false, false},
                         Edge {alRight, false, true}}) {
        std::vector<TControl*> v;
        for (TControl* c : all)
            if (c->align_ == e.align && c->visible_)
                v.push_back(c);
        const auto key = [&e](const TControl* c) { return e.byTop ? c->top_ : c->left_; };
        // The present positions decide who is nearest to the edge; the stable sort keeps controls
        // at equal positions in list order, so repeated layouts do not swap them.
        std::stable_sort(v.begin(), v.end(), [&](TControl* a, TControl* b) {
            return e.fromFar ? key(a) > key(b) : key(a) < key(b);
        });
        for (TControl* c : v) {
            if (e.byTop) {
                c->SetBounds(r.Left, e.fromFar ? r.Bottom - c->height_ : r.Top, r.Width(), c->height_);
                (e.fromFar ? r.Bottom : r.Top) += e.fromFar ? -c->height_ : c->height_;
            } else {
                c->SetBounds(e.fromFar ? r.Right - c->width_ : r.Left, r.Top, c->width_, r.Height());
                (e.fromFar ? r.Right : r.Left) += e.fromFar ? -c->width_ : c->width_;
            }
        }
    }
    for (TControl* c : all)
        if (c->align_ == alClient && c->visible_)
            c->SetBounds(r.Left, r.Top, r.Width(), r.Height());
    controlState_ &= ~csAligning;
}

void TWinControl::DefaultHandler(TMessage& Message)
{
    switch (Message.Msg) {
    case WM_WINDOWPOSCHANGED:
        if (Message.WParam & 2u)
            Perform(WM_SIZE, SIZE_RESTORED, MAKELPARAM(ClientWidth(), ClientHeight()));
        if (Message.WParam & 1u)
            Perform(WM_MOVE, 0, MAKELPARAM(Left(), Top()));
        return;
    case WM_SIZE:
        // The children are placed before Resize, so an OnResize handler finds them at their new
        // bounds.
        Realign();
        Resize();
        return;
    case WM_PAINT:
        paintNow();
        return;
    case WM_KEYDOWN: {
        Word key = static_cast<Word>(Message.WParam);
        KeyDown(key, currentKeyShift);
        // Handlers get the key by reference. The value goes back into the message so that QtKey
        // sees a key set to 0, which means it was taken.
        Message.WParam = key;
        return;
    }
    case WM_KEYUP: {
        Word key = static_cast<Word>(Message.WParam);
        KeyUp(key, currentKeyShift);
        Message.WParam = key;
        return;
    }
    case WM_CHAR: {
        char c = static_cast<char>(Message.WParam);
        KeyPress(c);
        Message.WParam = static_cast<unsigned char>(c);
        return;
    }
    case CM_DIALOGKEY:
        // Each windowed child broadcasts to its own children in turn, so the key sent to a form
        // can reach controls at any depth until one sets Result.
        Broadcast(Message);
        return;
    case WM_SETFOCUS:
        if (OnEnter)
            OnEnter(this);
        return;
    case WM_KILLFOCUS:
        if (OnExit)
            OnExit(this);
        return;
    case CM_FONTCHANGED:
        // Loops over a copy, as a handler may add or remove children. Children that chose a font
        // of their own are passed over, and so is what follows them further down.
        for (TControl* c : std::vector<TControl*>(graphic_.begin(), graphic_.end()))
            if (c->parentFont_)
                c->parentFontChanged();
        for (TWinControl* c : std::vector<TWinControl*>(windowed_.begin(), windowed_.end()))
            if (c->parentFont_)
                c->parentFontChanged();
        Invalidate();
        return;
    case CM_COLORCHANGED:
        for (TControl* c : std::vector<TControl*>(graphic_.begin(), graphic_.end()))
            if (c->parentColor_)
                c->parentColorChanged();
        for (TWinControl* c : std::vector<TWinControl*>(windowed_.begin(), windowed_.end()))
            if (c->parentColor_)
                c->parentColorChanged();
        Invalidate();
        return;
    default:
        TControl::DefaultHandler(Message);
    }
}

void TWinControl::KeyDown(Word& Key, TShiftState Shift)
{
    if (OnKeyDown)
        OnKeyDown(this, Key, Shift);
}
void TWinControl::KeyUp(Word& Key, TShiftState Shift)
{
    if (OnKeyUp)
        OnKeyUp(this, Key, Shift);
}
void TWinControl::KeyPress(char& Key)
{
    if (OnKeyPress)
        OnKeyPress(this, Key);
}

bool TWinControl::Focused() const
{
    return widget_ && widget_->hasFocus();
}

bool TWinControl::CanFocus() const
{
    return Enabled() && Showing();
}

void TWinControl::SetFocus()
{
    if (widget_)
        widget_->setFocus(Qt::OtherFocusReason);
}

TControl* TWinControl::mouseTarget(TPoint p) const
{
    if (TControl* c = ControlAtPos(p))
        return c;
    return const_cast<TWinControl*>(this);
}

void TWinControl::setHover(TControl* c)
{
    // The control's own area counts as no hovered child, so hover_ holds a graphic child or null.
    if (c == this)
        c = nullptr;
    if (c == hover_)
        return;
    TControl* old = hover_;
    // Changed before the two messages, so their handlers, and a SetCursor call made in them, see
    // the new state.
    hover_ = c;
    if (old)
        old->Perform(CM_MOUSELEAVE);
    if (c)
        c->Perform(CM_MOUSEENTER);
    // Reads hover_ again instead of c: if a handler removed the control, removeControl has cleared
    // it and the own cursor applies.
    applyCursor(hover_ ? hover_->cursor_ : Cursor());
}

// Turns a Qt mouse event into one message for one control: the capturing control if there is one,
// else the graphic child under the pointer, else this control.
void TWinControl::QtMouse(QMouseEvent* e, unsigned kind)
{
    detail::Guarded(this, [&] {
        const QPoint local = e->position().toPoint();
        const QPoint global = e->globalPosition().toPoint();
        TControl* target = captureControl;
        TPoint pos;
        if (target) {
            // The message needs coordinates relative to its target. For this control and its
            // direct children a subtraction does; a capturing control elsewhere is reached by way
            // of the screen. A pointer at (30, 12) over a child at (20, 10) is sent as (10, 2).
            if (target == this)
                pos = TPoint {local.x(), local.y()};
            else if (target->parent_ == this)
                pos = TPoint {local.x() - target->left_, local.y() - target->top_};
            else
                pos = target->ScreenToClient(TPoint {global.x(), global.y()});
        } else {
            target = mouseTarget(TPoint {local.x(), local.y()});
            pos = target == this ? TPoint {local.x(), local.y()}
                                 : TPoint {local.x() - target->left_, local.y() - target->top_};
            // Not done while a control has the capture, so dragging over other controls sends them
            // no enter or leave messages.
            if (kind == detail::mkMove)
                setHover(target);
        }
        const WPARAM keys = qtKeys(e->buttons(), e->modifiers());
        unsigned msg = WM_MOUSEMOVE;
        const Qt::MouseButton b = e->button();
        const int bi = b == Qt::RightButton ? 1 : b == Qt::MiddleButton ? 2 : 0;
        static const unsigned down[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
        static const unsigned up[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
        static const unsigned dbl[] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};
        if (kind == detail::mkPress)
            msg = down[bi];
        else if (kind == detail::mkRelease)
            msg = up[bi];
        else if (kind == detail::mkDouble)
            msg = dbl[bi];
        // Taken before the message is sent, so the control already has the capture when its
        // MouseDown runs and may give it up there.
        if ((kind == detail::mkPress || kind == detail::mkDouble) && (target->controlStyle_ & csCaptureMouse))
            captureControl = target;
        TPopupMenu* popup = (kind == detail::mkRelease && bi == 1) ? target->popupMenu_ : nullptr;
        // The popup hook is called after this, so an OnMouseUp handler for the right button runs
        // before the menu opens.
        target->Perform(msg, keys, MAKELPARAM(pos.X, pos.Y));
        // After the move was handled, so that a hint the control changed on
        // this move is the one reported (the target is looked up again: the
        // handler may have removed it).
        if (kind == detail::mkMove)
            if (auto& hook = detail::hoverHook())
                hook(captureControl ? captureControl : mouseTarget(TPoint {local.x(), local.y()}));
        // With two buttons held, letting go of one keeps the capture; it ends when the last is
        // released.
        if (kind == detail::mkRelease && e->buttons() == Qt::NoButton)
            captureControl = nullptr;
        if (popup && detail::popupHook())
            detail::popupHook()(target, popup, TPoint {global.x(), global.y()});
    });
}

void TWinControl::QtWheel(QWheelEvent* e)
{
    detail::Guarded(this, [&] {
        TWinControl* target = this;
        // As in Windows, the wheel goes to the control with the focus, wherever the pointer is;
        // without one that has a host here, it goes to this control.
        if (QWidget* f = QApplication::focusWidget())
            if (TWinControl* h = detail::HostOf(f))
                target = h;
        const QPoint g = e->globalPosition().toPoint();
        const int delta = e->angleDelta().y();
        const WPARAM keys = qtKeys(e->buttons(), e->modifiers());
        // The distance goes into the high word and the keys into the low one. A turn of -120 is
        // stored as the 16-bit value 65416, which reads as -120 again when taken as a signed word.
        const WPARAM wp = (static_cast<WPARAM>(static_cast<std::uint16_t>(delta)) << 16) | (keys & 0xFFFF);
        target->Perform(WM_MOUSEWHEEL, wp, MAKELPARAM(g.x(), g.y()));
    });
}

// Sends one Qt key event through the form, the control and the dialog keys, in that order. Returns
// 0 when the control does not want an arrow or Tab, 1 when the key was passed through and 2 when
// someone took it.
int TWinControl::QtKey(QKeyEvent* e, bool down)
{
    int handled = 0;
    detail::Guarded(this, [&] {
        Word key = qtKeyToVk(e->key());
        currentKeyShift = modsToShift(e->modifiers());
        const bool arrow = key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN;
        // Arrows and Tab move the focus unless the control asks for them, so it is asked before a
        // key message is sent.
        if (arrow && !(Perform(WM_GETDLGCODE) & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)))
            return;
        if (key == VK_TAB && !(Perform(WM_GETDLGCODE) & (DLGC_WANTTAB | DLGC_WANTALLKEYS)))
            return;
        handled = 1;
        if (key != 0) {
            // A form with KeyPreview sees the key first and may swallow it.
            TWinControl* form = this;
            while (form && !form->IsTopLevel())
                form = form->Parent();
            if (form && form != this && form->keyPreview_) {
                TMessage pm {down ? WM_KEYDOWN : WM_KEYUP, key, 0, 0};
                form->WndProc(pm);
                // The form may also replace the key: the control then gets the form's value.
                key = static_cast<Word>(pm.WParam);
                if (key == 0) {
                    handled = 2;
                    return;
                }
            }
            TMessage m {down ? WM_KEYDOWN : WM_KEYUP, key, 0, 0};
            WndProc(m);
            key = static_cast<Word>(m.WParam);
            if (key == 0) {
                handled = 2;
                return;
            }
            // Enter and Escape nobody took go to the form's default or cancel button.
            if (down && form && (key == VK_RETURN || key == VK_ESCAPE)) {
                TMessage dk {CM_DIALOGKEY, key, 0, 0};
                form->WndProc(dk);
                if (dk.Result != 0) {
                    handled = 2;
                    return;
                }
            }
        }
        if (down && !e->text().isEmpty()) {
            // Alt with a letter is a command key: accelerators took theirs before
            // the key got here, and one without an accelerator types nothing.
            // Ctrl+Alt stays a character, as AltGr arrives on some keyboards.
            const Qt::KeyboardModifiers mods = e->modifiers();
            if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier)) {
                handled = 2;
                return;
            }
            const QByteArray t = e->text().toUtf8();
            // KeyPress handles a single char, so text that takes more than one byte in UTF-8 sends
            // no WM_CHAR; in effect this passes ASCII.
            if (t.size() == 1)
                Perform(WM_CHAR, static_cast<unsigned char>(t[0]));
        }
    });
    return handled;
}

void TWinControl::QtEnterLeave(bool enter)
{
    detail::Guarded(this, [&] {
        // The hovered child gets its CM_MOUSELEAVE before this control gets its own.
        if (!enter)
            setHover(nullptr);
        Perform(enter ? CM_MOUSEENTER : CM_MOUSELEAVE);
    });
}

void TWinControl::markDrawn(const TRect& r)
{
    // The paint shows the whole buffer: one growing band of full width per
    // paint is enough. A trace drawn column by column then asks Qt again only
    // when it reaches rows outside the band, not for every column; that test
    // comes first, as it decides nearly every call.
    if (r.IsEmpty() || (!drawnPending_.IsEmpty() && Intersection(drawnPending_, r) == r))
        return;
    if (!widget_ || shownByQtPaint(r))
        return;
    const TRect rows = unite(drawnPending_, r);
    // In a control 400 wide, a column drawn at x = 10 over rows 20 to 80 makes the band {0, 20,
    // 400, 80}. The next column, at x = 11 over the same rows, lies inside it and returns at the
    // first test.
    drawnPending_ = TRect {0, rows.Top, std::max(Width(), rows.Right), rows.Bottom};
    widget_->update(
        QRect(drawnPending_.Left, drawnPending_.Top, drawnPending_.Width(), drawnPending_.Height()));
}

void TWinControl::QtPaint(QWidget* w, const QRegion& region)
{
    // This paint shows what the band stood for, so later drawing must ask Qt again.
    drawnPending_ = TRect {};
    qtPaintRegion_ = &region;
    paintNow();
    // region belongs to Qt's event and must not be used after this call.
    qtPaintRegion_ = nullptr;
    if (buffer_.isNull())
        return;
    QPainter p(w);
    p.drawImage(0, 0, buffer_);
}

void TWinControl::QtResized(int w, int h)
{
    // The size of a child widget comes from BoundsChanged; only a top-level window can be resized
    // by the user.
    if (!IsTopLevel())
        return;
    // Qt also reports the resize that BoundsChanged itself asked for; the sizes then agree and the
    // matter ends here.
    if (w == Width() && h == Height())
        return;
    detail::Guarded(this, [&] { SetBounds(Left(), Top(), w, h); });
}

void TWinControl::QtTooltip(QEvent* e)
{
    auto* he = static_cast<QHelpEvent*>(e);
    TControl* c = ControlAtPos(TPoint {he->pos().x(), he->pos().y()});
    if (!c)
        c = this;
    // ShowHint follows the parent chain while ParentShowHint is set.
    const TControl* s = c;
    // Whether to show is decided by the first control up the chain that does not defer to its
    // parent; the text still comes from the control under the pointer.
    while (s->ParentShowHint() && s->Parent())
        s = s->Parent();
    const String text = GetShortHint(c->Hint());
    if (s->ShowHint() && !text.empty())
        QToolTip::showText(he->globalPos(), QString::fromStdString(text), widget_);
    else
        QToolTip::hideText();
}

// ---------------------------------------------------------------- TCustomControl

TCustomControl::TCustomControl(TComponent* AOwner) : TWinControl(AOwner) { }

} // namespace vcl
