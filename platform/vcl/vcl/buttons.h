// Speed buttons: graphic buttons that can stay down and form groups.
#pragma once

#include "vcl/controls.h"

namespace vcl {

// In a group (GroupIndex > 0) at most one button is down; a click on a
// grouped button changes Down before OnClick runs. A down button of a group
// goes up on a click only when AllowAllUp is set.
class TSpeedButton : public TGraphicControl {
public:
    explicit TSpeedButton(TComponent* AOwner);
    bool Down() const { return down_; }
    void SetDown(bool v);
    int GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(int v);
    bool AllowAllUp() const { return allowAllUp_; }
    // Applies to the whole group.
    void SetAllowAllUp(bool v);
    bool Flat() const { return flat_; }
    void SetFlat(bool v);
    void Click() override;

protected:
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
    void MouseMove(TShiftState Shift, int X, int Y) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;
    void Paint() override;
    void DefaultHandler(TMessage& Message) override;

private:
    void updateExclusive();
    bool down_ = false;
    bool pressed_ = false; // mouse held on the button
    bool dragging_ = false;
    bool hot_ = false;
    int groupIndex_ = 0;
    bool allowAllUp_ = false;
    bool flat_ = false;
};

} // namespace vcl
