// What the speed controller of a task sees of each worker: a share of the
// task's limit, the on/off switch, and whether the worker counts for the share.
#pragma once

namespace downloader {

class ISpeedControl {
public:
    virtual ~ISpeedControl() = default;

    /// Sets this control's share of the limit, KiB/s.
    virtual void SetLimit(double limit) = 0;
    /// Switches limiting on or off.
    virtual void SetEnabled(bool enabled) = 0;
    /// True while the control takes part in the share (its worker is downloading).
    virtual bool IsActive() const = 0;
    /// Whether limiting is on.
    virtual bool IsEnabled() const = 0;
};

}  // namespace downloader
