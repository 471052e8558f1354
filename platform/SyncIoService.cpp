#include "platform/SyncIoService.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

SyncIoService::~SyncIoService() { CancelAll(); }

bool SyncIoService::Issue(AsyncWrite& write) {
    // A short pwrite is continued, so that a full disk reports its errno
    // rather than a bare short count.
    int64_t result = 0;
    while (write.done_ < write.length_) {
        const ssize_t written = ::pwrite(write.fd_, write.buffer_ + write.done_,
                                         write.length_ - write.done_, write.offset_ + write.done_);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            result = -errno;
            break;
        }
        if (written == 0) break;
        write.done_ += static_cast<uint32_t>(written);
    }
    Finished(write, result < 0 ? result : write.done_);
    return true;
}

}  // namespace platform
