/*
 * Splits one limit evenly over the registered controls, counting those active at that moment.
 * SetLimit only stores the new total, so it reaches the controls at the next Redistribute, which
 * Add runs itself; SetEnabled passes its flag on at once.
 */
#include "downloader/transfer/SpeedController.h"

#include <algorithm>
#include <mutex>

namespace downloader {

void CSpeedController::Add(const std::shared_ptr<ISpeedControl>& control) {
    {
        std::lock_guard<platform::RecursiveLock> guard(lock_);
        control->SetEnabled(enabled_);
        controls_.push_back(control);
    }
    Redistribute();
}

void CSpeedController::SetEnabled(bool enabled) {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    enabled_ = enabled;
    for (const auto& control : controls_) control->SetEnabled(enabled);
}

bool CSpeedController::IsEnabled() const {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    return enabled_;
}

void CSpeedController::SetLimit(double limit) {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    limit_ = limit;
}

double CSpeedController::GetLimit() const {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    return limit_;
}

void CSpeedController::Redistribute() {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    const auto active = std::count_if(controls_.begin(), controls_.end(),
                                      [](const auto& control) { return control->IsActive(); });
    // Besides avoiding a division by zero, this leaves every control the share it had.
    if (active == 0) return;
    const double share = limit_ / static_cast<double>(active);
    // Inactive controls get the share too, though they were not counted: a limit of 400 with two
    // of three active sets all three to 200.
    for (const auto& control : controls_) control->SetLimit(share);
}

void CSpeedController::Clear() {
    std::lock_guard<platform::RecursiveLock> guard(lock_);
    controls_.clear();
}

}  // namespace downloader
