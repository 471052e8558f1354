// The start of a download (the probe and the plan) on a thread of its own: a
// server that accepts and never answers holds the probe for the whole
// time-out, and an interruption must end the run at once all the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apps/get/GetListener.h"
#include "downloader/task/DownloadTask.h"
#include "platform/Event.h"

namespace tessaryget {

/// One download task and the listener it reports to, shared by the run and
/// by the thread that starts it, which may outlive an interrupted run.
struct StartingTask {
    explicit StartingTask(downloader::CDownloadTask::Parameters parameters)
        : task(std::move(parameters)) {}

    CGetListener listener;  // before the task: the task reports to it until destroyed
    downloader::CDownloadTask task;
    platform::Event started{platform::Event::Reset::kManual};
    std::atomic<int32_t> startCode{0};
    /// The name the plan chose, taken as the start returns: a quick download's
    /// combine may give the task a numbered name soon after. Read after the
    /// start's thread has been joined.
    std::wstring plannedPath;
};

/// How waiting for a start ended.
struct StartWait {
    enum class End { kStarted, kInterrupted, kOutOfTime };
    End end = End::kStarted;
    int32_t code = 0;  ///< the start's code when kStarted
};

/// Starts `starting->task` on a thread of its own and waits for the start,
/// for `interruptDescriptor` to become readable or for `deadline`. Unless the
/// start came first, the thread finishes the start on its own and drops its
/// share of the task (which then stops), and an interrupted run must leave
/// without waiting (nothing is named before completion, and the files on disk
/// survive being left at any point).
/// True once a start was left running on its thread (interrupted or out of
/// time): the process must then leave without running static destructors
/// under that thread.
bool StartLeftRunning();

StartWait StartUnlessInterrupted(
    const std::shared_ptr<StartingTask>& starting, int interruptDescriptor,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tessaryget
