// A bound on the whole head of an HTTP answer. The receive time-out holds
// for each read alone, so a server that sends one byte of its head every few
// seconds would hold a connection for ever; past this deadline the
// connection is shut down and the reading fails.
#pragma once

#include <chrono>
#include <cstdint>

namespace downloader {

/// While it lives, the socket `descriptor` is shut down (both ways) should
/// `limitMs` milliseconds pass; a blocked read on it then returns at once.
/// One process-wide thread watches every deadline, through a duplicate of the
/// descriptor that the guard keeps: the socket may be closed under it, and a
/// number the system hands out again is never shut down. No deadline for
/// `limitMs` <= 0.
class CAnswerHeadDeadline {
public:
    CAnswerHeadDeadline(int descriptor, int32_t limitMs);
    /// Takes the deadline back; afterwards the descriptor is never touched.
    ~CAnswerHeadDeadline();
    CAnswerHeadDeadline(const CAnswerHeadDeadline&) = delete;
    CAnswerHeadDeadline& operator=(const CAnswerHeadDeadline&) = delete;

    /// Whether the deadline passed and the socket was shut down.
    bool Expired() const;

private:
    uint64_t id_ = 0;     // 0: no deadline
    int duplicate_ = -1;  // of the socket, shut down when late
};

}  // namespace downloader
