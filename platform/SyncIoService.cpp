#include "platform/SyncIoService.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SyncIoService::~SyncIoService() { CancelAll(); }

bool SyncIoService::Issue(AsyncWrite& write) {
    // A short write is continued, so that a full disk reports its errno
    // rather than a bare short count.
    int64_t result = 0;
    while (write.done_ < write.length_) {
        const iovec* pending = write.Pending();
        const off_t position = write.offset_ + write.done_;
        const ssize_t written =
            write.PendingCount() == 1
                ? ::pwrite(write.fd_, pending->iov_base, pending->iov_len, position)
                : ::pwritev(write.fd_, pending, write.PendingCount(), position);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            result = -errno;
            break;
        }
        if (written == 0) break;
        write.Advance(static_cast<uint32_t>(written));
    }
    Finished(write, result < 0 ? result : write.done_);
    return true;
}

}  // namespace platform
