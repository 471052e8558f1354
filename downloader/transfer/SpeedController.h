// A task's speed limit, divided evenly among the workers that are downloading.
#pragma once

#include <memory>
#include <vector>

#include "downloader/transfer/SpeedControl.h"
#include "platform/RecursiveLock.h"

namespace downloader {

class CSpeedController {
public:
    /// The limit a task starts with, KiB/s.
    static constexpr double kDefaultLimit = 400.0;

    CSpeedController() = default;
    CSpeedController(const CSpeedController&) = delete;
    CSpeedController& operator=(const CSpeedController&) = delete;

    /// Registers a worker, passes it the enabled flag and redistributes the limit.
    void Add(const std::shared_ptr<ISpeedControl>& control);
    /// Switches limiting on or off for every worker.
    void SetEnabled(bool enabled);
    /// Whether limiting is on.
    bool IsEnabled() const;
    /// Sets the task's total limit, KiB/s; Redistribute hands it out.
    void SetLimit(double limit);
    /// The task's total limit, KiB/s.
    double GetLimit() const;
    /// Gives every worker an equal share of the limit, counting only the
    /// downloading ones; changes nothing while none downloads.
    void Redistribute();
    /// Forgets every worker.
    void Clear();

private:
    // Taken before any worker's own lock.
    mutable platform::RecursiveLock lock_;
    double limit_ = kDefaultLimit;
    bool enabled_ = false;
    std::vector<std::shared_ptr<ISpeedControl>> controls_;
};

}  // namespace downloader
