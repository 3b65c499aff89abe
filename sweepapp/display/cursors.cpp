/*
 * Permits drawing while the control is enabled and really on screen.
 */
#include "cursors.h"

namespace display {

bool ControlSurface::CanDraw() const
{
    return c_->Visible() && c_->Enabled() && c_->Parent() != nullptr && c_->Parent()->Showing()
        && !ParentFormMinimised(c_);
}

} // namespace display
