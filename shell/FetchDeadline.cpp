/*
 * Each deadline runs one thread that sleeps on an event until the limit passes or the destructor
 * wakes it.
 */
#include "shell/FetchDeadline.h"

namespace tessary {

CFetchDeadline::CFetchDeadline(std::chrono::milliseconds limit)
    : watcher_([this, limit] { WatchTime(limit); }) {}

CFetchDeadline::~CFetchDeadline() {
    ended_.Set();
    watcher_.join();
}

void CFetchDeadline::WatchTime(std::chrono::milliseconds limit) {
    if (ended_.Wait(static_cast<long>(limit.count()))) return;
    // Set before the break, so a call that the break ends already finds Passed() true.
    passed_ = true;
    breaker_.Break();
}

}  // namespace tessary
