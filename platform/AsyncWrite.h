// One asynchronous write of a buffer to a file position, owned by the code
// that starts it. Its completion routine runs on the thread that started it,
// inside one of that thread's alertable waits (see IoService).
#pragma once

#include <cstdint>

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

    /// The file descriptor written to.
    int Descriptor() const { return fd_; }
    /// The file position of the first byte.
    int64_t Offset() const { return offset_; }
    /// The number of bytes to write.
    uint32_t Length() const { return length_; }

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

    int fd_ = -1;
    const char* buffer_ = nullptr;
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

inline void AsyncWrite::Prepare(int fd, const void* buffer, uint32_t length, int64_t offset) {
    fd_ = fd;
    buffer_ = static_cast<const char*>(buffer);
    length_ = length;
    offset_ = offset;
    done_ = 0;
    result_ = 0;
    cancelled_ = false;
}

}  // namespace platform
