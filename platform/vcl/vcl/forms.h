// Forms, the application object and the screen.
#pragma once

#include "vcl/controls.h"

#include <exception>
#include <memory>

class QApplication;

namespace vcl {

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrAll = 8;

enum TPosition {
    poDesigned,
    poDefault,
    poScreenCenter,
    poMainFormCenter,
    poOwnerFormCenter,
    poDesktopCenter
};
enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
// Shared by forms and panels.
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
using TBorderStyle = TFormBorderStyle;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TExceptionEvent = std::function<void(TObject* Sender, const std::exception_ptr& E)>;

struct TSizeConstraints {
    int MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0; // 0: no limit
};

// A top-level window. Width and Height are the window's inner size (the
// frame drawn by the window system is not counted), so ClientWidth equals
// Width.
class TForm : public TCustomControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    TPosition Position() const { return position_; }
    void SetPosition(TPosition v) { position_ = v; }
    TSizeConstraints Constraints() const { return constraints_; }
    void SetConstraints(const TSizeConstraints& c);
    bool KeyPreview() const { return keyPreview_; }
    void SetKeyPreview(bool v) { keyPreview_ = v; }
    TFormBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle v);
    TWindowState WindowState() const { return windowState_; }
    void SetWindowState(TWindowState v);
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult v) { modalResult_ = v; }
    bool Modal() const { return modal_; }
    bool Active() const;

    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
    // Runs a nested message loop until ModalResult is set or the form closes.
    TModalResult ShowModal();
    void Close();
    // Deletes the form from the message loop once no event handler runs.
    void Release();
    bool CloseQuery();
    // Fires OnCreate once (CreateForm does this; otherwise the first showing).
    void DoCreate();

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;

    // Entry points of the window (public for the widget class).
    void QtCloseRequested();
    void QtActivation(bool active);

protected:
    bool IsTopLevel() const override { return true; }
    void VisibleChanged() override;
    void DefaultHandler(TMessage& Message) override;

private:
    void placeOnShow();
    TPosition position_ = poDesigned;
    TSizeConstraints constraints_;
    TFormBorderStyle borderStyle_ = bsSizeable;
    TWindowState windowState_ = wsNormal;
    TModalResult modalResult_ = mrNone;
    bool modal_ = false;
    bool created_ = false;
    bool placed_ = false;
};

// The form that holds a control, or nullptr.
TForm* GetParentForm(TControl* control);

// Gives Qt a private runtime folder when the environment names none: XDG_RUNTIME_DIR becomes
// <tmp>/runtime-<uid>, made with mode 0700 (or an existing one of ours that is a real folder
// with that mode), else a fresh folder of that mode. Call it before the Qt application object
// exists; with XDG_RUNTIME_DIR set it does nothing. Returns the folder in use ("" when none
// could be made).
std::string PrepareRuntimeFolder();

// False on a platform that cannot raise or activate a window (offscreen, minimal).
bool PlatformCanRaiseWindows();

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Creates the Qt application object unless one exists already (after
    // PrepareRuntimeFolder).
    void Initialize();
    template <class T>
    void CreateForm(T*& reference)
    {
        reference = new T(this);
        if (!mainForm_)
            mainForm_ = reference;
        reference->DoCreate();
    }
    TForm* MainForm() const { return mainForm_; }
    void SetMainForm(TForm* f) { mainForm_ = f; }
    // Shows the main form and handles messages until Terminate.
    void Run();
    // Handles all waiting messages, then returns.
    void ProcessMessages();
    // Waits for at least one message and handles it.
    void HandleMessage();
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Clears the terminated state (for programs and tests that run again).
    void ResetTerminated() { terminated_ = false; }

    String Title() const { return title_; }
    void SetTitle(const String& v) { title_ = v; }
    // The long part of the hint of the control under the pointer.
    String Hint() const { return hint_; }
    void SetHint(const String& v);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool v) { showHint_ = v; }

    // Shows the current exception (call inside a catch block) unless
    // OnException takes it.
    void HandleException(TObject* Sender);
    void ShowException(const std::exception_ptr& e);
    int MessageBox(const String& Text, const String& Caption, unsigned Flags);

    TNotifyEvent OnHint;
    TExceptionEvent OnException;

    // Objects handed to Release, deleted when no event handler runs.
    void ReleaseLater(TComponent* c);
    void FreeReleased();
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    std::unique_ptr<QApplication> ownApp_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    String title_;
    String hint_;
    bool showHint_ = true;
    std::vector<TComponent*> released_;
};

class TScreen : public TComponent {
public:
    TScreen();
    int Width() const;
    int Height() const;
    int PixelsPerInch() const;
    TCursor Cursor() const { return cursor_; }
    // Overrides every control's pointer until set back to crDefault.
    void SetCursor(TCursor v);

private:
    TCursor cursor_ = crDefault;
};

extern TApplication* Application;
extern TScreen* Screen;

} // namespace vcl
