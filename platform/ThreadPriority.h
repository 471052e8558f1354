// Thread priority within the process: the stand-in for a thread raised to the
// highest normal priority, which keeps a thread that others wait on (the disk
// writer) from getting only an even share of a busy machine.
#pragma once

namespace platform {

/// Gives the calling thread a nice value ten below the process's, where the
/// system allows it (as root, or within RLIMIT_NICE). Best effort: false,
/// changing nothing, where it does not.
bool RaiseThisThreadPriority();

/// Raises the calling thread's priority as RaiseThisThreadPriority does for
/// as long as it lives, then gives the thread its earlier nice value back: a
/// pooled thread goes on to serve jobs that were never meant to run raised.
class CThreadPriorityRaise {
public:
    CThreadPriorityRaise();
    ~CThreadPriorityRaise();
    CThreadPriorityRaise(const CThreadPriorityRaise&) = delete;
    CThreadPriorityRaise& operator=(const CThreadPriorityRaise&) = delete;

private:
    int earlier_ = 0;
    bool raised_ = false;
};

}  // namespace platform
