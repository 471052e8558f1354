#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// A raised thread is meant to run first whenever it is ready. The normal
// scheduler only shares by weight; ten nice steps weigh about nine times an
// equal thread, which comes near (two steps, a third more, left the disk
// writer at half the speed of dd behind three busy producers).
constexpr int kRaise = 10;

}  // namespace

bool RaiseThisThreadPriority() {
    errno = 0;
    const int process = ::getpriority(PRIO_PROCESS, 0);
    if (process == -1 && errno != 0) return false;
    // On Linux a thread id names one thread here, not the whole process.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                         std::max(process - kRaise, -20)) == 0;
}

CThreadPriorityRaise::CThreadPriorityRaise() {
    errno = 0;
    earlier_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (earlier_ == -1 && errno != 0) return;
    raised_ = RaiseThisThreadPriority();
}

CThreadPriorityRaise::~CThreadPriorityRaise() {
    // A lower priority needs no privilege: giving the raise back cannot be refused.
    if (raised_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), earlier_);
}

}  // namespace platform
