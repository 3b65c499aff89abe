// Pop-up menus built at run time.
#pragma once

#include "vcl/classes.h"
#include "vcl/controls.h"

#include <vector>

namespace vcl {

// A menu entry; its sub-items are owned by it. The caption "-" is a separator.
class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner);
    ~TMenuItem() override;
    String Caption() const { return caption_; }
    void SetCaption(const String& v) { caption_ = v; }
    bool Checked() const { return checked_; }
    void SetChecked(bool v);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v) { enabled_ = v; }
    bool Visible() const { return visible_; }
    void SetVisible(bool v) { visible_ = v; }
    bool RadioItem() const { return radioItem_; }
    void SetRadioItem(bool v) { radioItem_ = v; }
    Byte GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(Byte v) { groupIndex_ = v; }
    bool IsLine() const { return caption_ == "-"; }

    int Count() const { return static_cast<int>(items_.size()); }
    TMenuItem* Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    TMenuItem* Parent() const { return parent_; }
    // Takes ownership of the item.
    void Add(TMenuItem* item);
    void Insert(int index, TMenuItem* item);
    // Takes the item out without deleting it.
    void Remove(TMenuItem* item);
    // Deletes the item at index.
    void Delete(int index);
    void Clear();
    int IndexOf(const TMenuItem* item) const;
    TMenuItem* Find(const String& caption) const;

    virtual void Click();
    TNotifyEvent OnClick;

private:
    String caption_;
    bool checked_ = false, enabled_ = true, visible_ = true, radioItem_ = false;
    Byte groupIndex_ = 0;
    std::vector<TMenuItem*> items_;
    TMenuItem* parent_ = nullptr;
};

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* AOwner);
    ~TPopupMenu() override;
    TMenuItem* Items() const { return items_; }
    // The control the menu was last shown for.
    TComponent* PopupComponent() const { return popupComponent_; }
    void SetPopupComponent(TComponent* c);
    bool AutoPopup() const { return autoPopup_; }
    void SetAutoPopup(bool v) { autoPopup_ = v; }
    // Fires OnPopup, shows the menu at the screen point (through the dialog
    // service) and clicks the chosen item.
    virtual void Popup(int X, int Y);
    TNotifyEvent OnPopup;
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    TMenuItem* items_;
    TComponent* popupComponent_ = nullptr;
    bool autoPopup_ = true;
};

} // namespace vcl
