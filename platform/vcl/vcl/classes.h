// Components with ownership and removal notices, and string lists.
#pragma once

#include "vcl/types.h"

#include <vector>

namespace vcl {

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,
    csDesigning = 1u << 1,
    csDestroying = 1u << 2,
};

// A component deletes the components it owns when it is deleted. Deleting an
// owned component directly first takes it out of its owner's list, so each is
// freed exactly once. Removal notices reach the owner, the owner's other
// components and everyone who asked through FreeNotification.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<std::size_t>(index)); }
    String Name() const { return name_; }
    void SetName(const String& name) { name_ = name; }
    // Set of TComponentStateFlag bits.
    unsigned ComponentState() const { return state_; }

    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);
    void FreeNotification(TComponent* component);
    void RemoveFreeNotification(TComponent* component);
    // Deletes every owned component now.
    void DestroyComponents();

    std::intptr_t Tag = 0;

    // Public so that components can pass notices on; normally called by the layer.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

protected:
    unsigned state_ = 0;

private:
    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    String name_;
};

class TStringList : public TObject {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    const String& Strings(int index) const;
    void SetStrings(int index, const String& value);
    const String& operator[](int index) const { return Strings(index); }
    int Add(const String& s);
    void Insert(int index, const String& s);
    void Delete(int index);
    void Clear();
    int IndexOf(const String& s) const;
    // All lines joined with line breaks (each line ends with one).
    String Text() const;
    // Splits at CR, LF or CR LF.
    void SetText(const String& text);
    void Assign(const TStringList* source);
    void BeginUpdate();
    void EndUpdate();

    TNotifyEvent OnChange;

private:
    void changed();
    std::vector<String> items_;
    int updating_ = 0;
    bool pending_ = false;
};

} // namespace vcl
