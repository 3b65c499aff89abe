/*
 * Runs forms, the application's message loop and the screen cursor on top of Qt. A close request
 * from the window goes to the form, which asks its handlers and then hides, minimizes or releases
 * itself. Release does not delete at once: the form is queued with the application, which frees it
 * after handling messages, once no event is still in progress. ShowModal runs a nested loop over
 * the same HandleMessage that drives Run. The two global objects exist before the Qt application,
 * which Initialize creates if nobody else has.
 */
#include "vcl/forms.h"
#include "hostwidget_p.h"
#include "vcl/dialogs.h"
#include "vcl/menus.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vcl {

namespace {

// The window of a form: closing it asks the form, activation is reported.
class FormWidget : public detail::CustomWidget {
public:
    FormWidget(TForm* form) : detail::CustomWidget(form, true), form_(form) { }
    // Cuts the link when the form is being destroyed, so that late window events no longer reach
    // it.
    void detach() { form_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // Qt must not close the window itself; whether it goes away is decided in TForm::Close.
        e->ignore();
        if (form_ && host)
            form_->QtCloseRequested();
    }
    void changeEvent(QEvent* e) override
    {
        detail::CustomWidget::changeEvent(e);
        // Qt sends the same event for gaining and losing activation, so the window is asked which
        // of the two it was.
        if (e->type() == QEvent::ActivationChange && form_ && host)
            form_->QtActivation(isActiveWindow());
    }

private:
    // Not owned; null after detach.
    TForm* form_;
};

Qt::CursorShape screenCursor(TCursor c)
{
    switch (c) {
    case crNone:
        return Qt::BlankCursor;
    case crHourGlass:
        return Qt::WaitCursor;
    case crAppStart:
        return Qt::BusyCursor;
    case crCross:
        return Qt::CrossCursor;
    case crSizeAll:
        return Qt::SizeAllCursor;
    case crSizeNS:
        return Qt::SizeVerCursor;
    case crSizeWE:
        return Qt::SizeHorCursor;
    case crHSplit:
        return Qt::SplitHCursor;
    case crVSplit:
        return Qt::SplitVCursor;
    case crHandPoint:
        return Qt::PointingHandCursor;
    default:
        return Qt::ArrowCursor;
    }
}

// A limit of 0 or less means no limit on that side. The upper limit is applied last and wins a
// conflict: 50 with limits 100 and 80 first becomes 100, then 80.
int clampTo(int v, int lo, int hi)
{
    if (lo > 0 && v < lo)
        v = lo;
    if (hi > 0 && v > hi)
        v = hi;
    return v;
}

// Walks up the parent chain to the hint the control shows.
String hintOf(TControl* c)
{
    for (; c; c = c->Parent())
        if (!c->Hint().empty())
            return c->Hint();
    return String();
}

} // namespace

// Created during static initialization, Application first. Its constructor installs hooks but
// makes no Qt application; that is left to Initialize.
TApplication* Application = new TApplication;
TScreen* Screen = new TScreen;

// ---------------------------------------------------------------- TForm

TForm::TForm(TComponent* AOwner) : TCustomControl(AOwner, new FormWidget(this))
{
    SetVisible(false);
    SetBounds(0, 0, 640, 480);
}

// The window is detached first, because the base class destructors still run after this body and
// Qt events must not call into a form that is partly gone. The application also forgets its main
// form here.
TForm::~TForm()
{
    state_ |= csDestroying;
    if (auto* w = dynamic_cast<FormWidget*>(Handle()))
        w->detach();
    if (Application && Application->MainForm() == this)
        Application->SetMainForm(nullptr);
}

// Runs OnCreate once, on the first show or on an earlier call. The flag is set before the handler
// runs, so a handler that shows the form does not start it again.
void TForm::DoCreate()
{
    if (created_)
        return;
    created_ = true;
    if (OnCreate)
        OnCreate(this);
}

void TForm::SetConstraints(const TSizeConstraints& c)
{
    constraints_ = c;
    // Also as the window's size hints, so that the window manager keeps a
    // resize inside them rather than the form finding out afterwards.
    if (Handle()) {
        Handle()->setMinimumSize(std::max(0, c.MinWidth), std::max(0, c.MinHeight));
        // Qt takes a maximum of 0 literally, so no limit has to be passed as QWIDGETSIZE_MAX.
        Handle()->setMaximumSize(c.MaxWidth > 0 ? c.MaxWidth : QWIDGETSIZE_MAX,
                                 c.MaxHeight > 0 ? c.MaxHeight : QWIDGETSIZE_MAX);
    }
    // Setting the current bounds again pulls the present size inside the new limits.
    SetBounds(Left(), Top(), Width(), Height());
}

// Applies the constraints to sizes set from code: with a MinWidth of 200, a request for 120 gives
// 200.
void TForm::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    AWidth = clampTo(AWidth, constraints_.MinWidth, constraints_.MaxWidth);
    AHeight = clampTo(AHeight, constraints_.MinHeight, constraints_.MaxHeight);
    TCustomControl::SetBounds(ALeft, ATop, AWidth, AHeight);
}

void TForm::SetBorderStyle(TFormBorderStyle v)
{
    borderStyle_ = v;
    if (!Handle())
        return;
    Qt::WindowFlags f = Qt::Window;
    if (v == bsNone)
        f |= Qt::FramelessWindowHint;
    if (v == bsDialog)
        f = Qt::Dialog;
    if (v == bsToolWindow || v == bsSizeToolWin)
        f = Qt::Tool;
    // Changing the window flags hides a visible window in Qt, so it has to be shown again
    // afterwards.
    const bool shown = Handle()->isVisible();
    Handle()->setWindowFlags(f);
    if (shown)
        Handle()->show();
}

void TForm::SetWindowState(TWindowState v)
{
    windowState_ = v;
    if (!Handle())
        return;
    Handle()->setWindowState(v == wsMaximized       ? Qt::WindowMaximized
                                 : v == wsMinimized ? Qt::WindowMinimized
                                                    : Qt::WindowNoState);
}

bool TForm::Active() const
{
    return Handle() && Handle()->isActiveWindow();
}

// Centres on a reference form if there is one. If the form is itself the main form, or its owner
// is not a form, the screen is used instead; other positions keep Left and Top. A form 640 wide
// over one at 100 that is 800 wide lands at 100 + 160 / 2 = 180.
void TForm::placeOnShow()
{
    int l = Left(), t = Top();
    TForm* centreOn = nullptr;
    if (position_ == poMainFormCenter && Application->MainForm() != this)
        centreOn = Application->MainForm();
    if (position_ == poOwnerFormCenter)
        centreOn = dynamic_cast<TForm*>(Owner());
    if (centreOn) {
        l = centreOn->Left() + (centreOn->Width() - Width()) / 2;
        t = centreOn->Top() + (centreOn->Height() - Height()) / 2;
    } else if (position_ == poScreenCenter || position_ == poDesktopCenter || position_ == poMainFormCenter
               || position_ == poOwnerFormCenter) {
        l = (ScreenSeam().Width() - Width()) / 2;
        t = (ScreenSeam().Height() - Height()) / 2;
    }
    SetBounds(l, t, Width(), Height());
}

// The order matters: OnCreate runs before the placement, so it can still change the size, and
// OnShow comes after it. The title is set after OnShow, so a caption changed there is already in
// it.
void TForm::VisibleChanged()
{
    if (Visible()) {
        DoCreate();
        placeOnShow();
        if (OnShow)
            OnShow(this);
        if (Handle())
            Handle()->setWindowTitle(QString::fromStdString(Caption()));
    } else if (OnHide) {
        OnHide(this);
    }
    TCustomControl::VisibleChanged();
    // A platform without stacking would only warn on every show.
    if (Visible() && Handle() && PlatformCanRaiseWindows()) {
        // Visibility was asked a second time because OnShow may have hidden the form again.
        Handle()->raise();
        Handle()->activateWindow();
    }
}

void TForm::DefaultHandler(TMessage& Message)
{
    if (Message.Msg == CM_TEXTCHANGED && Handle())
        Handle()->setWindowTitle(QString::fromStdString(Caption()));
    TCustomControl::DefaultHandler(Message);
}

// Shows the form and handles messages until a result is accepted, the application terminates or
// the form is hidden. Throws if the form is already visible or modal. After termination the result
// may still be mrNone.
TModalResult TForm::ShowModal()
{
    if (modal_ || Visible())
        throw Exception("Cannot make a visible window modal");
    modalResult_ = mrNone;
    modal_ = true;
    if (Handle())
        Handle()->setWindowModality(Qt::ApplicationModal);
    Show();
    bool release = false;
    for (;;) {
        // A result is a request to end, not yet the end. If CloseQuery refuses or OnClose sets
        // caNone, the result goes back to mrNone and the loop carries on.
        if (modalResult_ != mrNone) {
            // The close request may veto the end of the modal loop.
            TCloseAction action = caNone;
            if (CloseQuery()) {
                action = caHide;
                if (OnClose)
                    OnClose(this, action);
            }
            if (action == caNone)
                modalResult_ = mrNone;
            // Just noted for now, since this function still uses the form; the release follows
            // after the loop.
            if (action == caFree)
                release = true;
            if (modalResult_ != mrNone)
                break;
        }
        if (Application->Terminated())
            break;
        // Hiding the form from a handler counts as cancelling.
        if (!Visible()) {
            modalResult_ = mrCancel;
            break;
        }
        Application->HandleMessage();
    }
    modal_ = false;
    Hide();
    if (Handle())
        Handle()->setWindowModality(Qt::NonModal);
    const TModalResult result = modalResult_;
    if (release)
        Release();
    return result;
}

// Without a handler the answer is yes.
bool TForm::CloseQuery()
{
    bool can = true;
    if (OnCloseQuery)
        OnCloseQuery(this, can);
    return can;
}

// Outside a modal loop, CloseQuery is asked first, then OnClose may change the action from its
// default, caHide. caNone keeps the form open.
void TForm::Close()
{
    if (modal_) {
        // The modal loop asks OnCloseQuery and OnClose when it sees the result.
        modalResult_ = mrCancel;
        return;
    }
    if (!CloseQuery())
        return;
    TCloseAction action = caHide;
    if (OnClose)
        OnClose(this, action);
    if (action == caNone)
        return;
    // For the main form, any action other than caNone hides it and ends the application,
    // caMinimize included.
    if (Application->MainForm() == this) {
        Hide();
        Application->Terminate();
        if (action == caFree)
            Release();
        return;
    }
    switch (action) {
    case caHide:
        Hide();
        break;
    case caMinimize:
        SetWindowState(wsMinimized);
        break;
    case caFree:
        Hide();
        Release();
        break;
    default:
        break;
    }
}

// Deferred, so a form can release itself from one of its own event handlers.
void TForm::Release()
{
    Application->ReleaseLater(this);
}

void TForm::QtCloseRequested()
{
    detail::Guarded(this, [&] { Close(); });
}

void TForm::QtActivation(bool active)
{
    detail::Guarded(this, [&] {
        if (active && OnActivate)
            OnActivate(this);
        if (!active && OnDeactivate)
            OnDeactivate(this);
    });
}

// Climbs to the topmost control. The result is null if that is not a form, or if control is null.
TForm* GetParentForm(TControl* control)
{
    TControl* c = control;
    while (c && c->Parent())
        c = c->Parent();
    return dynamic_cast<TForm*>(c);
}

// ---------------------------------------------------------------- TApplication

TApplication::TApplication() : TComponent(nullptr)
{
    // These hooks let the widget layer report exceptions, hovering and popup requests to the
    // application. Hovering puts the nearest hint up the parent chain into Hint, which raises
    // OnHint.
    detail::SetExceptionHook([this](TObject* sender) { HandleException(sender); });
    detail::SetHoverHook([this](TControl* c) { SetHint(GetLongHint(hintOf(c))); });
    detail::SetPopupHook([](TControl* c, TPopupMenu* menu, TPoint pos) {
        if (!menu->AutoPopup())
            return;
        menu->SetPopupComponent(c);
        menu->Popup(pos.X, pos.Y);
    });
}

TApplication::~TApplication()
{
    // The forms go before the Qt application object they live in.
    FreeReleased();
    DestroyComponents();
    ownApp_.reset();
}

// Returns the runtime folder in use and, where it had to choose one, exports it as
// XDG_RUNTIME_DIR. With uid 1000 and no TMPDIR it tries /tmp/runtime-1000. An empty result means
// that no folder could be made, and the variable is then left alone.
std::string PrepareRuntimeFolder()
{
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set)
        return set;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    const uid_t uid = ::getuid();
    std::string folder = base + "/runtime-" + std::to_string(uid);
    // Ours only when it is a real folder (no link), owned by us and closed to others.
    auto private_ = [uid](const std::string& path) {
        struct stat st { };
        // lstat looks at a link itself rather than its target, so a link fails the folder test.
        // The mode has to match exactly: 0755 is refused.
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid
            && (st.st_mode & 0777) == 0700;
    };
    ::mkdir(folder.c_str(), 0700); // fails when it exists: judged below either way
    if (!private_(folder)) {
        // Someone else's, or open to others: a folder of our own instead.
        std::string pattern = folder + "-XXXXXX";
        // mkdtemp replaces the X characters in place and creates the folder with mode 0700, so
        // pattern holds the final name afterwards.
        if (!::mkdtemp(pattern.data()))
            return {};
        folder = pattern;
    }
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    return folder;
}

bool PlatformCanRaiseWindows()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Keeps a Qt application that already exists, and then neither the runtime folder nor ownApp_ is
// touched.
void TApplication::Initialize()
{
    if (QCoreApplication::instance())
        return;
    // Has to come before the QApplication, which may look up the runtime folder while starting.
    PrepareRuntimeFolder();
    // QApplication keeps references to argc and argv for its whole life, so they are static.
    static int argc = 1;
    static char name[] = "quibrel";
    static char* argv[] = {name, nullptr};
    ownApp_ = std::make_unique<QApplication>(argc, argv);
}

void TApplication::Run()
{
    if (mainForm_)
        mainForm_->Show();
    while (!terminated_)
        HandleMessage();
}

// Handles what is pending and returns without waiting, so it can be called during long work.
void TApplication::ProcessMessages()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    FreeReleased();
}

void TApplication::HandleMessage()
{
    QCoreApplication::sendPostedEvents();
    // Sleeps until an event arrives, which keeps the loops in Run and ShowModal from spinning.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    FreeReleased();
}

void TApplication::Terminate()
{
    terminated_ = true;
    // Wakes a loop that sleeps in HandleMessage, so that it sees the flag without waiting for
    // another event.
    if (auto* d = QAbstractEventDispatcher::instance())
        d->wakeUp();
}

void TApplication::SetHint(const String& v)
{
    if (v == hint_)
        return;
    hint_ = v;
    if (OnHint)
        OnHint(this);
}

void TApplication::ShowException(const std::exception_ptr& e)
{
    String msg;
    try {
        // Rethrowing is the way to get at the text of a stored exception; types not derived from
        // std::exception get a fixed message.
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        msg = ex.what();
    } catch (...) {
        msg = "Unknown exception";
    }
    // Messages end with a full stop unless they end with punctuation already.
    if (!msg.empty() && static_cast<unsigned char>(msg.back()) > '.')
        msg += '.';
    MessageBox(msg, title_, MB_OK | MB_ICONSTOP);
}

// Meant to be called while an exception is being handled, since it fetches the current one. An
// OnException handler replaces the message box.
void TApplication::HandleException(TObject* Sender)
{
    const std::exception_ptr e = std::current_exception();
    try {
        if (OnException)
            OnException(Sender, e);
        else
            ShowException(e);
    } catch (...) {
        // A failing handler must not take the message loop down.
    }
}

int TApplication::MessageBox(const String& Text, const String& Caption, unsigned Flags)
{
    return DialogService().MessageBox(Text, Caption, Flags);
}

// Each component is queued once, as a second entry would delete it twice. The free notification
// takes it off the list if something else deletes it first.
void TApplication::ReleaseLater(TComponent* c)
{
    if (c && std::find(released_.begin(), released_.end(), c) == released_.end()) {
        released_.push_back(c);
        c->FreeNotification(this);
    }
}

// Does nothing while an event is in progress, so a component is not deleted under its own handler;
// a later pass of the loop tries again.
void TApplication::FreeReleased()
{
    if (detail::EventDepth() > 0)
        return;
    // The list is read afresh on each turn because a destructor may add or remove entries. The
    // entry and its notification are dropped before the delete.
    while (!released_.empty()) {
        TComponent* c = released_.back();
        released_.pop_back();
        c->RemoveFreeNotification(this);
        delete c;
    }
}

// Clears the pointers to a component that is going away, both in the release list and as main
// form.
void TApplication::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove) {
        released_.erase(std::remove(released_.begin(), released_.end(), AComponent), released_.end());
        if (AComponent == mainForm_)
            mainForm_ = nullptr;
    }
}

// ---------------------------------------------------------------- TScreen

TScreen::TScreen() : TComponent(nullptr) { }
int TScreen::Width() const
{
    return ScreenSeam().Width();
}
int TScreen::Height() const
{
    return ScreenSeam().Height();
}
int TScreen::PixelsPerInch() const
{
    return ScreenSeam().PixelsPerInch();
}

// Qt stacks override cursors, so at most one entry is kept here: leaving crDefault pushes it, a
// further change replaces it, and going back to crDefault pops it. Pushing each time would leave
// old cursors behind after the restore.
void TScreen::SetCursor(TCursor v)
{
    if (v == cursor_)
        return;
    const bool had = cursor_ != crDefault;
    cursor_ = v;
    // Without a GUI application the value is stored but nothing is shown.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    if (v == crDefault) {
        if (had)
            QGuiApplication::restoreOverrideCursor();
    } else if (had) {
        QGuiApplication::changeOverrideCursor(QCursor(screenCursor(v)));
    } else {
        QGuiApplication::setOverrideCursor(QCursor(screenCursor(v)));
    }
}

} // namespace vcl
