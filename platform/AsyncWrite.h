// One asynchronous write of a buffer, or of several buffers that follow one
// another in the file, to a file position, owned by the code that starts it.
// Its completion routine runs on the thread that started it, inside one of
// that thread's alertable waits (see IoService).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class IoService;
class UringIoService;
class SyncIoService;

class AsyncWrite {
public:
    AsyncWrite() = default;
    virtual ~AsyncWrite() = default;
    AsyncWrite(const AsyncWrite&) = delete;
    AsyncWrite& operator=(const AsyncWrite&) = delete;

    /// Describes the next write: `length` bytes from `buffer` to `offset` of
    /// `fd`. The buffer must stay valid until the completion routine has run
    /// or the write was cancelled.
    void Prepare(int fd, const void* buffer, uint32_t length, int64_t offset);
    /// Describes the next write as a vectored one to `offset` of `fd`, with no
    /// pieces yet; Append adds them. One system call or submission entry
    /// writes every piece.
    void PrepareVector(int fd, int64_t offset);
    /// Adds `length` bytes from `buffer` right after the pieces already added.
    /// The same lifetime rule as for Prepare holds for every piece.
    void Append(const void* buffer, uint32_t length);

    /// The file descriptor written to.
    int Descriptor() const { return fd_; }
    /// The file position of the first byte.
    int64_t Offset() const { return offset_; }
    /// The number of bytes to write, all pieces together.
    uint32_t Length() const { return length_; }
    /// Bytes on disk before the write ended: all of them after a success, the
    /// ones before the failure after a failure.
    uint32_t Written() const { return done_; }

protected:
    /// The completion routine. `result` is the number of bytes written (the
    /// whole length, or fewer when the file took no more) or -errno. The
    /// record may be reused or destroyed from inside the routine.
    virtual void OnCompleted(int64_t result) = 0;

private:
    friend class IoService;
    friend class UringIoService;
    friend class SyncIoService;

    enum class State { kIdle, kInFlight, kDue };

    /// The pieces still to write, from the first byte not yet written.
    const iovec* Pending() const { return pieces_.data() + first_; }
    int PendingCount() const { return static_cast<int>(pieces_.size() - first_); }
    /// Counts `written` more bytes as done and moves the pending pieces past them.
    void Advance(uint32_t written);

    int fd_ = -1;
    // Reused from write to write, so that a record in steady use allocates nothing.
    std::vector<iovec> pieces_;
    std::size_t first_ = 0;  // the first piece not written in full
    uint32_t length_ = 0;
    int64_t offset_ = 0;
    uint32_t done_ = 0;  // bytes already written; a short write continues from here
    int64_t result_ = 0;
    State state_ = State::kIdle;
    bool cancelled_ = false;
    // Links of the service's in-flight or due list; a write is in at most one.
    AsyncWrite* prev_ = nullptr;
    AsyncWrite* next_ = nullptr;
};

inline void AsyncWrite::PrepareVector(int fd, int64_t offset) {
    fd_ = fd;
    pieces_.clear();
    first_ = 0;
    length_ = 0;
    offset_ = offset;
    done_ = 0;
    result_ = 0;
    cancelled_ = false;
}

inline void AsyncWrite::Append(const void* buffer, uint32_t length) {
    // The kernel's iovec takes a mutable pointer but only reads a write's pieces.
    void* base = const_cast<void*>(buffer);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    pieces_.push_back({base, length});
    length_ += length;
}

inline void AsyncWrite::Prepare(int fd, const void* buffer, uint32_t length, int64_t offset) {
    PrepareVector(fd, offset);
    Append(buffer, length);
}

inline void AsyncWrite::Advance(uint32_t written) {
    done_ += written;
    while (written > 0 && first_ < pieces_.size()) {
        iovec& piece = pieces_[first_];
        if (written < piece.iov_len) {
            piece.iov_base = static_cast<char*>(piece.iov_base) + written;
            piece.iov_len -= written;
            return;
        }
        written -= static_cast<uint32_t>(piece.iov_len);
        ++first_;
    }
}

}  // namespace platform
