/*
 * Builds menus as a tree of items and runs a popup menu from its opening event to the click on the
 * chosen item. An item deletes its children when it is cleared or destroyed, and the parent_ link
 * and the parent's items_ list are changed together in Insert() and Remove(). Pointers to
 * components that may die first are guarded by free notifications, which reset them.
 */
#include "vcl/menus.h"
#include "vcl/dialogs.h"
#include "vcl/sysutils.h"

#include <algorithm>
#include <stdexcept>

namespace vcl {

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) { }

TMenuItem::~TMenuItem()
{
    Clear();
    // Leaves no dead pointer in the parent's list. After Delete() parent_ is already null and this
    // step is skipped.
    if (parent_)
        parent_->Remove(this);
}

void TMenuItem::SetChecked(bool v)
{
    if (v == checked_)
        return;
    checked_ = v;
    // Radio items of one group in one menu exclude each other.
    if (v && radioItem_ && parent_)
        for (TMenuItem* s : parent_->items_)
            if (s != this && s->radioItem_ && s->groupIndex_ == groupIndex_)
                s->checked_ = false;
}

void TMenuItem::Add(TMenuItem* item)
{
    Insert(Count(), item);
}

void TMenuItem::Insert(int index, TMenuItem* item)
{
    if (!item)
        return;
    // An item has at most one parent, so it must be removed from its old menu before it is
    // inserted elsewhere.
    if (item->parent_)
        throw std::invalid_argument("Menu item is already in a menu");
    // An index equal to Count() is valid and appends, which Add() relies on.
    if (index < 0 || index > Count())
        throw std::out_of_range("Menu index out of bounds");
    items_.insert(items_.begin() + index, item);
    item->parent_ = this;
}

void TMenuItem::Remove(TMenuItem* item)
{
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end())
        return;
    items_.erase(it);
    item->parent_ = nullptr;
}

void TMenuItem::Delete(int index)
{
    TMenuItem* item = Items(index);
    // Detaching first means the item's destructor has no parent left to call back.
    Remove(item);
    delete item;
}

void TMenuItem::Clear()
{
    while (!items_.empty())
        Delete(Count() - 1);
}

int TMenuItem::IndexOf(const TMenuItem* item) const
{
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

TMenuItem* TMenuItem::Find(const String& caption) const
{
    for (TMenuItem* i : items_) {
        String c = i->caption_;
        // Accelerator marks are ignored on both sides, so "&Open" is found as "open". Submenus are
        // not searched.
        c.erase(std::remove(c.begin(), c.end(), '&'), c.end());
        String want = caption;
        want.erase(std::remove(want.begin(), want.end(), '&'), want.end());
        if (UpperCase(c) == UpperCase(want))
            return i;
    }
    return nullptr;
}

void TMenuItem::Click()
{
    if (enabled_ && OnClick)
        OnClick(this);
}

TPopupMenu::TPopupMenu(TComponent* AOwner) : TComponent(AOwner), items_(new TMenuItem(this)) { }
TPopupMenu::~TPopupMenu() = default;

void TPopupMenu::SetPopupComponent(TComponent* c)
{
    if (c == popupComponent_)
        return;
    // Ends the notification from the old component before asking for one from the new, so
    // Notification() can clear the pointer if that component is destroyed.
    if (popupComponent_)
        popupComponent_->RemoveFreeNotification(this);
    popupComponent_ = c;
    if (c)
        c->FreeNotification(this);
}

void TPopupMenu::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == popupComponent_)
        popupComponent_ = nullptr;
    if (Operation == opRemove && AComponent == items_)
        items_ = nullptr;
}

void TPopupMenu::Popup(int X, int Y)
{
    // Runs before the items are shown, so a handler can still change them.
    if (OnPopup)
        OnPopup(this);
    if (!items_)
        return;
    if (TMenuItem* chosen = DialogService().ChoosePopupItem(this, TPoint {X, Y}))
        chosen->Click();
}

void TControl::SetPopupMenu(TPopupMenu* menu)
{
    if (menu == popupMenu_)
        return;
    if (popupComp_)
        popupComp_->RemoveFreeNotification(this);
    popupMenu_ = menu;
    // Both pointers refer to the same menu and must be changed together; the next call uses
    // popupComp_ to end the notification.
    popupComp_ = menu;
    if (menu)
        menu->FreeNotification(this);
}

} // namespace vcl
