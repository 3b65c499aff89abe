/*
 * Keeps a tree of components in which an owner deletes what it owns, and a list of strings that
 * reports its changes. Components can also hold mutual free-notification links; a dying component
 * is announced through Notification to those linked with it, then to its owner, which passes the
 * notice on to the siblings. The string list calls OnChange at once, or once at the outermost
 * EndUpdate while an update is open.
 */
#include "vcl/classes.h"

#include <algorithm>
#include <stdexcept>

namespace vcl {

TComponent::TComponent(TComponent* AOwner)
{
    // The derived parts of this object do not exist yet, so a handler of the resulting opInsert
    // notice may keep the pointer but not use it as its final type.
    if (AOwner)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent()
{
    // Set first: from here on Notification no longer forwards to the owned components.
    state_ |= csDestroying;
    // Tell everyone who holds a reference to us, then leave our owner.
    const auto notifies = freeNotifies_;
    freeNotifies_.clear();
    for (TComponent* c : notifies) {
        auto& theirs = c->freeNotifies_;
        theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
        c->Notification(this, opRemove);
    }
    if (owner_)
        owner_->RemoveComponent(this);
    // The destructors of derived classes have run by now, so owned components must not reach back
    // into the derived part of their owner.
    DestroyComponents();
}

void TComponent::InsertComponent(TComponent* component)
{
    if (!component || component->owner_ == this)
        return;
    if (component->owner_)
        component->owner_->RemoveComponent(component);
    components_.push_back(component);
    component->owner_ = this;
    Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component)
{
    auto it = std::find(components_.begin(), components_.end(), component);
    if (it == components_.end())
        return;
    // Notify while the component is still listed: handlers may look it up.
    Notification(component, opRemove);
    // Searched again because a handler may have changed components_, which would leave the old
    // iterator invalid.
    it = std::find(components_.begin(), components_.end(), component);
    if (it != components_.end())
        components_.erase(it);
    component->owner_ = nullptr;
}

void TComponent::DestroyComponents()
{
    while (!components_.empty()) {
        TComponent* c = components_.back();
        // Unlink before deleting so the child's destructor finds no owner.
        components_.pop_back();
        c->owner_ = nullptr;
        delete c;
    }
}

void TComponent::FreeNotification(TComponent* component)
{
    if (!component || component == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
        freeNotifies_.push_back(component);
    // The link goes both ways, so whichever of the two dies first tells the other.
    if (std::find(component->freeNotifies_.begin(), component->freeNotifies_.end(), this)
        == component->freeNotifies_.end())
        component->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component)
{
    freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), component),
                        freeNotifies_.end());
    if (component)
        component->freeNotifies_.erase(
            std::remove(component->freeNotifies_.begin(), component->freeNotifies_.end(), this),
            component->freeNotifies_.end());
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation)
{
    // Cuts the link on both sides, so AComponent must still be alive here. This happens too when
    // it merely leaves its owner.
    if (Operation == opRemove && AComponent)
        RemoveFreeNotification(AComponent);
    if (state_ & csDestroying)
        return;
    // Pass the notice on to the owned components (a copy: handlers may delete).
    const auto owned = components_;
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
        if (*it == AComponent)
            continue;
        // Looked up by address: a handler may have deleted this one since the copy was made.
        if (std::find(components_.begin(), components_.end(), *it) == components_.end())
            continue;
        (*it)->Notification(AComponent, Operation);
    }
}

// ---------------------------------------------------------------- TStringList

const String& TStringList::Strings(int index) const
{
    // Checked before the cast, which would turn -1 into a huge index.
    if (index < 0 || index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return items_[static_cast<std::size_t>(index)];
}

void TStringList::SetStrings(int index, const String& value)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    items_[static_cast<std::size_t>(index)] = value;
    changed();
}

int TStringList::Add(const String& s)
{
    items_.push_back(s);
    changed();
    return Count() - 1;
}

void TStringList::Insert(int index, const String& s)
{
    // An index equal to Count() is allowed and appends.
    if (index < 0 || index > Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    items_.insert(items_.begin() + index, s);
    changed();
}

void TStringList::Delete(int index)
{
    if (index < 0 || index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    items_.erase(items_.begin() + index);
    changed();
}

void TStringList::Clear()
{
    if (items_.empty())
        return;
    items_.clear();
    changed();
}

int TStringList::IndexOf(const String& s) const
{
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<std::size_t>(i)] == s)
            return i;
    return -1;
}

String TStringList::Text() const
{
    String t;
    for (const auto& s : items_)
        t += s + "\n";
    return t;
}

// Breaks at CR, LF or the pair CR LF: "a\r\nb\n\nc" gives a, b, an empty line and c. A line break
// at the very end adds no empty line.
void TStringList::SetText(const String& text)
{
    BeginUpdate();
    items_.clear();
    String line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            items_.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        items_.push_back(line);
    // Set directly, so one change is reported even when the new text is empty or equal to the old.
    pending_ = true;
    EndUpdate();
}

void TStringList::Assign(const TStringList* source)
{
    if (!source || source == this)
        return;
    items_ = source->items_;
    changed();
}

void TStringList::BeginUpdate()
{
    ++updating_;
}

void TStringList::EndUpdate()
{
    // The test for > 0 keeps an unmatched EndUpdate from taking the count below zero.
    if (updating_ > 0 && --updating_ == 0 && pending_) {
        // Cleared before the call, so that changes the handler makes are counted afresh.
        pending_ = false;
        if (OnChange)
            OnChange(this);
    }
}

void TStringList::changed()
{
    if (updating_ > 0) {
        pending_ = true;
        return;
    }
    if (OnChange)
        OnChange(this);
}

} // namespace vcl
