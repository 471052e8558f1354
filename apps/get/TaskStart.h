// Waiting for the start of a download (the probe and the plan, on the task's
// loop): a server that accepts and never answers holds the probe for the
// whole time-out, and an interruption must end the run at once all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "apps/get/GetListener.h"
#include "downloader/task/DownloadTask.h"

namespace tessaryget {

/// One download task and the listener it reports to.
struct StartingTask {
    explicit StartingTask(downloader::CDownloadTask::Parameters parameters)
        : task(std::move(parameters)) {}

    CGetListener listener;  // before the task: the task reports to it until destroyed
    downloader::CDownloadTask task;
};

/// How waiting for a start ended.
struct StartWait {
    enum class End { kStarted, kInterrupted, kOutOfTime };
    End end = End::kStarted;
    int32_t code = 0;  ///< the start's code when kStarted
};

/// True once a start was left running (interrupted or out of time): the
/// process must then leave without running static destructors under the
/// task's loop, which is still in its probe.
bool StartLeftRunning();

/// Starts `starting->task` and waits for its start, for
/// `interruptDescriptor` to become readable or for `deadline`. Unless the
/// start came first, the task is left to finish its start on its own loop and
/// is never destroyed (its destruction would wait for the probe): an
/// interrupted run must leave without waiting (nothing is named before
/// completion, and the files on disk survive being left at any point).
StartWait StartUnlessInterrupted(
    const std::shared_ptr<StartingTask>& starting, int interruptDescriptor,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tessaryget
