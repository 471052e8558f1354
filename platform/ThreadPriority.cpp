#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// Two steps above normal, as the highest normal priority is; each step of
// nice gives about a quarter more CPU time against an equal thread.
constexpr int kRaise = 2;

}  // namespace

bool RaiseThisThreadPriority() {
    errno = 0;
    const int process = ::getpriority(PRIO_PROCESS, 0);
    if (process == -1 && errno != 0) return false;
    // On Linux a thread id names one thread here, not the whole process.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                         std::max(process - kRaise, -20)) == 0;
}

}  // namespace platform
