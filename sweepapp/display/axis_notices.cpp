/*
 * Holds change notices back or passes them on: a changed setting stays pending until updating is
 * enabled and a handler is set.
 */
#include "axis_notices.h"

namespace display {

void TAxisChangeNotices::StopUpdating()
{
    bUpdatingEnabled = false;
}

void TAxisChangeNotices::UpdateSettings()
{
    bUpdatingEnabled = true;
    DoChange();
}

void TAxisChangeNotices::SettingChanged()
{
    bSettingChanged = true;
    DoChange();
}

void TAxisChangeNotices::DoChange()
{
    if (OnChange && bUpdatingEnabled && bSettingChanged) {
        // Cleared before the call, so a setting the handler itself changes raises a new notice.
        bSettingChanged = false;
        OnChange(sender_);
    }
}

void TAxisChangeNotices::DoStartAdjust()
{
    if (OnStartAdjust)
        OnStartAdjust(sender_);
}

void TAxisChangeNotices::DoStopAdjust()
{
    if (OnStopAdjust)
        OnStopAdjust(sender_);
}

} // namespace display
