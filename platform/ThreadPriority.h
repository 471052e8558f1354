// Thread priority within the process: the stand-in for a thread raised to the
// highest normal priority, which keeps a thread that others wait on (the disk
// writer) from getting only an even share of a busy machine.
#pragma once

namespace platform {

/// Gives the calling thread a nice value ten below the process's, where the
/// system allows it (as root, or within RLIMIT_NICE). Best effort: false,
/// changing nothing, where it does not.
bool RaiseThisThreadPriority();

}  // namespace platform
