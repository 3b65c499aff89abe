/*
 * Puts message boxes, the save dialog and popup menus behind one replaceable service. ShowMessage,
 * MessageDlg and TSaveDialog::Execute reach it through DialogService(), which gives the Qt
 * implementation unless SetDialogService has put another in its place. The test responder is such
 * a replacement: it records what would have been shown and answers from queues, without opening a
 * window. Texts given to SetDialogTexts sit in one shared translator, which serves both Qt's own
 * strings and the button captions added here.
 */
#include "vcl/dialogs.h"
#include "vcl/menus.h"
#include "vcl/sysutils.h"

#include "qstring_p.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <filesystem>
#include <map>

namespace vcl {

namespace {
TDialogService qtService;
// Not owned. Null selects qtService, so a replacement must stay alive until it is unset.
TDialogService* service = nullptr;

// Answers Qt's requests for its own texts from the texts the program gave.
class DialogTranslator : public QTranslator {
public:
    // Keyed by the English source text alone, so a text reads the same in whatever Qt context it
    // appears.
    std::map<String, String> texts;

    // A null QString tells Qt that there is no entry here, and it goes on to other translators and
    // finally the source text.
    QString translate(const char*, const char* source, const char*, int) const override
    {
        if (!source)
            return {};
        const auto it = texts.find(source);
        return it == texts.end() ? QString() : qs(it->second);
    }
    // The base class judges by loaded translation data, of which there is none here. Qt asks this
    // on installation and announces a language change only if the answer is false.
    bool isEmpty() const override { return texts.empty(); }
};

DialogTranslator& translator()
{
    static DialogTranslator t;
    return t;
}

// A text of ours that the program may have given in its own language.
QString dialogText(const char* english)
{
    // Reads the map directly, so it works whether or not the translator is installed; a text
    // without an entry stays English.
    const auto it = translator().texts.find(english);
    return it == translator().texts.end() ? QString(english) : qs(it->second);
}

// Return in the name field saves under the name typed there. Typing a path
// faster than the dialog reads the folders leaves the folders on the way
// selected in its list (the first save of a process shows it best); the
// dialog would then answer Return by going into the first of them instead.
class TypedNameWins : public QObject {
public:
    // The edit becomes the parent and deletes this filter along with itself, so the caller keeps
    // no pointer.
    TypedNameWins(QLineEdit* edit, QFileDialog* dialog) : QObject(edit), edit_(edit), dialog_(dialog) { }

protected:
    // Returns false on every path: the key is never swallowed, only the selection is cleared
    // before the dialog handles Return itself.
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched != edit_ || e->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent*>(e)->key();
        // With an empty name field there is no typed name to protect, so the selection in the list
        // keeps its usual effect.
        if ((key != Qt::Key_Return && key != Qt::Key_Enter) || edit_->text().isEmpty())
            return false;
        const QString typed = edit_->text();
        // These are the object names of the file views inside Qt's own dialog; other views keep
        // their selection.
        for (QAbstractItemView* v : dialog_->findChildren<QAbstractItemView*>())
            if (v->selectionModel() && (v->objectName() == "listView" || v->objectName() == "treeView"))
                v->selectionModel()->clearSelection();
        // Clearing the selection can make the dialog rewrite the name field, so the typed text is
        // put back before Return is handled.
        if (edit_->text() != typed)
            edit_->setText(typed);
        return false;
    }

private:
    QLineEdit* edit_;
    QFileDialog* dialog_;
};

} // namespace

void SetDialogTexts(std::map<String, String> texts)
{
    // The translator is taken out before its texts change and installed again afterwards, so that
    // Qt announces the new language. An empty map leaves it uninstalled. Without an application
    // object the texts are only stored: dialogText finds them, but Qt's own strings need another
    // call once the application exists.
    DialogTranslator& t = translator();
    if (QCoreApplication::instance())
        QCoreApplication::removeTranslator(&t);
    t.texts = std::move(texts);
    if (QCoreApplication::instance() && !t.texts.empty())
        QCoreApplication::installTranslator(&t);
}

// "Text files|*.txt|All (*.*)|*.*" -> "Text files (*.txt);;All (*.*)"
String QtFileFilter(const String& filter)
{
    QStringList parts = qs(filter).split(u'|');
    QStringList out;
    // Parts are taken in pairs of name and patterns. A last part without a partner is dropped, and
    // an empty filter gives an empty result. "Images|*.png;*.bmp" becomes "Images (*.png *.bmp)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString patterns = QString(parts[i + 1]).replace(u';', u' ');
        const QString named = " (" + patterns + ")";
        // Qt reads the patterns from the parentheses at the end of the name.
        out << (parts[i].endsWith(named.mid(1)) ? parts[i] : parts[i] + named);
    }
    return out.join(";;").toStdString();
}

namespace {

// Fills the map with the items that can be chosen. Separators and submenu headings get no entry,
// and a hidden item is left out together with everything below it.
void addItems(QMenu* m, TMenuItem* parent, std::map<QAction*, TMenuItem*>& map)
{
    for (int i = 0; i < parent->Count(); ++i) {
        TMenuItem* it = parent->Items(i);
        if (!it->Visible())
            continue;
        if (it->IsLine()) {
            m->addSeparator();
            continue;
        }
        if (it->Count() > 0) {
            QMenu* sub = m->addMenu(qs(it->Caption()));
            addItems(sub, it, map);
            continue;
        }
        QAction* a = m->addAction(qs(it->Caption()));
        a->setEnabled(it->Enabled());
        // An action shows a check mark only while it is checkable, so this comes before
        // setChecked. Radio items are checkable even when unchecked.
        a->setCheckable(it->Checked() || it->RadioItem());
        a->setChecked(it->Checked());
        map[a] = it;
    }
}

// Depth first: Find is asked at each level before the search goes into the children. A null root
// gives null.
TMenuItem* findByCaption(TMenuItem* root, const String& caption)
{
    if (!root)
        return nullptr;
    if (TMenuItem* direct = root->Find(caption))
        return direct;
    for (int i = 0; i < root->Count(); ++i)
        if (TMenuItem* deep = findByCaption(root->Items(i), caption))
            return deep;
    return nullptr;
}
} // namespace

TDialogService& DialogService()
{
    return service ? *service : qtService;
}
void SetDialogService(TDialogService* s)
{
    service = s;
}

int TDialogService::MessageBox(const String& text, const String& caption, unsigned flags)
{
    // The flags hold two separate choices: the low four bits pick the buttons, the next four the
    // icon. MB_YESNO | MB_ICONWARNING is 0x34, which splits into 0x04 and 0x30.
    QMessageBox box;
    box.setText(qs(text));
    box.setWindowTitle(qs(caption));
    switch (flags & 0xF0u) {
    case MB_ICONHAND:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONASTERISK:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    std::map<QAbstractButton*, int> ids;
    auto add = [&](const char* t, QMessageBox::ButtonRole r, int id) {
        ids[box.addButton(dialogText(t), r)] = id;
    };
    switch (flags & 0x0Fu) {
    case MB_OKCANCEL:
        add("OK", QMessageBox::AcceptRole, IDOK);
        add("Cancel", QMessageBox::RejectRole, IDCANCEL);
        break;
    case MB_ABORTRETRYIGNORE:
        add("Abort", QMessageBox::RejectRole, IDABORT);
        add("Retry", QMessageBox::AcceptRole, IDRETRY);
        add("Ignore", QMessageBox::AcceptRole, IDIGNORE);
        break;
    case MB_YESNOCANCEL:
        add("Yes", QMessageBox::YesRole, IDYES);
        add("No", QMessageBox::NoRole, IDNO);
        add("Cancel", QMessageBox::RejectRole, IDCANCEL);
        break;
    case MB_YESNO:
        add("Yes", QMessageBox::YesRole, IDYES);
        add("No", QMessageBox::NoRole, IDNO);
        break;
    case MB_RETRYCANCEL:
        add("Retry", QMessageBox::AcceptRole, IDRETRY);
        add("Cancel", QMessageBox::RejectRole, IDCANCEL);
        break;
    default:
        add("OK", QMessageBox::AcceptRole, IDOK);
        break;
    }
    box.exec();
    // If none of the buttons added above was clicked, the answer is IDCANCEL, even for sets that
    // have no Cancel button.
    auto it = ids.find(box.clickedButton());
    return it == ids.end() ? IDCANCEL : it->second;
}

std::optional<String> TDialogService::ChooseSaveFileName(const TSaveDialog& dialog)
{
    QString start = qs(dialog.InitialDir());
    if (!dialog.FileName().empty())
        start = QDir(start).filePath(qs(dialog.FileName()));
    // Qt's own dialog, never the desktop's: its texts are the program's (SetDialogTexts),
    // whatever language the desktop speaks. Overwrite confirmation is done by TSaveDialog
    // on the final name.
    QFileDialog box(nullptr, qs(dialog.Title()), start, qs(QtFileFilter(dialog.Filter())));
    box.setAcceptMode(QFileDialog::AcceptSave);
    box.setFileMode(QFileDialog::AnyFile);
    box.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);
    if (!dialog.FileName().empty())
        box.selectFile(start);
    // The name field can be found by this object name because the dialog is Qt's own widget
    // dialog, not a native one.
    if (auto* edit = box.findChild<QLineEdit*>("fileNameEdit"))
        edit->installEventFilter(new TypedNameWins(edit, &box));
    if (box.exec() != QDialog::Accepted)
        return std::nullopt;
    // value(0) gives an empty string for an empty list, which then counts as a cancel.
    const QString name = box.selectedFiles().value(0);
    if (name.isEmpty())
        return std::nullopt;
    return name.toStdString();
}

TMenuItem* TDialogService::ChoosePopupItem(TPopupMenu* menu, TPoint screenPos)
{
    QMenu m;
    std::map<QAction*, TMenuItem*> map;
    addItems(&m, menu->Items(), map);
    // Blocks until the menu closes. Dismissing it gives a null action, which is not in the map, so
    // the caller gets nullptr. The chosen item is only returned, not clicked.
    QAction* a = m.exec(QPoint(screenPos.X, screenPos.Y));
    auto it = map.find(a);
    return it == map.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- responder

int TTestDialogResponder::MessageBox(const String& text, const String& caption, unsigned flags)
{
    // Recorded before an answer is looked for, so a call appears in the list even when the queue
    // is empty.
    shown.push_back(Shown {"message", text, caption, flags});
    if (!messageAnswers.empty()) {
        const int a = messageAnswers.front();
        messageAnswers.pop_front();
        return a;
    }
    // With no queued answer, the first button of the set is taken, so a question from
    // TSaveDialog::Execute about replacing a file gets Yes.
    switch (flags & 0x0Fu) {
    case MB_ABORTRETRYIGNORE:
        return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO:
        return IDYES;
    case MB_RETRYCANCEL:
        return IDRETRY;
    default:
        return IDOK;
    }
}

std::optional<String> TTestDialogResponder::ChooseSaveFileName(const TSaveDialog& dialog)
{
    shown.push_back(Shown {"save", dialog.InitialDir(), dialog.Title(), 0});
    // An empty queue means cancel. This also ends the loop in TSaveDialog::Execute when a test
    // declines to overwrite and has queued no further name.
    if (fileAnswers.empty())
        return std::nullopt;
    auto a = fileAnswers.front();
    fileAnswers.pop_front();
    return a;
}

TMenuItem* TTestDialogResponder::ChoosePopupItem(TPopupMenu* menu, TPoint)
{
    // Records the top-level captions, hidden items included, joined as in "Cut|Copy|Paste".
    String captions;
    for (int i = 0; menu->Items() && i < menu->Items()->Count(); ++i)
        captions += (i ? "|" : "") + menu->Items()->Items(i)->Caption();
    shown.push_back(Shown {"popup", captions, menu->Name(), 0});
    if (menuAnswers.empty())
        return nullptr;
    const String pick = menuAnswers.front();
    menuAnswers.pop_front();
    // An empty answer stands for a menu closed without a choice.
    if (pick.empty())
        return nullptr;
    return findByCaption(menu->Items(), pick);
}

std::vector<String> TTestDialogResponder::MessageTexts() const
{
    std::vector<String> t;
    for (const auto& s : shown)
        if (s.kind == "message")
            t.push_back(s.text);
    return t;
}

// ---------------------------------------------------------------- message functions

void ShowMessage(const String& Msg)
{
    DialogService().MessageBox(Msg, Application ? Application->Title() : String(), MB_OK);
}

TModalResult MessageDlg(const String& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int)
{
    static const char* const captions[] = {"Warning", "Error", "Information", "Confirm", ""};
    // Both arrays are indexed by DlgType, so their entries must keep the order of that enum.
    static const unsigned icons[] = {MB_ICONWARNING, MB_ICONERROR, MB_ICONINFORMATION, MB_ICONQUESTION, 0};
    unsigned kind = MB_OK;
    // The button set is matched to the nearest message box kind, and the first match wins. Yes, No
    // and Cancel give MB_YESNOCANCEL; Abort or Ignore alone brings all three of its group; a set
    // that matches nothing, such as Yes alone, ends as MB_OK.
    if ((Buttons & (mbYes | mbNo)) == (mbYes | mbNo))
        kind = (Buttons & mbCancel) ? MB_YESNOCANCEL : MB_YESNO;
    else if (Buttons & (mbAbort | mbIgnore))
        kind = MB_ABORTRETRYIGNORE;
    else if ((Buttons & (mbRetry | mbCancel)) == (mbRetry | mbCancel))
        kind = MB_RETRYCANCEL;
    else if ((Buttons & (mbOK | mbCancel)) == (mbOK | mbCancel))
        kind = MB_OKCANCEL;
    String caption = captions[DlgType];
    if (DlgType == mtCustom && Application)
        caption = Application->Title();
    // The ID of the clicked button is returned unconverted as the modal result.
    return DialogService().MessageBox(Msg, caption, kind | icons[DlgType]);
}

// ---------------------------------------------------------------- TSaveDialog

TSaveDialog::TSaveDialog(TComponent* AOwner) : TComponent(AOwner) { }

void TSaveDialog::SetDefaultExt(const String& v)
{
    // Drops one leading dot, so ".txt" and "txt" are stored alike; Execute adds the dot itself.
    defaultExt_ = (!v.empty() && v[0] == '.') ? v.substr(1) : v;
}

bool TSaveDialog::Execute()
{
    // Runs until a name is accepted or the dialog is cancelled. Declining to overwrite opens the
    // dialog again.
    for (;;) {
        std::optional<String> chosen = DialogService().ChooseSaveFileName(*this);
        if (!chosen || chosen->empty())
            return false;
        std::filesystem::path p(*chosen);
        // The name is completed before the test for an existing file, so that the question
        // concerns the file really meant: "report" with default "txt" is tested as "report.txt". A
        // name like "notes.v2" already has an extension and stays as it is.
        if (!p.has_extension() && !defaultExt_.empty())
            p += "." + defaultExt_;
        if (p.is_relative() && !initialDir_.empty())
            p = std::filesystem::path(initialDir_) / p;
        const String final = p.string();
        if ((options_ & ofOverwritePrompt) && std::filesystem::exists(p)) {
            const int answer
                = DialogService().MessageBox(final + " already exists.\nDo you want to replace it?",
                                             "Confirm Save As", MB_YESNO | MB_ICONWARNING);
            if (answer != IDYES)
                continue;
        }
        // Set only on acceptance, so a cancel keeps the earlier name and a repeated dialog starts
        // from it again.
        fileName_ = final;
        return true;
    }
}

} // namespace vcl
