// Message boxes, the save dialog and pop-up menu choice, all through one
// dialog service that tests replace with a responder.
#pragma once

#include "vcl/classes.h"
#include "vcl/forms.h"
#include "vcl/winapi.h"

#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vcl {

class TSaveDialog;
class TPopupMenu;
class TMenuItem;

// Message box buttons and answers (the icons are in vcl/winapi.h).
inline constexpr unsigned MB_OKCANCEL = 0x00000001;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr unsigned MB_YESNOCANCEL = 0x00000003;
inline constexpr unsigned MB_YESNO = 0x00000004;
inline constexpr unsigned MB_RETRYCANCEL = 0x00000005;
inline constexpr unsigned MB_ICONSTOP = MB_ICONHAND;
inline constexpr unsigned MB_ICONERROR = MB_ICONHAND;
inline constexpr unsigned MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr unsigned MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The Qt file dialog's form of a filter ("name|patterns|..."): each name with
// its patterns in parentheses (once, also where the name already shows them).
String QtFileFilter(const String& filter);

class TDialogService {
public:
    virtual ~TDialogService() = default;
    // Returns one of the ID answers.
    virtual int MessageBox(const String& text, const String& caption, unsigned flags);
    // The name the user chose (before the dialog applies the default
    // extension), or nullopt when cancelled.
    virtual std::optional<String> ChooseSaveFileName(const TSaveDialog& dialog);
    // The item the user chose, or nullptr when the menu was dismissed.
    virtual TMenuItem* ChoosePopupItem(TPopupMenu* menu, TPoint screenPos);
};

// Texts the Qt dialogs (the save dialog, the message boxes' buttons) show in
// place of Qt's own English ones, keyed by Qt's English text ("File &name:",
// "&Save", "Cancel", "Name", "Yes", ...). A text without an entry stays as Qt
// has it; an empty map restores them all. Call it once the Qt application
// object exists.
void SetDialogTexts(std::map<String, String> texts);

TDialogService& DialogService();
// nullptr restores the Qt dialogs. The caller keeps ownership.
void SetDialogService(TDialogService* service);

// Records everything shown, answers from queues. Message boxes without a
// queued answer get the first button (IDOK, IDYES, IDABORT, IDRETRY); file
// requests without one are cancelled; menus without one are dismissed.
class TTestDialogResponder : public TDialogService {
public:
    struct Shown {
        String kind; // "message", "save", "popup"
        String text;
        String caption;
        unsigned flags = 0;
    };
    std::vector<Shown> shown;
    std::deque<int> messageAnswers;
    std::deque<std::optional<String>> fileAnswers;
    std::deque<String> menuAnswers; // item captions; "" dismisses

    int MessageBox(const String& text, const String& caption, unsigned flags) override;
    std::optional<String> ChooseSaveFileName(const TSaveDialog& dialog) override;
    TMenuItem* ChoosePopupItem(TPopupMenu* menu, TPoint screenPos) override;
    // Texts of the message boxes shown so far, in order.
    std::vector<String> MessageTexts() const;
};

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned {
    mbYes = 1,
    mbNo = 2,
    mbOK = 4,
    mbCancel = 8,
    mbAbort = 16,
    mbRetry = 32,
    mbIgnore = 64
};
using TMsgDlgButtons = unsigned;

void ShowMessage(const String& Msg);
TModalResult MessageDlg(const String& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx = 0);

enum TOpenOption : unsigned {
    ofOverwritePrompt = 1u << 0,
    ofHideReadOnly = 1u << 1,
    ofPathMustExist = 1u << 2
};

class TSaveDialog : public TComponent {
public:
    explicit TSaveDialog(TComponent* AOwner);
    String InitialDir() const { return initialDir_; }
    void SetInitialDir(const String& v) { initialDir_ = v; }
    // "Description|*.ext|Description|*.ext"
    String Filter() const { return filter_; }
    void SetFilter(const String& v) { filter_ = v; }
    String DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const String& v);
    String FileName() const { return fileName_; }
    void SetFileName(const String& v) { fileName_ = v; }
    String Title() const { return title_; }
    void SetTitle(const String& v) { title_ = v; }
    unsigned Options() const { return options_; }
    void SetOptions(unsigned v) { options_ = v; }
    // Asks for a name; a name without an extension gets DefaultExt; with
    // ofOverwritePrompt an existing final name must be confirmed, and a
    // "No" asks again. False when cancelled.
    bool Execute();

private:
    String initialDir_, filter_, defaultExt_, fileName_, title_;
    unsigned options_ = ofOverwritePrompt | ofHideReadOnly;
};

} // namespace vcl
