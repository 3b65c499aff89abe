// The change notices the vertical and horizontal axes share.
#pragma once

#include "vcl/controls.h"

namespace display {

// The change notices of an axis. A setting that changes fires OnChange at once, unless
// StopUpdating held notices back; UpdateSettings then delivers the one held back, if any.
// OnStartAdjust and OnStopAdjust bracket a drag with the mouse.
class TAxisChangeNotices {
public:
    vcl::TNotifyEvent OnChange;
    vcl::TNotifyEvent OnStartAdjust;
    vcl::TNotifyEvent OnStopAdjust;

    void StopUpdating();
    void UpdateSettings();

protected:
    // Sender is the axis itself, the Sender every notice passes on.
    explicit TAxisChangeNotices(vcl::TObject* Sender) : sender_(Sender) { }
    ~TAxisChangeNotices() = default;
    TAxisChangeNotices(const TAxisChangeNotices&) = delete;
    TAxisChangeNotices& operator=(const TAxisChangeNotices&) = delete;

    void SettingChanged();
    void DoChange();
    void DoStartAdjust();
    void DoStopAdjust();

    bool bSettingChanged = false;
    bool bUpdatingEnabled = false; // the axis turns it on once it is built

private:
    vcl::TObject* sender_;
};

} // namespace display
