// Labels and the controls that Qt draws itself: button, edit, check box,
// radio button and combo box.
#pragma once

#include "vcl/controls.h"
#include "vcl/forms.h"

class QPushButton;
class QLineEdit;
class QCheckBox;
class QRadioButton;
class QComboBox;

namespace vcl {

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TLabel : public TGraphicControl {
public:
    explicit TLabel(TComponent* AOwner);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool v);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment v);
    bool Transparent() const { return transparent_; }
    void SetTransparent(bool v);
    void DefaultHandler(TMessage& Message) override;

protected:
    void Paint() override;
    void AdjustBounds();

private:
    bool autoSize_ = true;
    TAlignment alignment_ = taLeftJustify;
    bool transparent_ = false;
};

// Base of the controls drawn by Qt: caption and font go to the widget.
class TQtControl : public TWinControl {
public:
    void DefaultHandler(TMessage& Message) override;

protected:
    TQtControl(TComponent* AOwner, QWidget* widget);
    virtual void CaptionChanged() { }
};

class TButton : public TQtControl {
public:
    explicit TButton(TComponent* AOwner);
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult v) { modalResult_ = v; }
    bool Default() const { return default_; }
    void SetDefault(bool v);
    bool Cancel() const { return cancel_; }
    void SetCancel(bool v) { cancel_ = v; }
    // Sets the form's ModalResult to the button's, then fires OnClick.
    void Click() override;

protected:
    void CaptionChanged() override;
    // Enter clicks the default button, Escape the cancel button.
    void DefaultHandler(TMessage& Message) override;

private:
    QPushButton* button_;
    TModalResult modalResult_ = mrNone;
    bool default_ = false, cancel_ = false;
};

class TEdit : public TQtControl {
public:
    explicit TEdit(TComponent* AOwner);
    String Text() const;
    void SetText(const String& v);
    bool ReadOnly() const;
    void SetReadOnly(bool v);
    int MaxLength() const;
    void SetMaxLength(int v);
    // Fires on every change of the text, also from code.
    TNotifyEvent OnChange;

private:
    QLineEdit* edit_;
};

class TCheckBox : public TQtControl {
public:
    explicit TCheckBox(TComponent* AOwner);
    bool Checked() const;
    // Fires OnClick when the state changes, as a user click does.
    void SetChecked(bool v);

protected:
    void CaptionChanged() override;

private:
    QCheckBox* box_;
};

// Radio buttons with the same parent exclude each other.
class TRadioButton : public TQtControl {
public:
    explicit TRadioButton(TComponent* AOwner);
    bool Checked() const;
    void SetChecked(bool v);

protected:
    void CaptionChanged() override;

private:
    QRadioButton* button_;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

class TComboBox : public TQtControl {
public:
    explicit TComboBox(TComponent* AOwner);
    ~TComboBox() override;
    TStringList* Items() const { return items_.get(); }
    int ItemIndex() const;
    void SetItemIndex(int v);
    String Text() const;
    void SetText(const String& v);
    TComboBoxStyle Style() const { return style_; }
    void SetStyle(TComboBoxStyle v);
    // Typed text is completed from the items (on by default).
    bool AutoComplete() const { return autoComplete_; }
    void SetAutoComplete(bool v);
    // User edits and selections (not changes from code).
    TNotifyEvent OnChange;
    TNotifyEvent OnSelect;

private:
    void rebuild();
    void applyAutoComplete();
    // Hooks up the line edit of an editable box: OnChange and the hover hint.
    void hookLineEdit();
    QComboBox* combo_;
    std::unique_ptr<TStringList> items_;
    TComboBoxStyle style_ = csDropDown;
    bool syncing_ = false;
    bool autoComplete_ = true;
};

} // namespace vcl
