#include "vcl/stdctrls.h"
#include "hostwidget_p.h"
#include "qstring_p.h"
#include "textmetrics_p.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include <functional>

namespace vcl {

namespace {

// A line edit that paints every pixel of itself, the colour behind it first: Qt then takes it
// for opaque and repaints only it when its caret blinks, never the panel under it and the
// labels that panel paints, nor the box it sits in. What shows is as before, where the colour
// behind is that of the plain area under the edit.
class CaretField : public QLineEdit {
public:
    CaretField() { setAttribute(Qt::WA_OpaquePaintEvent); }
    std::function<QColor()> behind;

protected:
    void paintEvent(QPaintEvent* e) override
    {
        {
            QPainter p(this);
            p.fillRect(e->rect(), behind ? behind() : palette().color(QPalette::Base));
        }
        QLineEdit::paintEvent(e);
    }
};

} // namespace

// ---------------------------------------------------------------- TLabel

TLabel::TLabel(TComponent* AOwner) : TGraphicControl(AOwner)
{
    SetParentColor(true);
    SetBounds(0, 0, 65, 17);
    AdjustBounds();
}

void TLabel::SetAutoSize(bool v)
{
    if (v == autoSize_)
        return;
    autoSize_ = v;
    AdjustBounds();
}

void TLabel::SetAlignment(TAlignment v)
{
    if (v == alignment_)
        return;
    alignment_ = v;
    Invalidate();
}

void TLabel::SetTransparent(bool v)
{
    if (v == transparent_)
        return;
    transparent_ = v;
    Invalidate();
}

void TLabel::AdjustBounds()
{
    if (!autoSize_)
        return;
    const detail::TextMetrics m = detail::MeasureText(*Font(), Caption());
    const int w = m.width;
    const int h = m.height;
    // A right-aligned label keeps its right edge.
    const int left = alignment_ == taRightJustify ? Left() + Width() - w : Left();
    SetBounds(left, Top(), w, h);
}

void TLabel::DefaultHandler(TMessage& Message)
{
    if (Message.Msg == CM_TEXTCHANGED || Message.Msg == CM_FONTCHANGED)
        AdjustBounds();
    TGraphicControl::DefaultHandler(Message);
}

void TLabel::Paint()
{
    TCanvas* c = Canvas();
    if (!transparent_) {
        c->Brush()->SetStyle(bsSolid);
        c->Brush()->SetColor(Color());
        c->FillRect(ClientRect());
    }
    c->SetFont(Font());
    c->Brush()->SetStyle(bsClear);
    // Only an aligned text needs its width: measuring shapes the text once more.
    int x = 0;
    if (alignment_ == taRightJustify)
        x = Width() - c->TextWidth(Caption());
    if (alignment_ == taCenter)
        x = (Width() - c->TextWidth(Caption())) / 2;
    c->TextOut(x, 0, Caption());
}

// ---------------------------------------------------------------- Qt-drawn controls

TQtControl::TQtControl(TComponent* AOwner, QWidget* widget) : TWinControl(AOwner, widget)
{
    controlStyle_ &= ~csClickEvents;
    customPainted_ = false;
}

void TQtControl::DefaultHandler(TMessage& Message)
{
    switch (Message.Msg) {
    case CM_TEXTCHANGED:
        CaptionChanged();
        break;
    case CM_FONTCHANGED:
        if (Handle()) {
            QFont f = Font()->ToQFont();
            Handle()->setFont(f);
            // The font's colour for an enabled control only: a disabled one keeps the
            // style's greyed text, so that it looks disabled.
            QPalette p = Handle()->palette();
            for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
                for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                    p.setColor(g, r, ColorToQColor(Font()->Color()));
            Handle()->setPalette(p);
        }
        break;
    default:
        break;
    }
    TWinControl::DefaultHandler(Message);
}

TButton::TButton(TComponent* AOwner)
    : TQtControl(AOwner, new detail::HostedWidget<QPushButton>(this, false)),
      button_(static_cast<QPushButton*>(Handle()))
{
    SetBounds(0, 0, 75, 25);
    QObject::connect(button_, &QPushButton::clicked, [this] { detail::Guarded(this, [this] { Click(); }); });
}

void TButton::SetDefault(bool v)
{
    default_ = v;
    button_->setDefault(v);
}

void TButton::DefaultHandler(TMessage& Message)
{
    if (Message.Msg == CM_DIALOGKEY) {
        const bool mine
            = (Message.WParam == VK_RETURN && default_) || (Message.WParam == VK_ESCAPE && cancel_);
        if (mine && Visible() && Enabled()) {
            Click();
            Message.Result = 1;
        }
        return;
    }
    TQtControl::DefaultHandler(Message);
}

void TButton::Click()
{
    if (TForm* f = GetParentForm(this))
        f->SetModalResult(modalResult_);
    TQtControl::Click();
}

void TButton::CaptionChanged()
{
    button_->setText(qs(Caption()));
}

TEdit::TEdit(TComponent* AOwner)
    : TQtControl(AOwner, new detail::HostedWidget<CaretField>(this, false)),
      edit_(static_cast<QLineEdit*>(Handle()))
{
    // Outside its rounded frame the edit shows the control it stands on.
    static_cast<CaretField*>(edit_)->behind
        = [this] { return ColorToQColor(Parent() ? Parent()->Color() : Color()); };
    SetBounds(0, 0, 121, 21);
    SetTabStop(true);
    SetColor(clWindow);
    QObject::connect(edit_, &QLineEdit::textChanged, [this] {
        detail::Guarded(this, [this] {
            if (OnChange)
                OnChange(this);
        });
    });
}

String TEdit::Text() const
{
    return edit_->text().toStdString();
}
void TEdit::SetText(const String& v)
{
    if (v == Text())
        return;
    edit_->setText(qs(v));
}
bool TEdit::ReadOnly() const
{
    return edit_->isReadOnly();
}
void TEdit::SetReadOnly(bool v)
{
    edit_->setReadOnly(v);
}
int TEdit::MaxLength() const
{
    return edit_->maxLength() == 32767 ? 0 : edit_->maxLength();
}
void TEdit::SetMaxLength(int v)
{
    edit_->setMaxLength(v <= 0 ? 32767 : v);
}

TCheckBox::TCheckBox(TComponent* AOwner)
    : TQtControl(AOwner, new detail::HostedWidget<QCheckBox>(this, false)),
      box_(static_cast<QCheckBox*>(Handle()))
{
    SetBounds(0, 0, 97, 17);
    SetTabStop(true);
    QObject::connect(box_, &QCheckBox::toggled, [this] { detail::Guarded(this, [this] { Click(); }); });
}

bool TCheckBox::Checked() const
{
    return box_->isChecked();
}
void TCheckBox::SetChecked(bool v)
{
    box_->setChecked(v);
}
void TCheckBox::CaptionChanged()
{
    box_->setText(qs(Caption()));
}

TRadioButton::TRadioButton(TComponent* AOwner)
    : TQtControl(AOwner, new detail::HostedWidget<QRadioButton>(this, false)),
      button_(static_cast<QRadioButton*>(Handle()))
{
    SetBounds(0, 0, 113, 17);
    QObject::connect(button_, &QRadioButton::toggled, [this](bool on) {
        if (on)
            detail::Guarded(this, [this] { Click(); });
    });
}

bool TRadioButton::Checked() const
{
    return button_->isChecked();
}
void TRadioButton::SetChecked(bool v)
{
    button_->setChecked(v);
}
void TRadioButton::CaptionChanged()
{
    button_->setText(qs(Caption()));
}

TComboBox::TComboBox(TComponent* AOwner)
    : TQtControl(AOwner, new detail::HostedWidget<QComboBox>(this, false)),
      combo_(static_cast<QComboBox*>(Handle())), items_(std::make_unique<TStringList>())
{
    SetBounds(0, 0, 145, 21);
    SetTabStop(true);
    combo_->setEditable(true);
    combo_->setInsertPolicy(QComboBox::NoInsert);
    items_->OnChange = [this](TObject*) { rebuild(); };
    QObject::connect(combo_, &QComboBox::activated, [this](int) {
        if (syncing_)
            return;
        detail::Guarded(this, [this] {
            if (OnSelect)
                OnSelect(this);
            if (OnChange)
                OnChange(this);
        });
    });
    hookLineEdit();
}

namespace {

// The line edit of an editable combo box takes the mouse moves over the text: its box sees them
// too, so that hovering the text shows the box's hint as hovering its arrow does.
class EditMovesToBox : public QObject {
public:
    EditMovesToBox(QLineEdit* edit, QComboBox* box) : QObject(edit), edit_(edit), box_(box) { }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == edit_ && e->type() == QEvent::MouseMove)
            if (TWinControl* host = detail::HostOf(box_)) {
                auto* m = static_cast<QMouseEvent*>(e);
                QMouseEvent moved(QEvent::MouseMove, edit_->mapTo(box_, m->position()), m->globalPosition(),
                                  m->button(), m->buttons(), m->modifiers());
                host->QtMouse(&moved, detail::mkMove);
            }
        return false;
    }

private:
    QLineEdit* edit_;
    QComboBox* box_;
};

} // namespace

void TComboBox::hookLineEdit()
{
    QLineEdit* le = combo_->lineEdit();
    if (!le)
        return;
    // The text field fills the box's white field: the field's own colour lies behind it.
    if (!dynamic_cast<CaretField*>(le)) {
        combo_->setLineEdit(new CaretField);
        le = combo_->lineEdit();
    }
    QObject::connect(le, &QLineEdit::textEdited, [this] {
        detail::Guarded(this, [this] {
            if (OnChange)
                OnChange(this);
        });
    });
    le->setMouseTracking(true);
    le->installEventFilter(new EditMovesToBox(le, combo_));
}

TComboBox::~TComboBox()
{
    items_->OnChange = nullptr;
}

void TComboBox::rebuild()
{
    syncing_ = true;
    const String text = Text();
    combo_->clear();
    for (int i = 0; i < items_->Count(); ++i)
        combo_->addItem(qs(items_->Strings(i)));
    combo_->setCurrentIndex(-1);
    if (style_ != csDropDownList)
        combo_->setEditText(qs(text));
    syncing_ = false;
}

int TComboBox::ItemIndex() const
{
    const int i = combo_->currentIndex();
    if (i < 0)
        return -1;
    // An edited text that no longer matches the item means no selection.
    if (combo_->isEditable() && combo_->currentText() != combo_->itemText(i))
        return -1;
    return i;
}

void TComboBox::SetItemIndex(int v)
{
    syncing_ = true;
    combo_->setCurrentIndex(v >= -1 && v < items_->Count() ? v : -1);
    if (v < 0 && combo_->isEditable())
        combo_->setEditText(QString());
    syncing_ = false;
}

String TComboBox::Text() const
{
    return combo_->currentText().toStdString();
}

void TComboBox::SetText(const String& v)
{
    syncing_ = true;
    const int i = combo_->findText(qs(v));
    if (i >= 0)
        combo_->setCurrentIndex(i);
    else if (combo_->isEditable())
        combo_->setEditText(qs(v));
    syncing_ = false;
}

void TComboBox::SetStyle(TComboBoxStyle v)
{
    const bool wasEditable = combo_->isEditable();
    style_ = v;
    combo_->setEditable(v != csDropDownList);
    // Making the box editable again creates a new line edit (with Qt's completer).
    if (!wasEditable && combo_->isEditable()) {
        applyAutoComplete();
        hookLineEdit();
    }
}

void TComboBox::SetAutoComplete(bool v)
{
    if (v == autoComplete_)
        return;
    autoComplete_ = v;
    applyAutoComplete();
}

void TComboBox::applyAutoComplete()
{
    if (!combo_->isEditable())
        return;
    if (!autoComplete_) {
        combo_->setCompleter(nullptr);
        return;
    }
    // Qt's own completion of an editable box: inline, from the items.
    auto* completer = new QCompleter(combo_->model(), combo_);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    combo_->setCompleter(completer);
}

} // namespace vcl
