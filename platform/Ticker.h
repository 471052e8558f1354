// Calls a function at a fixed interval on a thread of its own, for checks
// that must run even when nothing else happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

/// The first call comes one interval after construction; destruction waits
/// for a running call and stops the thread.
class CTicker {
public:
    CTicker(std::chrono::milliseconds interval, std::function<void()> tick);
    ~CTicker();
    CTicker(const CTicker&) = delete;
    CTicker& operator=(const CTicker&) = delete;

private:
    void Run(const std::stop_token& stop);

    const std::chrono::milliseconds interval_;
    const std::function<void()> tick_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace platform
