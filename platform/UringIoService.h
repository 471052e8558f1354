// The io_uring write path: writes are queued as submission entries and go to
// the kernel in one submission; an eventfd registered with the ring tells the
// alertable wait that completions are there to reap.
#pragma once

#include <liburing.h>

#include "platform/IoService.h"

namespace platform {

class UringIoService : public IoService {
public:
    /// Throws std::system_error when no ring can be set up.
    UringIoService();
    ~UringIoService() override;

    std::string Name() const override { return "uring"; }

protected:
    bool Issue(AsyncWrite& write) override;
    void Submit() override;
    bool Reap(bool block) override;
    int CompletionDescriptor() const override { return eventFd_; }
    void ClearNotification() override;
    void RequestCancel(int fd) override;

private:
    io_uring_sqe* NextEntry();
    void Complete(io_uring_cqe& entry);

    io_uring ring_{};
    int eventFd_ = -1;
};

}  // namespace platform
