// What a failed exchange with a server calls for, decided where the failure
// is seen: the probe's and the workers' retry rules read this value, never
// a range of result codes.
#pragma once

#include <cstdint>

namespace downloader {

/// One failed exchange: the result code shown and logged, what to do about
/// it, and the HTTP status that caused it.
struct CExchangeFailure {
    enum class Action {
        kRetry,        ///< ask again after the retry interval
        kWaitForSlot,  ///< the server is at its connection limit: wait for a free slot
        kFatal,        ///< asking again cannot help
    };

    int32_t code = 0;
    Action action = Action::kFatal;
    /// The HTTP status of the answer that failed; 0 when none came (FTP, a
    /// broken connection).
    int httpStatus = 0;

    bool IsRetried() const { return action != Action::kFatal; }
    bool WaitsForSlot() const { return action == Action::kWaitForSlot; }
};

/// The failure an HTTP status other than 200 and 206 is: -12000 minus the
/// status; a connection limit (503, 429) waits for a slot, a passing server
/// failure (408, 500, 502, 504) is retried, any other status is fatal.
CExchangeFailure HttpStatusFailure(int status);

}  // namespace downloader
