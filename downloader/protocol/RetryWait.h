// How long to wait before asking a server again after a failed attempt: the
// probe and the workers share one rule, so a server at its limit is given the
// same pause whichever of them it refused.
#pragma once

#include <cstdint>

namespace Poco::Net {
class HTTPResponse;
}

namespace downloader {

/// The longest wait a server's "Retry-After" may impose between attempts.
inline constexpr int32_t kMaxServerRetryWaitMs = 30000;
/// The shortest wait after a connection-limit refusal that names none: the
/// server must first notice that another connection of ours closed.
inline constexpr int32_t kConnectionLimitWaitMs = 500;

/// The wait a refusal asks for: "Retry-After" as seconds or as an HTTP date,
/// at most kMaxServerRetryWaitMs; 0 when there is none or it cannot be read.
int32_t RetryAfterMs(const Poco::Net::HTTPResponse& response);

/// The wait before the next attempt: the configured `retryInterval`, or
/// after a connection limit (503, 429, FTP 421: `waitsForSlot`) at least the
/// server's own wait `serverWaitMs` (within kMaxServerRetryWaitMs) or
/// kConnectionLimitWaitMs when it named none.
int32_t RetryWaitMs(int32_t retryInterval, bool waitsForSlot, int32_t serverWaitMs);

}  // namespace downloader
