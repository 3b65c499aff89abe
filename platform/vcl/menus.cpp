#include "vcl/menus.h"

namespace vcl {

TPopupMenu::TPopupMenu(TComponent* AOwner) : TComponent(AOwner) {}
TPopupMenu::~TPopupMenu() = default;

void TPopupMenu::Notification(TComponent* AComponent, TOperation Operation)
{
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == popupComponent_) popupComponent_ = nullptr;
}

void TControl::SetPopupMenu(TPopupMenu* menu)
{
    if (menu == popupMenu_) return;
    if (popupComp_) popupComp_->RemoveFreeNotification(this);
    popupMenu_ = menu;
    popupComp_ = menu;
    if (menu) menu->FreeNotification(this);
}

} // namespace vcl
