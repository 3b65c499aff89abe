/*
 * Drives a VCL-style widget layer over Qt: small forms are built, given synthetic input, and their
 * properties, callbacks and paints are compared with expected values. Input arrives through the
 * mouse helpers, in coordinates of the parent's client area, or as Qt events sent or posted to a
 * control's widget handle. Modal calls block until closed, so their input is queued beforehand or
 * from OnShow and runs inside their loop. Dialog tests install a responder that answers from
 * queues, or clear it and work the Qt dialogs themselves. Application, Screen, the dialog service
 * and texts, and the environment are process-wide, so tests that change them mostly put them back.
 */
#include "vcl/buttons.h"
#include "vcl/comctrls.h"
#include "vcl/dialogs.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/grids.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"

#include "eventually.h"
#include "mouse_events.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace vcl;

namespace {

using vcltest::mouse;

// Presses and releases the left button at (x, y) of the parent's client area.
void click(TWinControl* parent, int x, int y)
{
    // As in QMouseEvent, the button that changed comes first and the buttons still held come
    // second. The press therefore lists the left button twice, while the release names it once and
    // holds none.
    mouse(parent, QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton);
    mouse(parent, QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton);
}

// Installs a responder for the test's duration.
struct Responder : TTestDialogResponder {
    // Registration stores nothing but this object's address with the service, so the responder
    // must be a local that outlives the dialogs the test opens.
    Responder() { SetDialogService(this); }
    // Unregistering here keeps later tests from reaching a responder that has gone out of scope.
    ~Responder() override { SetDialogService(nullptr); }
};

} // namespace

// A row sets up two buttons in the same group, clicks A once and compares both states. In the
// second row B starts down; the click puts A down and B up, and OnClick already sees A down, so
// the state has to change before the handler runs.
TEST(SpeedButton, GroupsAllowAllUpAndDownBeforeClick)
{
    struct Case {
        const char* name;
        int group;
        bool allowAllUp;
        bool aDown, bDown;    // before the click on A
        bool aAfter, bAfter;  // after it
        bool downSeenInClick; // A.Down as OnClick sees it
    };
    const Case cases[] = {
        {"ungrouped never stays down", 0, false, false, false, false, false, false},
        {"grouped goes down, partner up", 1, false, false, true, true, false, true},
        {"down button stays down without AllowAllUp", 1, false, true, false, true, false, true},
        {"down button goes up with AllowAllUp", 1, true, true, false, false, false, false},
        {"all up, AllowAllUp: click goes down", 1, true, false, false, true, false, true},
    };
    for (const auto& k : cases) {
        TForm form(nullptr);
        auto* a = new TSpeedButton(&form);
        auto* b = new TSpeedButton(&form);
        a->SetParent(&form);
        b->SetParent(&form);
        a->SetBounds(0, 0, 20, 20);
        b->SetBounds(30, 0, 20, 20);
        // The group must be set before SetDown below, because a button with group 0 cannot be down
        // and the starting state of the row would be lost.
        a->SetGroupIndex(k.group);
        b->SetGroupIndex(k.group);
        a->SetAllowAllUp(k.allowAllUp);
        if (k.bDown)
            b->SetDown(true);
        if (k.aDown)
            a->SetDown(true);
        int clicks = 0;
        bool seen = false;
        a->OnClick = [&](TObject*) {
            ++clicks;
            seen = a->Down();
        };
        click(&form, 5, 5);
        // One click is expected even in the row where A is down already and stays down: the event
        // follows the mouse, not the change of state.
        EXPECT_EQ(clicks, 1) << k.name;
        EXPECT_EQ(seen, k.downSeenInClick) << k.name;
        EXPECT_EQ(a->Down(), k.aAfter) << k.name;
        EXPECT_EQ(b->Down(), k.bAfter) << k.name;
    }
}

// Group 1 with AllowAllUp lets the button toggle freely, so a click wrongly taken would show in
// Down() as well as in the counter.
TEST(SpeedButton, ReleaseOutsideOrDisabledDoesNotClick)
{
    TForm form(nullptr);
    auto* a = new TSpeedButton(&form);
    a->SetParent(&form);
    a->SetBounds(0, 0, 20, 20);
    a->SetGroupIndex(1);
    a->SetAllowAllUp(true);
    int clicks = 0;
    a->OnClick = [&](TObject*) { ++clicks; };
    mouse(&form, QEvent::MouseButtonPress, 5, 5, Qt::LeftButton, Qt::LeftButton);
    // The press was inside the 20 by 20 button and the release at (50, 50) is outside it, which
    // must cancel both the click and the toggle.
    mouse(&form, QEvent::MouseButtonRelease, 50, 50, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(a->Down());
    a->SetEnabled(false);
    click(&form, 5, 5);
    EXPECT_EQ(clicks, 0);
    a->SetEnabled(true);
    a->SetDown(true);
    // Leaving the group has to clear a Down state set earlier, since without a group nothing would
    // bring the button up again.
    a->SetGroupIndex(0);
    EXPECT_FALSE(a->Down()) << "an ungrouped button cannot be down";
}

TEST(Forms, ShowModalReturnsTheModalResultOfTheButton)
{
    TForm form(nullptr);
    auto* ok = new TButton(&form);
    ok->SetParent(&form);
    ok->SetCaption("OK");
    ok->SetModalResult(mrOk);
    // OnShow runs inside ShowModal, so it can queue the click for a loop that has yet to start.
    form.OnShow = [&](TObject*) {
        // Clicked from the message loop that ShowModal runs.
        QMetaObject::invokeMethod(
            qApp, [ok] { static_cast<QPushButton*>(ok->Handle())->click(); }, Qt::QueuedConnection);
    };
    int closes = 0;
    form.OnClose = [&](TObject*, TCloseAction&) { ++closes; };
    EXPECT_EQ(form.ShowModal(), mrOk);
    EXPECT_FALSE(form.Visible());
    EXPECT_EQ(closes, 1);

    // A vetoed close keeps the loop going until the next result.
    int asked = 0;
    form.OnShow = [&](TObject*) { form.Close(); };
    // Close() in OnShow makes the first query: asked becomes 1, 1 > 1 is false, and the close is
    // refused. The refusal queues mrAbort, which leads to the second query; asked is now 2, the
    // close is allowed and ShowModal returns mrAbort.
    form.OnCloseQuery = [&](TObject*, bool& can) {
        can = ++asked > 1;
        if (!can)
            QMetaObject::invokeMethod(
                qApp, [&form] { form.SetModalResult(mrAbort); }, Qt::QueuedConnection);
    };
    EXPECT_EQ(form.ShowModal(), mrAbort);
    EXPECT_EQ(asked, 2);
}

// Records the regions Qt paints of a widget.
class PaintedRegions : public QObject {
public:
    // Adds up over successive paints until the test resets it. The filter sits on the form's own
    // widget, so the region uses the same coordinates as the form's canvas.
    QRegion painted;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(e)->region();
        // False passes the event on, so the widget still paints as usual while it is being
        // observed.
        return false;
    }
};

TEST(Forms, DrawingOutsidePaintIsShownAtTheNextPaint)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 300, 200);
    form.Show();
    // Declared after the form and so destroyed before it; Qt drops a destroyed object from the
    // widgets it was filtering.
    PaintedRegions regions;
    form.Handle()->installEventFilter(&regions);
    Application->ProcessMessages();
    regions.painted = QRegion(); // the first paint shows everything
    // A trace drawn column by column, as a graph panel draws one, and a dot far below it:
    // where each stroke starts, and the dot, are painted.
    TCanvas* canvas = form.Canvas();
    canvas->Pen()->SetColor(clRed);
    std::vector<QPoint> drawn;
    canvas->MoveTo(10, 50);
    // The trace stays between y = 40 and y = 62: x = 11 gives 77 % 23 = 8 and so y = 48. The pen
    // position is read before LineTo moves it, which records the start of a stroke, the first
    // being (10, 50).
    for (int x = 11; x < 250; ++x) {
        drawn.push_back(QPoint(canvas->PenPos().X, canvas->PenPos().Y));
        canvas->LineTo(x, 40 + (x * 7) % 23);
    }
    // The dot lies 88 pixels below the lowest row the trace can reach, so an update region
    // covering just the trace would miss it.
    canvas->SetPixel(5, 150, clRed);
    drawn.push_back(QPoint(5, 150));
    // The strokes were drawn outside a paint event; this is the step in which Qt must deliver a
    // paint covering them.
    Application->ProcessMessages();
    for (const QPoint& p : drawn)
        EXPECT_TRUE(regions.painted.contains(p)) << p.x() << "," << p.y();
}

// Posted events wait in Qt's queue, unlike sent ones, which are handled at once. The count must
// therefore stay 0 until ProcessMessages runs and be 1 afterwards.
TEST(Forms, ProcessMessagesRunsQueuedClicks)
{
    TForm form(nullptr);
    auto* button = new TButton(&form);
    button->SetParent(&form);
    form.Show();
    int clicks = 0;
    button->OnClick = [&](TObject*) { ++clicks; };
    const QPointF p(5, 5);
    // postEvent takes ownership of the event, which is why it is made with new and not deleted
    // here.
    QCoreApplication::postEvent(button->Handle(),
                                new QMouseEvent(QEvent::MouseButtonPress, p, button->Handle()->mapToGlobal(p),
                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button->Handle(),
                                new QMouseEvent(QEvent::MouseButtonRelease, p,
                                                button->Handle()->mapToGlobal(p), Qt::LeftButton,
                                                Qt::NoButton, Qt::NoModifier));
    EXPECT_EQ(clicks, 0);
    Application->ProcessMessages();
    EXPECT_EQ(clicks, 1);
}

TEST(Forms, ClosingWithCaFreeWaitsUntilTheHandlerHasReturned)
{
    // A local class cannot use the function's automatic variables, so the counter is static; the
    // reset below gives a repeated run a fresh start.
    static int destroyed = 0;
    struct Dying : TForm {
        using TForm::TForm;
        ~Dying() override { ++destroyed; }
    };
    destroyed = 0;
    // On the heap because caFree makes the form delete itself; the test must not delete it too.
    auto* form = new Dying(nullptr);
    form->Show();
    auto* button = new TSpeedButton(form);
    button->SetParent(form);
    button->SetBounds(0, 0, 20, 20);
    form->OnClose = [](TObject*, TCloseAction& a) { a = caFree; };
    String after;
    button->OnClick = [&](TObject*) {
        // The form is closed from the handler of a button it owns. Freeing it on the spot would
        // destroy the button, and with it the handler that is still running.
        form->Close();
        Application->ProcessMessages(); // a nested loop must not free it either
        // Reads the form after both the close and the nested loop, so it must still exist. Its
        // caption was never set, which leaves just the added text.
        after = form->Caption() + "still here";
    };
    click(form, 5, 5);
    EXPECT_EQ(after, "still here");
    // Even after the click has returned the form is alive; it goes when messages are next
    // processed outside the handler.
    EXPECT_EQ(destroyed, 0);
    Application->ProcessMessages();
    EXPECT_EQ(destroyed, 1);
}

// Both keys are sent to the child control, and with KeyPreview on the form's handler sees them
// first. Setting key to 0 there stops the key, so Escape never reaches the child, while A goes
// through both handlers.
TEST(Forms, KeyPreviewLetsTheFormSwallowKeys)
{
    TForm form(nullptr);
    auto* edit = new TCustomControl(&form);
    edit->SetParent(&form);
    form.SetKeyPreview(true);
    std::vector<int> seen;
    form.OnKeyDown = [&](TObject*, Word& key, TShiftState) {
        // The offset of 1000 tells the form's entries from the child's in one list, which also
        // fixes the order: 1000 + 'A' from the form, then plain 'A' from the child.
        seen.push_back(1000 + key);
        if (key == VK_ESCAPE)
            key = 0;
    };
    edit->OnKeyDown = [&](TObject*, Word& key, TShiftState) { seen.push_back(key); };
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(edit->Handle(), &esc);
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(edit->Handle(), &a);
    EXPECT_EQ(seen, (std::vector<int> {1000 + VK_ESCAPE, 1000 + 'A', 'A'}));
}

// Enter clicks the form's default button and Escape its cancel button, as in
// a modal VCL form; a key another control takes does not.
TEST(Forms, EnterAndEscapeClickTheDefaultAndCancelButtons)
{
    struct Case {
        const char* name;
        Qt::Key key;
        bool toForm;
        TModalResult expected;
    };
    // The keys go to a plain panel in the first two rows, so they have to travel from there to the
    // form; the last row sends Escape straight to the form's own widget.
    const Case cases[] = {{"enter", Qt::Key_Return, false, mrOk},
                          {"escape", Qt::Key_Escape, false, mrCancel},
                          {"escape_on_the_form", Qt::Key_Escape, true, mrCancel}};
    for (const Case& k : cases) {
        TForm form(nullptr);
        auto* ok = new TButton(&form);
        ok->SetParent(&form);
        ok->SetModalResult(mrOk);
        ok->SetDefault(true);
        auto* cancel = new TButton(&form);
        cancel->SetParent(&form);
        cancel->SetModalResult(mrCancel);
        cancel->SetCancel(true);
        // A custom control without key handlers, so it takes neither Enter nor Escape and leaves
        // them to the form.
        auto* panel = new TCustomControl(&form);
        panel->SetParent(&form);
        // Capturing k and form by reference works because the queued call runs inside ShowModal,
        // before the iteration that owns them ends.
        form.OnShow = [&](TObject*) {
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    QKeyEvent e(QEvent::KeyPress, k.key, Qt::NoModifier);
                    // sendEvent returns after the key has been handled, so the modal result tested
                    // next already reflects it.
                    QCoreApplication::sendEvent(k.toForm ? form.Handle() : panel->Handle(), &e);
                    // A key that closed nothing: end the loop so that the test goes on.
                    if (form.ModalResult() == mrNone)
                        form.SetModalResult(mrAbort);
                },
                Qt::QueuedConnection);
        };
        EXPECT_EQ(form.ShowModal(), k.expected) << k.name;
    }
}

// The filter's description already names its pattern: the Qt form does not
// name it twice; a description without it gets it.
TEST(Dialogs, FileFilterNamesEachPatternOnce)
{
    // The VCL form alternates description and pattern with a bar between them; Qt wants the
    // pattern in parentheses and ";;" between filters.
    EXPECT_EQ(QtFileFilter("Comma Separated Values (*.csv)|*.csv"), "Comma Separated Values (*.csv)");
    EXPECT_EQ(QtFileFilter("Text files|*.txt|All (*.*)|*.*"), "Text files (*.txt);;All (*.*)");
    // Several patterns of one filter are separated by semicolons in the VCL form and by spaces in
    // Qt's, so "*.png;*.bmp" becomes "(*.png *.bmp)".
    EXPECT_EQ(QtFileFilter("Pictures|*.png;*.bmp"), "Pictures (*.png *.bmp)");
}

TEST(Dialogs, ResponderSeesMessageTextsInOrderIncludingHandledExceptions)
{
    Responder r;
    Application->SetTitle("Quibrel");
    ShowMessage("Hardware not found");
    // Queued just before MessageDlg so that it answers that call, where IDNO comes back as mrNo.
    // The MessageBox call after it finds the queue empty and gets IDOK.
    r.messageAnswers.push_back(IDNO);
    EXPECT_EQ(MessageDlg("Replace it?", mtConfirmation, mbYes | mbNo), mrNo);
    EXPECT_EQ(Application->MessageBox("Third", "Caption", MB_OKCANCEL), IDOK);
    // An exception in an event handler reaches the application's handler.
    TForm form(nullptr);
    auto* b = new TSpeedButton(&form);
    b->SetParent(&form);
    b->SetBounds(0, 0, 10, 10);
    // The exception must not escape from click(): it is caught on the way and shown as a message,
    // with a full stop added to its text.
    b->OnClick = [](TObject*) { throw std::runtime_error("Sweep failed"); };
    click(&form, 2, 2);
    EXPECT_EQ(r.MessageTexts(),
              (std::vector<String> {"Hardware not found", "Replace it?", "Third", "Sweep failed."}));
    // An ASSERT, because the lines below index up to shown[3] and would read past the end if a
    // message were absent.
    ASSERT_EQ(r.shown.size(), 4u);
    EXPECT_EQ(r.shown[0].caption, "Quibrel");
    // mtConfirmation becomes the question icon and mbYes | mbNo the Yes/No button pair, so a
    // responder sees the same flags as from a direct MessageBox call.
    EXPECT_EQ(r.shown[1].flags, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(r.shown[3].caption, "Quibrel");
    EXPECT_EQ(r.shown[3].flags, MB_OK | MB_ICONSTOP);
}

TEST(Dialogs, SaveDialogAddsTheExtensionAndConfirmsOverwriteOfTheFinalName)
{
    Responder r;
    // The process id keeps test programs running at the same time out of each other's folder.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("vcl_save_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the dialog looks for it.
    std::ofstream(dir / "result.csv") << "old";
    TSaveDialog d(nullptr);
    d.SetInitialDir(dir.string());
    d.SetFilter("Comma Separated Values (*.csv)|*.csv");
    d.SetDefaultExt("csv");
    r.fileAnswers.push_back(String("result")); // exists once the extension is added
    r.messageAnswers.push_back(IDNO);          // do not replace: asked again
    r.fileAnswers.push_back(String("fresh"));
    // One Execute call uses up three answers. "result" becomes result.csv, which exists, so the
    // question comes up; IDNO leads back to the file choice, and "fresh" becomes fresh.csv, which
    // is new and needs no question.
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName(), (dir / "fresh.csv").string());
    ASSERT_EQ(r.MessageTexts().size(), 1u);
    // The question names the full path with the extension added, so the existence check must come
    // after the extension.
    EXPECT_EQ(r.MessageTexts()[0],
              (dir / "result.csv").string() + " already exists.\nDo you want to replace it?");
    // DefaultExt is for names without an extension, so .txt stays although the filter lists just
    // *.csv.
    r.fileAnswers.push_back(String("result.txt")); // has an extension: kept
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName(), (dir / "result.txt").string());
    EXPECT_FALSE(d.Execute()) << "no answer queued: cancelled";
    std::filesystem::remove_all(dir);
}

TEST(Menus, PopupMenuBuiltAtRunTimeReportsItsPopupComponent)
{
    Responder r;
    TForm form(nullptr);
    auto* box = new TPaintBox(&form);
    box->SetParent(&form);
    box->SetBounds(10, 10, 50, 50);
    auto* menu = new TPopupMenu(&form);
    // A caption of "-" makes a separator. It still counts as an item, so "Save" has index 2 below.
    for (const char* caption : {"Copy", "-", "Save"}) {
        auto* item = new TMenuItem(menu);
        item->SetCaption(caption);
        menu->Items()->Add(item);
    }
    int popups = 0;
    TComponent* seenBy = nullptr;
    menu->OnPopup = [&](TObject*) { ++popups; };
    // PopupComponent is read while the item's click is being handled, which is when a program
    // needs to know the control the menu was opened on.
    menu->Items()->Items(2)->OnClick = [&](TObject*) { seenBy = menu->PopupComponent(); };
    box->SetPopupMenu(menu);
    // The responder stands in for the user at the menu and picks the item by its caption.
    r.menuAnswers.push_back("Save");
    // (20, 20) on the form falls within the paint box, which spans 10 to 60 both ways, so the
    // box's menu is the one to open.
    mouse(&form, QEvent::MouseButtonPress, 20, 20, Qt::RightButton, Qt::RightButton);
    mouse(&form, QEvent::MouseButtonRelease, 20, 20, Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(popups, 1);
    EXPECT_EQ(seenBy, box);
    ASSERT_EQ(r.shown.size(), 1u);
    EXPECT_EQ(r.shown[0].text, "Copy|-|Save");
    // The menu has to forget a control that is destroyed; otherwise PopupComponent would hand out
    // a dangling pointer.
    delete box;
    EXPECT_EQ(menu->PopupComponent(), nullptr);
}

TEST(Grid, DrawCellRunsForEachVisibleCell)
{
    TForm form(nullptr);
    auto* grid = new TStringGrid(&form);
    grid->SetParent(&form);
    grid->SetColCount(4);
    grid->SetRowCount(6);
    grid->SetDefaultColWidth(40);
    grid->SetDefaultRowHeight(20);
    grid->SetBounds(0, 0, 100, 50); // columns 0..2 and rows 0..2 are at least partly visible
    grid->SetCells(1, 1, "x");
    // Pairs of column and row. A set ignores repeats, so the test fixes which cells are drawn and
    // not how often.
    std::set<std::pair<int, int>> drawn;
    std::vector<TGridDrawState> fixedStates;
    grid->OnDrawCell = [&](TObject* s, int c, int r, TRect rect, TGridDrawState state) {
        EXPECT_EQ(s, grid);
        EXPECT_EQ(rect, grid->CellRect(c, r));
        // The fixed counts are never set here, so this also checks the default of one fixed column
        // and one fixed row.
        EXPECT_EQ((state & gdFixed) != 0, c == 0 || r == 0);
        drawn.insert({c, r});
    };
    // No messages are processed before the comparison, so Repaint must have called the handler by
    // the time it returns.
    grid->Repaint();
    std::set<std::pair<int, int>> expected;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            expected.insert({c, r});
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(grid->Cells(1, 1), "x");
    // Reading outside the grid gives an empty string while writing throws. With 4 columns the
    // valid indexes are 0 to 3, so column 4 is the first one refused.
    EXPECT_EQ(grid->Cells(9, 9), "");
    EXPECT_THROW(grid->SetCells(4, 0, "y"), std::out_of_range);
}

TEST(StandardControls, RadioGroupItemIndexAndItems)
{
    TForm form(nullptr);
    auto* g = new TRadioGroup(&form);
    g->SetParent(&form);
    int clicks = 0;
    g->OnClick = [&](TObject*) { ++clicks; };
    EXPECT_EQ(g->ItemIndex(), -1);
    g->Items()->Add("QJ2 ( 1234 )");
    g->Items()->Add("QJ9 ( 5678 )");
    EXPECT_EQ(g->ItemIndex(), -1) << "adding items selects nothing";
    g->SetItemIndex(1);
    EXPECT_EQ(g->ItemIndex(), 1);
    g->SetItemIndex(5);
    EXPECT_EQ(g->ItemIndex(), 1) << "clamped to the last item";
    g->SetItemIndex(-1);
    EXPECT_EQ(g->ItemIndex(), -1);
    g->SetItemIndex(0);
    g->Items()->Clear();
    EXPECT_EQ(g->ItemIndex(), -1);
    // Just the total is checked. One click per call that changes the index gives three, for 1, -1
    // and 0; the clamped 5 leaves 1 selected, and Clear drops the selection without a click.
    EXPECT_EQ(clicks, 3);
}

TEST(StandardControls, LabelSizesToItsCaption)
{
    TForm form(nullptr);
    auto* l = new TLabel(&form);
    l->SetParent(&form);
    l->SetCaption("Sampling frequency: ");
    const int w = l->Width();
    EXPECT_GT(w, 0);
    l->SetCaption("Sampling frequency: 1.000 MHz");
    EXPECT_GT(l->Width(), w);
    // With automatic sizing off, the width of the long caption must stay, so the label remains
    // wider than w although "x" alone would be far narrower.
    l->SetAutoSize(false);
    l->SetCaption("x");
    EXPECT_GT(l->Width(), w);
}

// Typing into an editable combo box completes from its items only while
// AutoComplete is on (the default, as in a VCL combo box).
TEST(StandardControls, ComboBoxCompletesTypedTextOnlyWithAutoComplete)
{
    // The items are chosen so that "50" is the start of "500" alone: with completion the box holds
    // "500", without it just the two typed characters.
    for (const bool complete : {true, false}) {
        TForm form(nullptr);
        auto* box = new TComboBox(&form);
        box->SetParent(&form);
        for (const char* item : {"100", "500", "1000"})
            box->Items()->Add(item);
        box->SetText("");
        // Checked before the setter is called, so this tests the default and not the value of the
        // loop.
        EXPECT_TRUE(box->AutoComplete());
        box->SetAutoComplete(complete);
        // Keys go to the editor inside the combo box, since that is the widget that takes typed
        // text; it exists just while the box is editable.
        QLineEdit* edit = static_cast<QComboBox*>(box->Handle())->lineEdit();
        ASSERT_NE(edit, nullptr);
        form.Show();
        edit->setFocus();
        QCoreApplication::processEvents();
        for (const char* key : {"5", "0"}) {
            // Qt's digit key codes are consecutive, so "5" gives Key_0 + 5, which is Key_5.
            QKeyEvent e(QEvent::KeyPress, Qt::Key_0 + (key[0] - '0'), Qt::NoModifier, key);
            QCoreApplication::sendEvent(edit, &e);
        }
        EXPECT_EQ(box->Text(), complete ? "500" : "50");
    }
}

// Alt with a letter is a command key: without an accelerator it types nothing
// into the edit field that has the focus, nor reaches OnKeyPress. Ctrl+Alt
// (AltGr on some keyboards) still types its character.
TEST(StandardControls, AltLetterWithoutAnAcceleratorTypesNothing)
{
    struct Case {
        const char* name;
        Qt::KeyboardModifiers mods;
        Qt::Key key;
        const char* text;
        const char* expected;
        int presses;
    };
    // The event carries a text in every row, even with Alt, so it is the modifiers that must
    // decide whether anything is typed. Alt alone or with Shift leaves "5" and no key press; Ctrl
    // with Alt still adds "@".
    const Case cases[] = {{"plain", Qt::NoModifier, Qt::Key_S, "s", "5s", 1},
                          {"alt", Qt::AltModifier, Qt::Key_S, "s", "5", 0},
                          {"alt_shift", Qt::AltModifier | Qt::ShiftModifier, Qt::Key_T, "T", "5", 0},
                          {"alt_space", Qt::AltModifier, Qt::Key_Space, " ", "5", 0},
                          {"ctrl_alt", Qt::ControlModifier | Qt::AltModifier, Qt::Key_Q, "@", "5@", 1}};
    for (const Case& k : cases) {
        TForm form(nullptr);
        auto* edit = new TEdit(&form);
        edit->SetParent(&form);
        edit->SetText("5");
        int presses = 0;
        edit->OnKeyPress = [&](TObject*, char&) { ++presses; };
        form.Show();
        edit->SetFocus();
        QCoreApplication::processEvents();
        QLineEdit* line = static_cast<QLineEdit*>(edit->Handle());
        // Puts the caret after the "5" and drops any selection, so a typed character is appended,
        // giving "5s", and does not replace the text.
        line->setCursorPosition(1);
        QKeyEvent e(QEvent::KeyPress, k.key, k.mods, k.text);
        QCoreApplication::sendEvent(line, &e);
        EXPECT_EQ(edit->Text(), k.expected) << k.name;
        EXPECT_EQ(presses, k.presses) << k.name;
    }
}

TEST(StandardControls, TimerFiresFromTheMessageLoop)
{
    TTimer timer(nullptr);
    int ticks = 0;
    timer.SetInterval(1);
    timer.OnTimer = [&](TObject*) { ++ticks; };
    // Stops at the first tick and otherwise gives up after 2000 rounds of at least 500
    // microseconds, a second or more, so a timer that never fires fails the test without hanging
    // it.
    for (int i = 0; i < 2000 && ticks == 0; ++i) {
        Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_GT(ticks, 0);
    // Once disabled, the timer must stay silent even if the loop runs again after its 1 ms
    // interval has passed.
    timer.SetEnabled(false);
    const int stopped = ticks;
    Application->ProcessMessages();
    EXPECT_EQ(ticks, stopped);
}

TEST(Application, HintFollowsTheControlUnderThePointer)
{
    TForm form(nullptr);
    auto* b = new TSpeedButton(&form);
    b->SetParent(&form);
    b->SetBounds(0, 0, 20, 20);
    // The part before the bar is the short hint and the part after it the long one;
    // Application->Hint holds the long part.
    b->SetHint("Start|Start the sweep");
    int hints = 0;
    Application->OnHint = [&](TObject*) { ++hints; };
    mouse(&form, QEvent::MouseMove, 5, 5, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(Application->Hint(), "Start the sweep");
    mouse(&form, QEvent::MouseMove, 6, 5, Qt::NoButton, Qt::NoButton);
    mouse(&form, QEvent::MouseMove, 100, 100, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(Application->Hint(), "");
    // Three moves give two changes: entering the button sets the hint, moving within it changes
    // nothing, and leaving clears it.
    EXPECT_EQ(hints, 2);
    // The handler refers to a local counter while Application outlives the test, so it must be
    // removed before returning.
    Application->OnHint = nullptr;
}

TEST(Application, ScreenCursorOverridesUntilDefault)
{
    EXPECT_EQ(Screen->Cursor(), crDefault);
    Screen->SetCursor(crHourGlass);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    Screen->SetCursor(crNone);
    EXPECT_EQ(Screen->Cursor(), crNone);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
    Screen->SetCursor(crDefault);
    // Qt keeps override cursors on a stack. Going back to crDefault once must leave it empty,
    // although two other cursors were set before.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_GT(Screen->PixelsPerInch(), 0);
}

TEST(Application, RunShowsTheMainFormAndEndsWhenItCloses)
{
    TForm* main = nullptr;
    // CreateForm fills in the pointer it is given, and the first form made this way becomes the
    // main form.
    Application->CreateForm(main);
    ASSERT_EQ(Application->MainForm(), main);
    bool shown = false;
    main->OnShow = [&](TObject*) {
        // The close is queued so that it happens in the loop of Run, with the form already shown.
        shown = true;
        QMetaObject::invokeMethod(
            qApp, [main] { main->Close(); }, Qt::QueuedConnection);
    };
    main->OnClose = [](TObject*, TCloseAction& a) { a = caFree; };
    static bool freed = false;
    freed = false;
    // Watches the form from outside, since the form frees itself and its pointer cannot be used
    // afterwards. The flag is static because a local class cannot reach the function's automatic
    // variables.
    struct Watch : TComponent {
        using TComponent::TComponent;
        void Notification(TComponent*, TOperation op) override
        {
            if (op == opRemove)
                freed = true;
        }
    } watch(nullptr);
    // Asks the form to tell the watcher when it is destroyed, which arrives as Notification with
    // opRemove.
    main->FreeNotification(&watch);
    Application->Run();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(freed) << "the main form closed with caFree is gone after Run";
    EXPECT_EQ(Application->MainForm(), nullptr);
    // Application is shared by the tests in this program, so a leftover terminated state would
    // carry over to the ones that follow.
    Application->ResetTerminated();
}

namespace {

std::vector<std::string>& qtWarnings()
{
    // Qt's message handler is a plain function without a data argument, so what it collects has to
    // live in static storage.
    static std::vector<std::string> w;
    return w;
}

void keepQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Debug and information messages are left out; warnings and the more serious kinds are kept.
    if (type != QtDebugMsg && type != QtInfoMsg)
        qtWarnings().push_back(text.toStdString());
}

} // namespace

TEST(Forms, ShowingAFormOnAPlatformWithoutStackingWarnsNothing)
{
    qtWarnings().clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepQtMessage);
    {
        // The inner block destroys the form while the handler is still installed, so warnings from
        // its destruction count too.
        TForm form(nullptr);
        form.Show();
        Application->ProcessMessages();
        // Hiding and showing again covers the second show, when the native window may already
        // exist.
        form.Hide();
        form.Show();
        Application->ProcessMessages();
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(qtWarnings(), std::vector<std::string> {});
}

TEST(Forms, MinimumSizeIsTheWindowsOwnHintAndHoldsAgainstAResize)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 1000, 800);
    // The first two values are the minimum width and height, as the checks below show; the zeros
    // leave the size without an upper limit.
    form.SetConstraints({880, 704, 0, 0});
    form.Show();
    Application->ProcessMessages();
    EXPECT_EQ(form.Handle()->minimumSize(), QSize(880, 704));
    // Qt creates the native window when the widget is first shown, so the handle is checked before
    // it is used.
    ASSERT_NE(form.Handle()->windowHandle(), nullptr);
    // The widget's minimum and the window's are separate values in Qt; the window's is the one the
    // window system can be told about.
    EXPECT_EQ(form.Handle()->windowHandle()->minimumSize(), QSize(880, 704));
    // Both 600 and 400 are under the minimum, so the widget ends at 880 by 704, and the form's own
    // Width and Height must follow it.
    form.Handle()->resize(600, 400);
    Application->ProcessMessages();
    EXPECT_EQ(form.Handle()->size(), QSize(880, 704));
    EXPECT_EQ(form.Width(), 880);
    EXPECT_EQ(form.Height(), 704);
}

TEST(StandardControls, HoveringTheTextOfAComboBoxShowsItsHint)
{
    TForm form(nullptr);
    form.SetShowHint(true);
    auto* box = new TComboBox(&form);
    box->SetParent(&form);
    box->SetBounds(10, 10, 100, 21);
    box->SetHint("Sweep length|Set the sweep length in points");
    form.Show();
    Application->OnHint = [](TObject*) {};
    QLineEdit* edit = static_cast<QComboBox*>(box->Handle())->lineEdit();
    ASSERT_NE(edit, nullptr);
    // Sent to the editor inside the box, because that is the widget really under the pointer
    // there. The hint belongs to the combo box, so the move must be traced back from the inner
    // widget to its control.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(edit->mapToGlobal(QPoint(5, 5))), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &move);
    EXPECT_EQ(Application->Hint(), "Set the sweep length in points");
    mouse(&form, QEvent::MouseMove, 300, 300, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(Application->Hint(), "");
    Application->OnHint = nullptr;
}

TEST(Application, RuntimeFolderIsPrivateWhenTheEnvironmentNamesNone)
{
    const std::filesystem::path base
        = std::filesystem::temp_directory_path() / ("vcl-runtime-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    // The pointer itself is used later just to tell an unset variable from an empty one. The value
    // is copied at once, because a later setenv may invalidate what getenv returned.
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    ::setenv("TMPDIR", base.c_str(), 1);
    // The expected default name, made of the temporary folder and the user id. TMPDIR points to
    // the test's own base, so the real one is not touched.
    const std::string own = (base / ("runtime-" + std::to_string(::getuid()))).string();
    // lstat does not follow links, so a link to a private folder does not pass as one. The folder
    // must also belong to this user and have mode 0700 exactly.
    auto privateFolder = [](const std::string& path) {
        struct stat st { };
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()
            && (st.st_mode & 0777) == 0700;
    };
    // What lies at the folder's name beforehand, and whether it is taken.
    struct Case {
        const char* name;
        std::function<void()> before;
        // True if PrepareRuntimeFolder should use the default name; false if it should leave what
        // is there and choose another folder.
        bool taken;
    };
    const std::vector<Case> cases {
        {"nothing", [] {}, true},
        {"our private folder",
         [&] {
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0700);
         },
         true},
        {"a folder open to others",
         [&] {
             // Same owner and name as the case before, so the mode alone makes the difference:
             // 0755 lets others read and enter.
             std::filesystem::create_directory(own);
             ::chmod(own.c_str(), 0755);
         },
         false},
        {"a link to a private folder",
         [&] {
             std::filesystem::create_directory(base / "elsewhere");
             ::chmod((base / "elsewhere").c_str(), 0700);
             // The target would pass every check by itself, which leaves the link as the one
             // reason to refuse the name.
             std::filesystem::create_directory_symlink(base / "elsewhere", own);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes away a link without following it, so the link's target has to be
        // removed separately on the next line.
        std::filesystem::remove_all(own);
        std::filesystem::remove_all(base / "elsewhere");
        c.before();
        ::unsetenv("XDG_RUNTIME_DIR");
        const std::string folder = PrepareRuntimeFolder();
        // The choice must match the row, and the check below demands a private folder even when
        // the default name was refused.
        EXPECT_EQ(folder == own, c.taken) << folder;
        EXPECT_TRUE(privateFolder(folder)) << folder;
        // The function also has to export its choice, since Qt and other libraries read the
        // variable and not the return value.
        const char* set = std::getenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(set ? std::string(set) : "", folder);
        if (folder != own)
            std::filesystem::remove_all(folder);
    }
    // A folder the environment names is left as it is.
    ::setenv("XDG_RUNTIME_DIR", "/somewhere/named", 1);
    EXPECT_EQ(PrepareRuntimeFolder(), "/somewhere/named");

    std::filesystem::remove_all(base);
    // A variable that was unset is unset again instead of being set to an empty string, which is a
    // different state to programs that read it.
    if (oldTmp)
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    if (oldRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// Runs `inspect` on the next dialog of the given class once it shows; a dialog still open after
// that is rejected.
template <class Dialog>
void onNextDialog(std::function<void(Dialog*)> inspect)
{
    // Call this before opening the dialog: the zero timer fires once its loop runs. It looks a
    // single time, so if no visible dialog of the class exists at that moment, nothing is
    // inspected or closed. The function is captured by copy because onNextDialog returns long
    // before.
    QTimer::singleShot(0, [inspect] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<Dialog*>(w); d && d->isVisible()) {
                inspect(d);
                // Rejecting in a later turn lets the blocking call return even if the inspection
                // left the dialog open, so the test cannot hang on it.
                QTimer::singleShot(0, [d] {
                    // The dialog may be gone by now, so its address is first looked up among the
                    // living top-level widgets, and isVisible is called just after a match.
                    for (QWidget* open : QApplication::topLevelWidgets())
                        if (open == d && d->isVisible())
                            d->reject();
                });
                return;
            }
    });
}

void typeKeys(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        // Qt's key codes for Latin letters equal their capitals, so "s" is sent as Key_S while the
        // text of the event keeps the small letter.
        const int key = c.isLetter() ? c.toUpper().unicode() : c.unicode();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        // Sent and not posted, so the whole text goes in without the event loop running between
        // two characters.
        QCoreApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(w, &release);
    }
}

// The name depends on the process alone, so two of these alive at once would share one folder and
// the first to go would delete it for both.
struct TempFolder {
    std::filesystem::path path
        = std::filesystem::temp_directory_path() / ("vcl-dialog-test-" + std::to_string(::getpid()));
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

} // namespace

// A path typed at once into the name field (faster than the dialog reads the folders on the
// way) and Return: the dialog saves under that path at the first Return.
TEST(Dialogs, FirstReturnAfterAPathTypedQuicklySavesUnderIt)
{
    // With no responder installed, Execute opens a Qt file dialog that the test can search for
    // widgets.
    SetDialogService(nullptr);
    TempFolder folder;
    const QString typed = QString::fromStdString((folder.path / "sweep.csv").string());
    onNextDialog<QFileDialog>([typed](QFileDialog* d) {
        // This is the object name QFileDialog gives its own name field; a native system dialog
        // would have no such child.
        auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
        // Returns from the lambda alone. The helper then rejects the dialog and the Execute check
        // below fails as well.
        ASSERT_NE(edit, nullptr);
        typeKeys(edit, typed);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        // Follows the last character in the same turn of the loop, before the dialog can react to
        // folders it reads in the background.
        QCoreApplication::sendEvent(edit, &press);
    });
    TSaveDialog dialog(nullptr);
    dialog.SetInitialDir(folder.path.string());
    dialog.SetFilter("Comma Separated Values (*.csv)|*.csv");
    // A first Return that did not accept would leave the dialog open for the helper to reject, and
    // Execute would return false.
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName(), typed.toStdString());
}

TEST(Dialogs, SaveDialogAndMessageButtonsShowTheProgramsTexts)
{
    SetDialogService(nullptr);
    // The keys are Qt's English texts including the ampersand that marks the shortcut letter, so
    // "&Save" and "Save" would be different entries.
    SetDialogTexts({{"File &name:", "Bestands&naam:"},
                    {"&Save", "&Opslaan"},
                    {"Cancel", "Annuleren"},
                    {"Name", "Naam"},
                    {"Yes", "Ja"},
                    {"No", "Nee"}});
    TempFolder folder;
    std::vector<std::string> seen;
    onNextDialog<QFileDialog>([&seen](QFileDialog* d) {
        for (auto* l : d->findChildren<QLabel*>())
            seen.push_back(l->text().toStdString());
        for (auto* b : d->findChildren<QPushButton*>())
            seen.push_back(b->text().toStdString());
        // The heading of the first column comes from the view's model and not from a label, so it
        // is collected separately.
        if (auto* tree = d->findChild<QAbstractItemView*>("treeView"))
            seen.push_back(tree->model()->headerData(0, Qt::Horizontal).toString().toStdString());
    });
    TSaveDialog dialog(nullptr);
    dialog.SetInitialDir(folder.path.string());
    // The inspection just reads texts; the helper then rejects the dialog, hence false.
    EXPECT_FALSE(dialog.Execute());
    for (const char* text : {"Bestands&naam:", "&Opslaan", "Annuleren", "Naam"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), text), seen.end()) << text;

    std::vector<std::string> buttons;
    onNextDialog<QMessageBox>([&buttons](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            buttons.push_back(b->text().toStdString());
        // Ends the message box, whose call below would otherwise keep waiting; the texts are
        // collected first.
        box->buttons().front()->click();
    });
    DialogService().MessageBox("Vervangen?", "Quibrel", MB_YESNO);
    // The table is process-wide, so it is emptied to give later dialogs Qt's own texts again.
    SetDialogTexts({});
    EXPECT_EQ(buttons, (std::vector<std::string> {"Ja", "Nee"}));
}

namespace {

// Counts the paints Qt gives each widget of the application.
class PaintsPerWidget : public QObject {
public:
    // Keyed by the object painted. Installed on the application, the filter sees events for
    // widgets all over it, including the inner parts of controls.
    std::map<const QObject*, int> paints;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints[o];
        return false;
    }
};

} // namespace

// A blinking caret repaints its own control only: not the panel under it, not the many labels
// that panel paints, not the box an edit field sits in.
TEST(Forms, ABlinkingCaretRepaintsOnlyItsOwnControl)
{
    TForm form(nullptr);
    form.SetBounds(0, 0, 400, 200);
    auto* panel = new TPanel(&form);
    panel->SetParent(&form);
    panel->SetBounds(0, 0, 400, 200);
    for (int i = 0; i < 100; ++i) {
        auto* label = new TLabel(&form);
        label->SetParent(panel);
        // Ten columns and ten rows: i = 37 is column 7, row 3, at x = 4 + 273 = 277 and y = 60 +
        // 39 = 99. The last row ends at y = 190, inside the panel.
        label->SetBounds(4 + (i % 10) * 39, 60 + (i / 10) * 13, 36, 13);
        label->SetCaption("L" + std::to_string(i));
    }
    auto* edit = new TEdit(&form);
    edit->SetParent(panel);
    edit->SetBounds(10, 10, 120, 21);
    edit->SetText("1000");
    auto* box = new TComboBox(&form);
    box->SetParent(panel);
    box->SetBounds(150, 10, 120, 21);
    box->SetText("1000");
    form.Show();
    // A caret blinks just in the field with the focus in an active window.
    form.Handle()->activateWindow();
    Application->ProcessMessages();

    const int savedFlash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(40); // a blink every 20 ms
    for (QWidget* caret : {static_cast<QWidget*>(edit->Handle()), static_cast<QWidget*>(box->Handle())}) {
        SCOPED_TRACE(caret->metaObject()->className());
        caret->setFocus();
        // Handles the paints caused by the focus change before counting starts, so they are not
        // blamed on the caret.
        Application->ProcessMessages();
        // In the combo box the caret belongs to the inner editor, so that is the widget allowed to
        // repaint and the box around it is not.
        QWidget* field = qobject_cast<QComboBox*>(caret) ? static_cast<QComboBox*>(caret)->lineEdit() : caret;
        PaintsPerWidget counter;
        qApp->installEventFilter(&counter);
        // A few blinks, however slowly a loaded machine runs them.
        const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        // Four paints are two full on and off cycles. Indexing the map adds a zero entry for the
        // field when it has none yet.
        while (counter.paints[field] < 4 && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        qApp->removeEventFilter(&counter);
        EXPECT_GE(counter.paints[field], 4) << "the caret blinks";
        // Another widget gets an entry just by being painted, so finding one here already means a
        // failure, reported with its class name.
        for (const auto& [widget, count] : counter.paints)
            if (widget != field) {
                EXPECT_EQ(count, 0) << widget->metaObject()->className() << " repainted";
            }
    }
    // The flash time applies to the whole application and would otherwise stay at 40 ms for later
    // tests.
    QApplication::setCursorFlashTime(savedFlash);
}
