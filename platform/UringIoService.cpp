#include "platform/UringIoService.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// A batch holds at most 640 writes; the completion queue is larger still so
// that several batches in flight never overflow it.
constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 8192;

}  // namespace

UringIoService::UringIoService() {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    if (const int error = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
        error < 0) {
        throw std::system_error(-error, std::generic_category(), "io_uring_queue_init");
    }
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int error = eventFd_ < 0 ? errno : -io_uring_register_eventfd(&ring_, eventFd_);
    if (error != 0) {
        if (eventFd_ >= 0) ::close(eventFd_);
        io_uring_queue_exit(&ring_);
        throw std::system_error(error, std::generic_category(), "io_uring eventfd");
    }
}

UringIoService::~UringIoService() {
    CancelAll();
    io_uring_queue_exit(&ring_);
    ::close(eventFd_);
}

io_uring_sqe* UringIoService::NextEntry() {
    if (io_uring_sqe* entry = io_uring_get_sqe(&ring_)) return entry;
    // The submission queue is full: hand it over and take a fresh entry.
    io_uring_submit(&ring_);
    return io_uring_get_sqe(&ring_);
}

bool UringIoService::Issue(AsyncWrite& write) {
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr) {
        errno = EBUSY;
        return false;
    }
    const auto position = static_cast<uint64_t>(write.offset_ + write.done_);
    const iovec* pending = write.Pending();
    if (write.PendingCount() == 1) {
        io_uring_prep_write(entry, write.fd_, pending->iov_base,
                            static_cast<unsigned>(pending->iov_len), position);
    } else {
        io_uring_prep_writev(entry, write.fd_, pending, static_cast<unsigned>(write.PendingCount()),
                             position);
    }
    io_uring_sqe_set_data(entry, &write);
    return true;
}

void UringIoService::Submit() { io_uring_submit(&ring_); }

void UringIoService::Complete(io_uring_cqe& entry) {
    auto* write = static_cast<AsyncWrite*>(io_uring_cqe_get_data(&entry));
    if (write == nullptr) return;  // the answer to a cancel request
    const int result = entry.res;
    if (result < 0) {
        Finished(*write, result);
        return;
    }
    write->Advance(static_cast<uint32_t>(result));
    // A short write is continued, as pwrite would be, so that a full disk
    // reports its errno rather than a bare short count.
    if (result > 0 && write->done_ < write->length_ && !write->cancelled_ && Issue(*write)) return;
    Finished(*write, write->done_);
}

void UringIoService::ClearNotification() {
    uint64_t count;
    [[maybe_unused]] const ssize_t drained = ::read(eventFd_, &count, sizeof count);
}

bool UringIoService::Reap(bool block) {
    io_uring_cqe* entry = nullptr;
    if (block) {
        io_uring_submit(&ring_);
        if (io_uring_wait_cqe(&ring_, &entry) < 0) return false;
    }
    bool found = false;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, entry) {
        Complete(*entry);
        ++seen;
        found = true;
    }
    io_uring_cq_advance(&ring_, seen);
    return found;
}

void UringIoService::RequestCancel(int fd) {
    io_uring_sqe* entry = NextEntry();
    if (entry == nullptr) return;  // the writes then simply run to their end
    if (fd < 0) {
        io_uring_prep_cancel(entry, nullptr, IORING_ASYNC_CANCEL_ANY);
    } else {
        io_uring_prep_cancel_fd(entry, fd, IORING_ASYNC_CANCEL_ALL);
    }
    io_uring_sqe_set_data(entry, nullptr);
    io_uring_submit(&ring_);
}

}  // namespace platform
